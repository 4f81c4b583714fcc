/*
 * Joins a catalogue of asset packs with install records, the download queue and the copies found
 * in projects, and copies packs into projects. Three sources feed the rows: the catalogue reply,
 * the pool scan of the projects and the shared settings; rebuild merges them and is the one place
 * that writes m_packs and m_categories, which the other methods then read through pack. A job goes
 * from enqueueJob either straight to m_ready or first to m_waiting until its download ends, and
 * runNext moves one at a time into m_running. When a job ends, jobFinished rescans the projects
 * and starts the next one. The state has no locks, so pool work gets copies of what it needs and
 * its results are stored in the callbacks.
 */
#include "engine/packlibrary.h"

#include "core/apiclient.h"
#include "core/poolrun.h"
#include "core/settings.h"
#include "delivery/downloadmanager.h"
#include "delivery/manifest.h"
#include "engine/allowedurl.h"
#include "engine/blockedslots.h"
#include "engine/catalogueitem.h"
#include "engine/enginelibrary.h"
#include "engine/projectlibrary.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace {

// Install records, queue entries and blocked keys are all looked up with this one value, so a
// pack's download is the same thing in each of them. updateBlockedSlots also uses it as the name
// of its part.
const QString Slot = QStringLiteral("pack");

qint64 integerOf(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isDouble() ? value.toInteger() : 0;
}

// Cuts just the last suffix, so a project file "My.Game.proj" is shown as "My.Game". Notices use
// it because it needs nothing but the path and still works when the project has left the list.
QString baseNameOf(const QString &projectPath)
{
    return QFileInfo(projectPath).completeBaseName();
}

// The folder of a downloaded pack; "" while it is not downloaded.
QString downloadedFolder(const std::optional<ql::InstallRecord> &record)
{
    return record && record->installed ? record->installDir : QString();
}

} // namespace

std::optional<ql::InstallRecord> packInstallRecord(const Settings &settings, qint64 appId)
{
    return catalogueInstallRecord(settings, appId, Slot);
}

PackLibrary::PackLibrary(const ServiceConfig &config, ql::ApiClient *api,
                         ql::DownloadManager *downloads, Settings *settings,
                         ProjectLibrary *projects, std::function<void(const QString &)> notify,
                         QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_api(api)
    , m_downloads(downloads)
    , m_settings(settings)
    , m_projects(projects)
    , m_notify(std::move(notify))
    , m_trash(moveFolderToTrash)
    , m_cancel(std::make_shared<std::atomic_bool>(false))
{
    // Nothing is scanned here: until projectsChanged fires or refresh is called, m_installed is
    // empty and no project shows a copy.
    connect(m_projects, &ProjectLibrary::projectsChanged, this, &PackLibrary::refreshInstalled);
}

PackLibrary::~PackLibrary()
{
    // The running job holds its own reference to the flag, so it can still read it after this
    // object is gone.
    m_cancel->store(true);
}

// Starts two independent pieces of work, the catalogue request and the project scan. They may end
// in either order; each calls rebuild with whatever the other has delivered so far.
void PackLibrary::refresh()
{
    m_loading = true;
    emit packsChanged();
    // The ticket travels with the request, so that onCatalogue can tell this reply from those of
    // earlier calls.
    const quint64 ticket = m_catalogueOrder.issue();
    m_api->getPublic(QStringLiteral("/v1/engine/packs?platform=%1&arch=%2")
                         .arg(ql::currentPlatform(), ql::currentArch()),
                     [guard = QPointer<PackLibrary>(this), ticket](const ql::ApiResponse &r) {
                         // The reply may arrive after the library was destroyed; the guard is null
                         // then and the reply is dropped.
                         if (guard)
                             guard->onCatalogue(ticket, r);
                     });
    refreshInstalled();
}

void PackLibrary::onCatalogue(quint64 ticket, const ql::ApiResponse &response)
{
    // Only the newest request counts: an older reply arriving late would bring back old data.
    if (!m_catalogueOrder.accept(ticket))
        return;
    // Cleared only after the ticket test: a dropped older reply must not end the loading state
    // while the newest request is still under way.
    m_loading = false;
    takeCatalogue(response, &m_catalogue);
    const QVariantList before = m_packs;
    const QStringList beforeCategories = m_categories;
    rebuild();
    // rebuild signals only when rows or categories differ. The loading flag has changed in any
    // case and shares the same signal, so it is sent here when rebuild stayed silent. Either way
    // listeners get one signal for the reply.
    if (m_packs == before && m_categories == beforeCategories)
        emit packsChanged();
}

QString PackLibrary::packFolder(qint64 appId) const
{
    return downloadedFolder(packInstallRecord(*m_settings, appId));
}

// The downloaded manifest goes first because it names the pack even when no project has it. If it
// cannot be read, the first copy found with this appId and a valid id decides; m_installed is a
// hash, so the order of projects in that search is not fixed.
QString PackLibrary::packIdFor(qint64 appId, const std::optional<ql::InstallRecord> &record) const
{
    const QString folder = downloadedFolder(record);
    if (!folder.isEmpty()) {
        const ql::packs::PackManifest manifest = readPackManifest(folder);
        if (manifest.ok)
            return manifest.id;
    }
    for (const QList<ql::packs::Installed> &copies : m_installed) {
        for (const ql::packs::Installed &copy : copies) {
            if (copy.appId == appId && isValidPackId(copy.id))
                return copy.id;
        }
    }
    return {};
}

// Reads the last scan, not the disk. If several copies match, the last one in the scan's list
// wins.
QString PackLibrary::copyIn(qint64 appId, const QString &packId, const QString &projectPath) const
{
    QString id;
    for (const ql::packs::Installed &copy : m_installed.value(projectPath)) {
        // Folders that are not pack ids ("ForestKit.old", "ForestKit.updating") are what an
        // update kept aside, not the pack's copy.
        if (!isValidPackId(copy.id))
            continue;
        // A copy counts by its appId or by its id. With packId "ForestKit", a folder of that id is
        // found even when its recorded appId differs. An empty packId switches the second test
        // off.
        if (copy.appId == appId || (!packId.isEmpty() && copy.id == packId))
            id = copy.id;
    }
    return id;
}

// Recomputes every row from the current sources, so it can be called after any change and does no
// harm when nothing changed. It does not scan the projects; copies come from m_installed as the
// last scan left it.
void PackLibrary::rebuild()
{
    const QVariantList projects = m_projects->projects();
    QList<qint64> appIds;
    appIds.reserve(m_catalogue.size());
    // appIds keeps one value for each catalogue entry, also for those without a usable id, because
    // appIds, records and m_catalogue are read with the same index below. Leaving out a bad entry
    // here would pair later packs with the wrong record.
    for (const QJsonValue &value : std::as_const(m_catalogue))
        appIds.append(integerOf(value.toObject(), "appId"));
    m_records.retain(m_settings->libraries);
    const QList<std::optional<ql::InstallRecord>> records
        = m_records.findEach(m_settings->libraries, appIds, Slot);
    QVariantList rows;
    QStringList categories;
    for (qsizetype i = 0; i < m_catalogue.size(); ++i) {
        const QJsonObject entry = m_catalogue.at(i).toObject();
        const qint64 appId = appIds.at(i);
        if (appId <= 0)
            continue;
        const QString version = entry.value(QStringLiteral("version")).toString();
        const QString minEngine = entry.value(QStringLiteral("minEngineVersion")).toString();
        const QString category = entry.value(QStringLiteral("category")).toString();
        // The comparison is case-sensitive, so "Audio" and "audio" stay two categories.
        if (!category.isEmpty() && !categories.contains(category))
            categories.append(category);
        const qint64 buildId = integerOf(entry, "buildId");

        const std::optional<ql::InstallRecord> &record = records.at(i);
        const bool downloaded = record && record->installed;
        bool working = false;
        // Jobs in both lists mark the pack as working. The running job is in neither of them; busy
        // and busyText tell about that one.
        for (const QList<Job> *list : { &m_waiting, &m_ready }) {
            for (const Job &job : *list)
                working = working || job.appId == appId;
        }
        const QString packId = packIdFor(appId, record);

        QStringList screenshots;
        const QJsonArray shots = entry.value(QStringLiteral("screenshotUrls")).toArray();
        for (const QJsonValue &shot : shots) {
            // A screenshot address that allowedUrl turns into an empty string is left out, so the
            // list may be shorter than the catalogue's.
            const QString url = allowedUrl(shot.toString(), m_config.allowHttp);
            if (!url.isEmpty())
                screenshots.append(url);
        }

        QVariantList entries;
        int inProjects = 0;
        for (const QVariant &projectValue : projects) {
            const QVariantMap project = projectValue.toMap();
            if (!project.value(QStringLiteral("valid")).toBool())
                continue;
            const QString path = project.value(QStringLiteral("path")).toString();
            const QString line = project.value(QStringLiteral("line")).toString();
            const QString id = copyIn(appId, packId, path);
            std::optional<ql::packs::Installed> copy;
            if (!id.isEmpty()) {
                for (const ql::packs::Installed &installed : m_installed.value(path)) {
                    if (installed.id == id)
                        copy = installed;
                }
            }
            const bool tooOld
                = !minEngine.isEmpty() && !line.isEmpty() && lineNewer(minEngine, line);
            bool update = false;
            if (copy) {
                // Builds are compared when the copy has a build number, and any difference counts:
                // a copy of build 15 with build 12 in the catalogue gives an update. A copy
                // without one falls back to the version text, so "1.2" against "1.3" is an update,
                // while an empty catalogue version never is.
                update = copy->buildId >= 1 ? buildId != copy->buildId
                                            : !version.isEmpty() && version != copy->version;
                ++inProjects;
            }
            entries.append(QVariantMap {
                { QStringLiteral("path"), path },
                { QStringLiteral("name"), project.value(QStringLiteral("name")).toString() },
                { QStringLiteral("engineVersion"),
                  project.value(QStringLiteral("engineVersion")).toString() },
                { QStringLiteral("has"), bool(copy) },
                // A copy the user put there by hand is replaced only through the recycle bin.
                { QStringLiteral("added"), copy && copy->addedByLauncher },
                { QStringLiteral("version"), copy ? copy->version : QString() },
                { QStringLiteral("edited"), copy ? int(copy->editedFiles.size()) : 0 },
                { QStringLiteral("editedFiles"), copy ? copy->editedFiles : QStringList() },
                { QStringLiteral("update"), update },
                { QStringLiteral("canAdd"), !copy && !tooOld },
                { QStringLiteral("why"),
                  !copy && tooOld ? tr("Needs QuorEngine %1 or newer").arg(minEngine) : QString() },
            });
        }

        rows.append(QVariantMap {
            { QStringLiteral("appId"), qlonglong(appId) },
            { QStringLiteral("title"), entry.value(QStringLiteral("title")).toString() },
            { QStringLiteral("summary"), entry.value(QStringLiteral("summary")).toString() },
            { QStringLiteral("description"),
              entry.value(QStringLiteral("description")).toString() },
            { QStringLiteral("category"), category },
            { QStringLiteral("license"), entry.value(QStringLiteral("license")).toString() },
            { QStringLiteral("developer"), entry.value(QStringLiteral("developer")).toString() },
            { QStringLiteral("minEngine"), minEngine },
            { QStringLiteral("cover"),
              allowedUrl(entry.value(QStringLiteral("headerImageUrl")).toString(),
                         m_config.allowHttp) },
            { QStringLiteral("screenshots"), screenshots },
            { QStringLiteral("version"), version },
            { QStringLiteral("size"), qlonglong(integerOf(entry, "totalSize")) },
            { QStringLiteral("downloaded"), downloaded },
            { QStringLiteral("downloadedVersion"), record ? record->versionLabel : QString() },
            { QStringLiteral("updateAvailable"), downloaded && buildId != record->buildId },
            { QStringLiteral("queued"), m_downloads->contains(appId, Slot) },
            { QStringLiteral("working"), working },
            { QStringLiteral("packId"), packId },
            { QStringLiteral("projects"), entries },
            { QStringLiteral("inProjects"), inProjects },
        });
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Sorted for display, ignoring case. Names that compare equal keep their catalogue order, so
    // the result is the same from one rebuild to the next and causes no needless signal.
    std::stable_sort(
        categories.begin(), categories.end(),
        [&collator](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
    // Equal rows are not assigned or signalled again, which keeps views bound to the list from
    // being reset by each rebuild.
    if (rows != m_packs || categories != m_categories) {
        m_packs = rows;
        m_categories = categories;
        emit packsChanged();
    }
}

// Answers from the last rebuild. An unknown appId gives an empty map, which callers test with
// isEmpty or read as empty and false values.
QVariantMap PackLibrary::pack(qlonglong appId) const
{
    for (const QVariant &row : m_packs) {
        const QVariantMap map = row.toMap();
        if (map.value(QStringLiteral("appId")).toLongLong() == appId)
            return map;
    }
    return {};
}

// Listing the packs reads the disk for each project, so it runs on the pool with a copy of the
// valid projects' paths. m_installed therefore changes some time after this returns.
void PackLibrary::refreshInstalled()
{
    QStringList paths;
    const QVariantList projects = m_projects->projects();
    for (const QVariant &value : projects) {
        const QVariantMap project = value.toMap();
        if (project.value(QStringLiteral("valid")).toBool())
            paths.append(project.value(QStringLiteral("path")).toString());
    }
    const quint64 ticket = m_scanOrder.issue();
    using Scan = QHash<QString, QList<ql::packs::Installed>>;
    ql::runOnPool(
        this,
        [paths] {
            Scan scan;
            for (const QString &path : paths)
                scan.insert(path, listInstalledPacks(path));
            return scan;
        },
        [this, ticket](const Scan &scan) {
            // A newer scan is under way: its result is the one to show.
            if (!m_scanOrder.accept(ticket))
                return;
            // The whole result replaces the old one, so projects that left the list lose their
            // entries too.
            m_installed = scan;
            rebuild();
        });
}

void PackLibrary::download(qlonglong appId)
{
    const QVariantMap row = pack(appId);
    if (row.isEmpty())
        return;
    // When nothing was queued the rows have not changed and no rebuild is needed. enqueueJob does
    // not rely on the outcome of this call; it asks the queue afterwards.
    if (!enqueueCatalogueDownload(
            m_downloads, *m_settings, appId,
            tr("%1 asset pack").arg(row.value(QStringLiteral("title")).toString()), Slot))
        return;
    rebuild();
}

// The order matters: the running job is tested before anything is removed, as it reads from the
// folder that would go. Jobs in m_ready are kept; when their turn comes, runNext finds no folder
// and tells the user that the pack is not downloaded.
void PackLibrary::removeDownload(qlonglong appId)
{
    const QString title = pack(appId).value(QStringLiteral("title")).toString();
    // A refused removal changes nothing: the jobs that wait for the download still run when it
    // ends.
    if (m_running && m_running->appId == appId) {
        m_notify(tr("%1 is being copied into a project. Remove the download when that is done.")
                     .arg(title));
        return;
    }
    QString error;
    const CatalogueRemoval removal = removeCatalogueDownload(
        m_downloads, *m_settings, m_config.trustKeys, appId, Slot, &error);
    if (removal == CatalogueRemoval::Busy) {
        m_notify(tr("%1 is being installed and cannot be removed now. Try again when it is "
                    "done.")
                     .arg(title));
        return;
    }
    // The queue entry is gone: nothing is left for the waiting jobs to wait for.
    m_waiting.removeIf([appId](const Job &job) { return job.appId == appId; });
    if (removal == CatalogueRemoval::Failed) {
        m_notify(error);
        rebuild();
        return;
    }
    rebuild();
}

// Decides from the project entries of the pack's row, in this order: already there, allowed,
// refused with the row's reason. A path without an entry, such as that of an invalid project, gets
// the last notice.
void PackLibrary::addToProject(qlonglong appId, const QString &projectPath)
{
    const QVariantMap row = pack(appId);
    if (row.isEmpty())
        return;
    const QString title = row.value(QStringLiteral("title")).toString();
    const QVariantList entries = row.value(QStringLiteral("projects")).toList();
    for (const QVariant &value : entries) {
        const QVariantMap entry = value.toMap();
        if (entry.value(QStringLiteral("path")).toString() != projectPath)
            continue;
        if (entry.value(QStringLiteral("has")).toBool()) {
            m_notify(tr("%1 is already in %2.")
                         .arg(title, entry.value(QStringLiteral("name")).toString()));
        } else if (entry.value(QStringLiteral("canAdd")).toBool()) {
            enqueueJob({ appId, projectPath, 0, false });
        } else {
            m_notify(tr("%1: %2.").arg(title, entry.value(QStringLiteral("why")).toString()));
        }
        return;
    }
    m_notify(tr("That project is not on the Projects page."));
}

void PackLibrary::updateInProject(qlonglong appId, const QString &projectPath, bool replaceEdited)
{
    const QVariantMap row = pack(appId);
    if (row.isEmpty())
        return;
    // An update replaces a copy; where there is none it would add the pack, which nobody asked.
    if (copyIn(appId, row.value(QStringLiteral("packId")).toString(), projectPath).isEmpty()) {
        m_notify(
            tr("%1 is not in that project.").arg(row.value(QStringLiteral("title")).toString()));
        return;
    }
    enqueueJob({ appId, projectPath, 1, replaceEdited });
}

// An empty optional means that no failed entry exists. A failed entry with an empty error text
// still gives a value, so callers must test the optional and not the text.
std::optional<QString> PackLibrary::queueFailure(qint64 appId) const
{
    const QList<ql::QueueEntry> entries = m_downloads->entries();
    for (const ql::QueueEntry &entry : entries) {
        if (entry.appId == appId && entry.slot == Slot && entry.state == ql::QueueEntry::Failed)
            return entry.error;
    }
    return std::nullopt;
}

void PackLibrary::failJob(const Job &job, const QString &reason)
{
    const QString title = pack(job.appId).value(QStringLiteral("title")).toString();
    const QString projectName = baseNameOf(job.projectPath);
    m_notify(job.kind == 0 ? tr("%1 was not added to %2: %3").arg(title, projectName, reason)
                           : tr("%1 was not updated in %2: %3").arg(title, projectName, reason));
}

// A job is ready only when the pack is downloaded at the catalogue's build. An outdated download
// is renewed first, so with build 11 on disk and 12 in the catalogue the job waits instead of
// copying build 11.
void PackLibrary::enqueueJob(const Job &job)
{
    const QVariantMap row = pack(job.appId);
    if (!row.value(QStringLiteral("downloaded")).toBool()
        || row.value(QStringLiteral("updateAvailable")).toBool()) {
        // A failed queue entry brings no download until the user retries it: the job would
        // wait for nothing.
        if (const std::optional<QString> failure = queueFailure(job.appId)) {
            failJob(job, *failure);
            return;
        }
        // Appended before download so that the rebuild inside it already shows the pack as
        // working. If the pack is still not in the queue afterwards, no report would ever release
        // the job, so it is taken out again; removeLast counts on it still being the last one.
        m_waiting.append(job);
        if (!m_downloads->contains(job.appId, Slot))
            download(job.appId);
        if (!m_downloads->contains(job.appId, Slot))
            m_waiting.removeLast();
        rebuild();
        return;
    }
    m_ready.append(job);
    rebuild();
    runNext();
}

// Goes through the ready jobs until one starts or none is left. Jobs that cannot start are
// reported or put back to wait, and the loop goes on, so one bad job does not hold up those behind
// it.
void PackLibrary::runNext()
{
    while (!m_busy && !m_ready.isEmpty()) {
        const Job job = m_ready.takeFirst();
        // A queued download of the pack may replace its files at any moment: the job waits for
        // that download to end instead of copying from a folder in change.
        if (m_downloads->contains(job.appId, Slot)) {
            if (const std::optional<QString> failure = queueFailure(job.appId)) {
                failJob(job, *failure);
                rebuild();
                continue;
            }
            m_waiting.append(job);
            rebuild();
            continue;
        }
        const QString title = pack(job.appId).value(QStringLiteral("title")).toString();
        const QString projectName = baseNameOf(job.projectPath);
        // Folder and build are read now, not when the job was queued, because a download may have
        // replaced or removed the pack in between.
        const QString folder = packFolder(job.appId);
        const auto record = packInstallRecord(*m_settings, job.appId);
        const qint64 buildId = record ? record->buildId : 0;
        if (folder.isEmpty()) {
            m_notify(tr("%1 is not downloaded.").arg(title));
            rebuild();
            continue;
        }

        m_busy = true;
        m_busyText = job.kind == 0 ? tr("Adding %1 to %2").arg(title, projectName)
                                   : tr("Updating %1 in %2").arg(title, projectName);
        // Must be set before updateBlockedSlots, which takes the pack to block from m_running.
        m_running = job;
        updateBlockedSlots();
        emit busyChanged();

        const std::shared_ptr<std::atomic_bool> cancel = m_cancel;
        const PackTrashFunction trash = m_trash;
        // The work uses only captured copies and never this object, since settings and lists may
        // change on the GUI thread while files are copied.
        ql::runOnPool(
            this,
            [cancel, trash, job, folder, buildId] {
                const PackCancelTest cancelled = [cancel] {
                    return cancel->load();
                };
                return job.kind == 0
                    ? addPackToProject(folder, job.projectPath, cancelled, job.appId, buildId)
                    : updatePackInProject(folder, job.projectPath, job.replaceEdited, trash,
                                          cancelled, job.appId, buildId);
            },
            [this, job, title](const ql::packs::AddResult &result) {
                jobFinished(job, title, result);
            });
        return;
    }
}

// The running state is cleared first: updateBlockedSlots then releases the pack's slot, and
// runNext would do nothing while m_busy is set. The scan runs for failed jobs as well, so the rows
// follow what is really in the project.
void PackLibrary::jobFinished(const Job &job, const QString &title,
                              const ql::packs::AddResult &result)
{
    m_busy = false;
    m_busyText.clear();
    m_running.reset();
    updateBlockedSlots();
    emit busyChanged();
    const QString projectName = baseNameOf(job.projectPath);
    if (!result.ok) {
        m_notify(job.kind == 0
                     ? tr("%1 was not added to %2: %3").arg(title, projectName, result.error)
                     : tr("%1 was not updated in %2: %3").arg(title, projectName, result.error));
    } else if (job.kind == 0) {
        m_notify(tr("Added %1 to %2: its files are in %3.")
                     .arg(title, projectName, QDir::toNativeSeparators(result.folder)));
    } else {
        // The update itself succeeded even if the old copy could not be moved away; the second
        // sentence then tells the user where that copy is.
        QString text = tr("Updated %1 in %2 to %3.").arg(title, projectName, result.version);
        if (!result.keptOldCopy.isEmpty())
            text += QLatin1Char(' ')
                + (result.keptOldCopyChanged
                       ? tr("The old copy with your changes could not go to the Recycle Bin; it "
                            "is kept in %1.")
                       : tr("The old copy could not go to the Recycle Bin; it is kept in %1."))
                      .arg(QDir::toNativeSeparators(result.keptOldCopy));
        m_notify(text);
    }
    refreshInstalled();
    runNext();
}

// The pack's queue entry must be gone when this is called: runNext sends a job whose pack is still
// queued back to m_waiting. Moved jobs keep their order and go behind those already ready.
void PackLibrary::onDownloaded(qint64 appId)
{
    QList<Job> moved;
    m_waiting.removeIf([&](const Job &job) {
        if (job.appId != appId)
            return false;
        moved.append(job);
        return true;
    });
    m_ready.append(moved);
    rebuild();
    runNext();
}

void PackLibrary::onDownloadFailed(qint64 appId, const QString &reason)
{
    // Each waiting job ends with the queue's reason, so that the user learns which of their
    // requests did not happen and the pack's actions are free again.
    QList<Job> failedJobs;
    // Jobs are taken out first and reported afterwards, so no notice is sent while the list is
    // being changed.
    m_waiting.removeIf([&](const Job &job) {
        if (job.appId != appId)
            return false;
        failedJobs.append(job);
        return true;
    });
    for (const Job &job : std::as_const(failedJobs))
        failJob(job, reason);
    rebuild();
}

// Covers the running, ready and waiting jobs. Paths are compared as plain text, so callers must
// pass the path just as the projects list gives it.
bool PackLibrary::jobTargets(qint64 appId, const QString &projectPath) const
{
    const auto targets = [&](const Job &job) {
        return job.appId == appId && job.projectPath == projectPath;
    };
    return (m_running && targets(*m_running))
        || std::any_of(m_ready.begin(), m_ready.end(), targets)
        || std::any_of(m_waiting.begin(), m_waiting.end(), targets);
}

// Runs directly in the call and not as a job, hence the test for jobs on the same copy: both would
// change the same folder. The copy is looked up in the last scan, and the row shows the removal
// only after the new scan.
void PackLibrary::removeFromProject(qlonglong appId, const QString &projectPath)
{
    const QVariantMap row = pack(appId);
    const QString title = row.value(QStringLiteral("title")).toString();
    if (jobTargets(appId, projectPath)) {
        m_notify(tr("%1 is being added to or updated in %2. Remove it when that is done.")
                     .arg(title, baseNameOf(projectPath)));
        return;
    }
    const QString id = copyIn(appId, row.value(QStringLiteral("packId")).toString(), projectPath);
    if (id.isEmpty()) {
        m_notify(tr("%1 is not in that project.").arg(title));
        return;
    }
    QString error;
    if (!removePackFromProject(projectPath, id, &error, m_trash)) {
        m_notify(error);
        return;
    }
    m_notify(tr("Removed %1 from %2. Scenes that used its files will show them as missing.")
                 .arg(title, baseNameOf(projectPath)));
    refreshInstalled();
}

void PackLibrary::updateBlockedSlots()
{
    // While a job copies from the pack's folder, no download may replace the files under it.
    QSet<QString> keys;
    if (m_running)
        keys.insert(ql::slotKey(m_running->appId, Slot));
    // Without a running job the set is empty, which lifts the block. It has to be called after
    // each change of m_running.
    if (ql::BlockedSlots *blocked = ql::BlockedSlots::of(m_downloads))
        blocked->setPart(Slot, keys);
}
