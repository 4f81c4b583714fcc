// The account's library, the download queue views and the actions on games and queue entries.

#include "core/apiclient.h"
#include "core/auth.h"
#include "core/savefile.h"
#include "delivery/installjob.h"
#include "delivery/manifest.h"
#include "engine/enginelibrary.h"
#include "engine/packlibrary.h"
#include "engine/samplelibrary.h"
#include "launcher/appcontroller.h"
#include "launcher/appcontroller_p.h"
#include "launcher/gamerunner.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaEnum>

// Does nothing unless signed in. Otherwise orders, subscription and library are asked for
// separately, so one failing does not hold back the others.
void AppController::refresh()
{
    if (m_core.auth->state() != ql::SignedIn)
        return;
    loadOrders();
    loadSubscription();
    // The ticket is drawn before the request goes out, so tickets follow the order of asking and
    // onLibraryReply can tell an older answer from a newer one.
    const quint64 ticket = m_views.libraryOrder.issue();
    m_core.api->get(
        QStringLiteral("/v1/me/library?platform=%1&arch=%2")
            .arg(ql::currentPlatform(), ql::currentArch()),
        [this, ticket](const ql::ApiResponse &reply) { onLibraryReply(reply, ticket); });
}

// Applies one library answer: memory first, then the file that loadCaches reads at the next start,
// then the rows and what depends on them. Each early return leaves the shown library as it was.
void AppController::onLibraryReply(const ql::ApiResponse &reply, quint64 ticket)
{
    // This test stands before accept, so a failed request does not use up its ticket and an older
    // load still on its way can still be applied.
    if (!reply.isSuccess())
        return;
    if (!m_views.libraryOrder.accept(ticket)) {
        qCInfo(lcController, "library reply of an older request dropped");
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    // A body that is no array is a broken reply, not an empty library: keep what was shown.
    if (!document.isArray()) {
        qCWarning(lcController, "library reply is not a JSON array; kept the last library");
        return;
    }
    setLibraryCache(document.array());
    QString error;
    // The body is saved exactly as received, so loadCaches reads the same array shape. A failed
    // write is only logged, because the library in memory is already current.
    if (!ql::writeFileAtomic(statePath(QStringLiteral("library.json")), reply.body, &error))
        qCWarning(lcController, "library cache not saved: %s", qUtf8Printable(error));
    // The rows must be made before autoQueueUpdates runs, since it reads "updateAvailable" from
    // them and not from the reply.
    rebuildLibrary();
    autoQueueUpdates();
    flushPendingPlaytime();
}

// Fills the library and the pending playtime from the state files. A missing or unreadable file
// counts as empty, and no reply ticket is involved. rebuildLibrary uses the runner and the
// download manager, so both must exist before this is called.
void AppController::loadCaches()
{
    QFile library(statePath(QStringLiteral("library.json")));
    if (library.open(QIODevice::ReadOnly))
        setLibraryCache(QJsonDocument::fromJson(library.readAll()).array());
    QFile playtime(statePath(QStringLiteral("playtime.json")));
    if (playtime.open(QIODevice::ReadOnly)) {
        // JSON object keys are strings, so the app id is parsed back from the key: {"42": 90}
        // stores 90 under app 42.
        const QJsonObject object = QJsonDocument::fromJson(playtime.readAll()).object();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            m_play.pendingPlaytime.insert(it.key().toLongLong(), it.value().toInteger());
    }
    rebuildLibrary();
}

// Asks the library folders in the order of the settings and takes the first record found, so a
// game recorded in two folders is handled in the one listed earlier. It loads the record anew at
// each call and does not use the cache behind the rows.
std::optional<ql::InstallRecord> AppController::installRecord(qint64 appId) const
{
    for (const QString &root : m_settings.libraries) {
        if (root.isEmpty())
            continue;
        if (std::optional<ql::InstallRecord> record = ql::loadInstallRecord(root, appId))
            return record;
    }
    return std::nullopt;
}

// Searches the rows last made by rebuildLibrary, so the result is as old as that rebuild. An empty
// map means the game is not in the library, which install takes as a reason to do nothing.
QVariantMap AppController::libraryEntry(qint64 appId) const
{
    for (const QVariant &item : m_views.library) {
        const QVariantMap map = item.toMap();
        if (map.value(QStringLiteral("id")).toLongLong() == appId)
            return map;
    }
    return {};
}

void AppController::setLibraryCache(const QJsonArray &library)
{
    m_views.libraryCache = library;
    // rebuildLibrary matches rows and ids to games by index and checks only the sizes. Without
    // these clears, three games replaced by three others would pass that check and keep showing
    // the old rows.
    m_views.gameRows.clear();
    m_views.gameIds.clear();
}

namespace {

// Whether two lookups found the same record, by the fields a game's row shows of it.
bool sameShownRecord(const std::optional<ql::InstallRecord> &a,
                     const std::optional<ql::InstallRecord> &b)
{
    // Two missing records are equal, while one missing and one present differ, so a game's row is
    // made anew when its record appears or goes. Past this test both can be dereferenced.
    if (!a || !b)
        return !a && !b;
    // The row takes its title from the service, so a change of only the record's title does not
    // count here. A record field newly shown in the row must be added to this comparison.
    return a->installed == b->installed && a->buildId == b->buildId
        && a->versionLabel == b->versionLabel && a->installDir == b->installDir;
}

} // namespace

// Makes one row per element of libraryCache, in the same order, from the service's data, the
// install record and the running, preparing and queued flags. Rows whose inputs are unchanged are
// taken over from the last rebuild. libraryChanged is emitted even when every row was reused.
void AppController::rebuildLibrary()
{
    const QJsonArray &games = m_views.libraryCache;
    // The ids are parsed once per library, since setLibraryCache empties the list and so makes the
    // sizes differ. An element without a usable id still gets an entry, 0, which keeps the indexes
    // in step with the games.
    if (m_views.gameIds.size() != games.size()) {
        m_views.gameIds.clear();
        m_views.gameIds.reserve(games.size());
        for (const QJsonValue &value : games) {
            m_views.gameIds.append(value.toObject()
                                       .value(QLatin1String("app"))
                                       .toObject()
                                       .value(QLatin1String("id"))
                                       .toInteger());
        }
    }
    const QList<qint64> &appIds = m_views.gameIds;
    m_views.records.retain(m_settings.libraries);
    const QList<std::optional<ql::InstallRecord>> records
        = m_views.records.findEach(m_settings.libraries, appIds, QString(), true);

    // False on the first rebuild after a new library was set, so that every row is then made from
    // its element.
    const bool haveRows = m_views.gameRows.size() == games.size();
    QList<Views::GameRow> rows;
    rows.reserve(games.size());
    QVariantList list;
    list.reserve(games.size());
    for (qsizetype i = 0; i < games.size(); ++i) {
        const qint64 appId = appIds.at(i);
        Views::GameRow made;
        made.record = records.at(i);
        made.running = m_core.runner->isRunning(appId);
        made.preparing = m_play.preparing.contains(appId);
        made.queued = m_core.downloads->contains(appId);
        if (haveRows) {
            const Views::GameRow &last = m_views.gameRows.at(i);
            // These are all the inputs of a row that can change while libraryCache stays the same.
            // Another such input must be kept in GameRow and compared here, or a reused row would
            // go on showing its old value.
            if (last.running == made.running && last.preparing == made.preparing
                && last.queued == made.queued && sameShownRecord(last.record, made.record)) {
                rows.append(last);
                list.append(last.row);
                continue;
            }
        }

        const QJsonObject element = games.at(i).toObject();
        const QJsonObject app = element.value(QLatin1String("app")).toObject();
        const QJsonObject latest = element.value(QLatin1String("latest")).toObject();
        // A game without a "latest" object gets build 0, which below makes it neither available
        // nor in need of an update.
        const qint64 latestBuild = latest.value(QLatin1String("buildId")).toInteger();

        // The row starts as a copy of the service's "app" object, which supplies the "id" and
        // "title" that libraryEntry and install read. The keys inserted afterwards replace any of
        // the same name in it.
        QVariantMap map = app.toVariantMap();
        map.insert(QStringLiteral("source"), element.value(QLatin1String("source")).toString());
        map.insert(QStringLiteral("playtimeSeconds"),
                   element.value(QLatin1String("playtimeSeconds")).toInteger());
        map.insert(QStringLiteral("lastPlayed"),
                   element.value(QLatin1String("lastPlayed")).toString());
        map.insert(QStringLiteral("size"), latest.value(QLatin1String("totalSize")).toInteger());
        map.insert(QStringLiteral("latestVersion"),
                   latest.value(QLatin1String("versionLabel")).toString());
        map.insert(QStringLiteral("available"), latestBuild != 0);

        const std::optional<ql::InstallRecord> &record = made.record;
        const bool installed = record && record->installed;
        map.insert(QStringLiteral("installed"), installed);
        // A record that names a build but is not marked installed stands for files left half
        // written. With build 7 and installed false this is true; with build 0 no build was
        // recorded yet, so there is nothing to repair.
        map.insert(QStringLiteral("needsRepair"),
                   record && !record->installed && record->buildId != 0);
        map.insert(QStringLiteral("version"), record ? record->versionLabel : QString());
        map.insert(QStringLiteral("installDir"), record ? record->installDir : QString());
        // The builds are compared for being different, not for being newer: with build 12 recorded
        // and 11 the latest, an update is offered as well. Reading record here is safe from a
        // missing value because installed is tested first.
        map.insert(QStringLiteral("updateAvailable"),
                   installed && latestBuild != 0 && latestBuild != record->buildId);
        map.insert(QStringLiteral("running"), made.running);
        map.insert(QStringLiteral("preparing"), made.preparing);
        map.insert(QStringLiteral("queued"), made.queued);
        made.row = map;
        list.append(made.row);
        rows.append(std::move(made));
    }
    // Both members are replaced before the signal, so whoever reads the library property in answer
    // to it gets the new rows.
    m_views.gameRows = std::move(rows);
    m_views.library = list;
    emit libraryChanged();
}

// Makes the whole list anew in the order of the manager's entries. Each row carries both app id
// and slot, because pause, resume, cancel and moveInQueue need the pair to name an entry.
void AppController::rebuildQueue()
{
    QVariantList list;
    const QList<ql::QueueEntry> entries = m_core.downloads->entries();
    for (const ql::QueueEntry &entry : entries) {
        list.append(QVariantMap { { QStringLiteral("appId"), entry.appId },
                                  { QStringLiteral("slot"), entry.slot },
                                  { QStringLiteral("title"), entry.title },
                                  { QStringLiteral("kind"), entry.kind },
                                  { QStringLiteral("status"), entry.state },
                                  { QStringLiteral("error"), entry.error } });
    }
    m_views.queue = list;
    emit queueChanged();
}

// Made afresh at each read, with app id 0 meaning that nothing is active. Title and kind come from
// the matching queue entry, the progress figures from the job.
QVariantMap AppController::active() const
{
    const qint64 appId = m_core.downloads->activeAppId();
    if (appId == 0)
        return {};
    const QString slot = m_core.downloads->activeSlot();
    QVariantMap map;
    const QList<ql::QueueEntry> entries = m_core.downloads->entries();
    for (const ql::QueueEntry &entry : entries) {
        if (entry.appId == appId && entry.slot == slot) {
            map.insert(QStringLiteral("title"), entry.title);
            map.insert(QStringLiteral("kind"), entry.kind);
            break;
        }
    }
    map.insert(QStringLiteral("appId"), appId);
    map.insert(QStringLiteral("slot"), slot);
    const ql::InstallJob *job = m_core.downloads->activeJob();
    // An entry can be active before its job exists. The map then ends here without any progress
    // keys, so a reader must not count on them.
    if (!job) {
        map.insert(QStringLiteral("state"), QStringLiteral("Starting"));
        return map;
    }
    // The text is the enumerator's own name, so renaming a value of InstallJob::State changes what
    // the window receives.
    map.insert(
        QStringLiteral("state"),
        QString::fromLatin1(QMetaEnum::fromType<ql::InstallJob::State>().valueToKey(job->state())));
    map.insert(QStringLiteral("downloaded"), job->downloaded());
    map.insert(QStringLiteral("downloadTotal"), job->downloadTotal());
    map.insert(QStringLiteral("written"), job->written());
    map.insert(QStringLiteral("writeTotal"), job->writeTotal());
    map.insert(QStringLiteral("speed"), job->downloadSpeed());
    map.insert(QStringLiteral("writeSpeed"), job->writeSpeed());
    map.insert(QStringLiteral("eta"), job->etaSeconds());
    // One byte stands for each chunk, and all three counts are taken from this single copy so that
    // they agree. Bytes 1, 2, 0, 1 give a total of 4, with 2 reused and 1 fetched.
    const QByteArray chunks = job->chunkStates();
    map.insert(QStringLiteral("chunksTotal"), qint64(chunks.size()));
    map.insert(QStringLiteral("chunksReused"), qint64(chunks.count(char(1))));
    map.insert(QStringLiteral("chunksFetched"), qint64(chunks.count(char(2))));
    return map;
}

QByteArray AppController::activeChunks() const
{
    const ql::InstallJob *job = m_core.downloads->activeJob();
    return job ? job->chunkStates() : QByteArray();
}

void AppController::autoQueueUpdates()
{
    // Each enqueue rebuilds the library list inside the call, so walk a copy.
    const QVariantList games = m_views.library;
    for (const QVariant &item : games) {
        const QVariantMap map = item.toMap();
        if (!map.value(QStringLiteral("updateAvailable")).toBool())
            continue;
        const qint64 appId = map.value(QStringLiteral("id")).toLongLong();
        // Only policy 0 queues by itself, and updatePolicy returns 0 for a game that has no stored
        // choice, so updates are automatic until the user picks otherwise.
        if (updatePolicy(appId) != 0)
            continue;
        // The row holds no library root, so the record is looked up again. A record that has gone
        // since the rows were made just skips the game.
        if (const std::optional<ql::InstallRecord> record = installRecord(appId))
            m_core.downloads->enqueue(appId, record->title, record->libraryRoot,
                                      ql::DownloadManager::Update);
    }
}

// Actions on games.

void AppController::install(qlonglong appId, const QString &library)
{
    // Only a game listed in the library can be installed; for any other id the call ends silently.
    const QVariantMap entry = libraryEntry(appId);
    if (entry.isEmpty())
        return;
    const QString target = !library.isEmpty()
        ? library
        : (m_settings.libraries.isEmpty() ? QString() : m_settings.libraries.first());
    // An empty or relative folder would resolve against the working folder of the process.
    if (target.isEmpty() || QDir::isRelativePath(target)) {
        showNotice(tr("Choose a library folder in Settings before installing."));
        return;
    }
    // The title comes from the library row, as a game being installed for the first time has no
    // record to take it from.
    m_core.downloads->enqueue(appId, entry.value(QStringLiteral("title")).toString(), target,
                              ql::DownloadManager::Install);
}

// Works in the library folder named by the record, not in the default one, so the game stays where
// it is. Without a record there is nothing to update.
void AppController::update(qlonglong appId)
{
    const std::optional<ql::InstallRecord> record = installRecord(appId);
    if (!record)
        return;
    // An update that stopped during its commit left the build half written: the job start drops
    // an Update of the build already recorded, so only a verification can finish it.
    m_core.downloads->enqueue(appId, record->title, record->libraryRoot,
                              record->installed ? ql::DownloadManager::Update
                                                : ql::DownloadManager::Verify);
}

void AppController::verify(qlonglong appId)
{
    const std::optional<ql::InstallRecord> record = installRecord(appId);
    if (!record)
        return;
    m_core.downloads->enqueue(appId, record->title, record->libraryRoot,
                              ql::DownloadManager::Verify);
}

void AppController::openFolder(qlonglong appId)
{
    const std::optional<ql::InstallRecord> record = installRecord(appId);
    if (!record)
        return;
    // "install.json" may lie in a shared folder: open only what is plainly a folder, never a
    // program the shell would start.
    const QFileInfo folder(record->installDir);
    if (record->installDir.isEmpty() || !folder.isAbsolute() || !folder.isDir())
        return;
    // fromLocalFile builds a file URL from the path; parsed as a plain URL, the drive letter of a
    // Windows path would be taken for a scheme.
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder.absoluteFilePath()));
}

// Tries the checked manifest first and falls back to the bare saved file. No value means that
// uninstall must not delete anything.
std::optional<ql::Manifest> AppController::uninstallFileList(const ql::InstallRecord &record) const
{
    const ql::LibraryFolder folder(record.libraryRoot);
    QString error;
    if (std::optional<ql::Manifest> manifest
        = folder.loadSavedManifest(record.appId, m_config.trustKeys, &error))
        return manifest;
    // A manifest that no longer passes its check (a changed trust key, another processor) still
    // names the files of the build; its paths are held to the manifest path rule all the same.
    QFile file(folder.appStateDir(record.appId) + QStringLiteral("/manifest.json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<ql::SignedManifest> saved
        = ql::parseSignedManifest(QJsonDocument::fromJson(file.readAll()).object());
    if (!saved)
        return std::nullopt;
    ql::Manifest manifest;
    // The app id must match, or the file list of another game would decide what is deleted from
    // this game's folder.
    if (!ql::parseManifest(saved->manifest, manifest) || manifest.appId != record.appId)
        return std::nullopt;
    qCInfo(lcController, "uninstalling %lld by a saved manifest that failed its check: %s",
           static_cast<long long>(record.appId), qUtf8Printable(error));
    return manifest;
}

// Goes from refusing to deleting: a running game, then the queue entry, then the files, and the
// record last. A return before the end keeps the record, so the uninstall can be tried again.
void AppController::uninstall(qlonglong appId)
{
    if (m_core.runner->isRunning(appId)) {
        showNotice(tr("Close the game before uninstalling it."));
        return;
    }
    std::optional<ql::InstallRecord> record = installRecord(appId);
    if (!record)
        return;
    if (m_core.downloads->contains(appId)) {
        m_core.downloads->remove(appId);
        // The entry is looked for again because removal can be refused; only its absence shows
        // that no job is still writing to the folder.
        if (m_core.downloads->contains(appId)) {
            // The job refused to stop: it is committing files that would be deleted under it.
            showNotice(tr("%1 is being written to disk. Uninstall it when that is done.")
                           .arg(record->title));
            return;
        }
        // Removing a first install that never completed forgets its record already.
        record = installRecord(appId);
        if (!record) {
            rebuildLibrary();
            return;
        }
    }
    const QFileInfo installDir(record->installDir);
    // A folder that is missing or empty needs no file list, so its record can be dropped even
    // without a manifest. Hidden and system entries count as content. The empty path is ruled out
    // first, since QDir would take it for the current folder.
    const bool hasFiles = !record->installDir.isEmpty() && installDir.isDir()
        && !QDir(record->installDir)
                .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (hasFiles) {
        // A relative folder would resolve against the working folder of the process, so it is
        // treated like a game without a file list and left alone.
        const std::optional<ql::Manifest> files
            = installDir.isAbsolute() ? uninstallFileList(*record) : std::nullopt;
        if (!files) {
            showNotice(tr("QuorLaunch could not tell which files belong to %1, so it left the "
                          "folder %2 in place.")
                           .arg(record->title, QDir::toNativeSeparators(record->installDir)));
            return;
        }
        QString error;
        if (!ql::removeManifestFiles(*files, record->installDir, &error)) {
            showNotice(error);
            return;
        }
    }
    // The record goes only after the files are gone, because it is what leads back to them. The
    // rebuild then shows the game as not installed.
    ql::forgetInstall(record->libraryRoot, appId);
    rebuildLibrary();
}

int AppController::updatePolicy(qlonglong appId) const
{
    return m_settings.updatePolicies.value(appId, 0);
}

void AppController::setUpdatePolicy(qlonglong appId, int policy)
{
    // The policy is held to 0 to 2, so 5 is stored as 2 and -1 as 0. Choosing 0 queues nothing at
    // once; it takes effect when the next library reply reaches autoQueueUpdates.
    m_settings.updatePolicies.insert(appId, std::clamp(policy, 0, 2));
    saveSettings();
}

// Queue entries.

void AppController::pause(qlonglong appId, const QString &slot)
{
    m_core.downloads->pause(appId, slot);
}

void AppController::resume(qlonglong appId, const QString &slot)
{
    m_core.downloads->resume(appId, slot);
}

void AppController::cancel(qlonglong appId, const QString &slot)
{
    // A job that is committing files can refuse to stop, in which case the entry stays in the
    // queue.
    m_core.downloads->remove(appId, slot);
}

void AppController::moveInQueue(qlonglong appId, int delta, const QString &slot)
{
    m_core.downloads->move(appId, delta, slot);
}

// Results of the shared queue, routed to the owner of each content family.

void AppController::onInstallFinished(qlonglong appId, const QString &slot, const QString &title,
                                      ql::DownloadManager::Kind kind)
{
    // The empty slot is a game, "sample" and "pack" name their families, and any other slot is an
    // engine line, passed on by that name. Here the game rows are rebuilt for every family, before
    // the owner is told.
    rebuildLibrary();
    const bool sample = slot == QLatin1String("sample");
    const bool pack = slot == QLatin1String("pack");
    if (sample)
        m_core.samples->onDownloaded(appId);
    else if (pack)
        m_core.packs->onDownloaded(appId);
    else if (!slot.isEmpty())
        m_core.engine->onLineInstalled(slot);

    QString text;
    switch (kind) {
    case ql::DownloadManager::Update:
        text = tr("Update installed.");
        break;
    case ql::DownloadManager::Verify:
        text = tr("Files verified.");
        break;
    case ql::DownloadManager::Install:
        if (sample)
            text = tr("Ready to make projects from.");
        else if (pack)
            text = tr("Ready to add to projects.");
        else if (slot.isEmpty())
            text = tr("Ready to play.");
        else
            text = tr("Ready to open.");
        break;
    // A kind without a text of its own ends here with no tray message; the rebuild and the call to
    // the owner have already happened.
    default:
        return;
    }
    trayMessage(title, text);
}

void AppController::onInstallFailed(qlonglong appId, const QString &slot, const QString &title,
                                    const QString &reason)
{
    // Only samples and packs are told of a failure here, and only packs get the reason. For games
    // and engine lines this method does no more than show the tray message.
    if (slot == QLatin1String("sample"))
        m_core.samples->onDownloadFailed(appId);
    else if (slot == QLatin1String("pack"))
        m_core.packs->onDownloadFailed(appId, reason);
    trayMessage(title, reason);
}
