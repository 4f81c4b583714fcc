/*
 * Joins the service's sample catalogue with the engine lines, the install records and the download
 * queue into the rows the interface shows, and turns a sample into a new project. The last
 * catalogue reply is kept, so a change in lines, queue or records needs only a rebuild and no new
 * request. A create request starts copying at once or waits in m_pendingCreates until onDownloaded
 * or onDownloadFailed reports the end of the download. The copy runs on the thread pool with its
 * own values; createFinished then takes the result and opens the project. While copies run,
 * m_running sets both the busy state and the slots closed to downloads.
 */
#include "engine/samplelibrary.h"

#include "core/apiclient.h"
#include "core/poolrun.h"
#include "core/settings.h"
#include "delivery/downloadmanager.h"
#include "delivery/manifest.h"
#include "engine/allowedurl.h"
#include "engine/blockedslots.h"
#include "engine/catalogueitem.h"
#include "engine/enginelibrary.h"
#include "engine/projectfromsample.h"
#include "engine/projectlibrary.h"
#include "engine/projectplace.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSamples, "ql.engine.samples")

namespace {

// Record lookups, queue tests and slot keys here pair the app id with this slot, and it also names
// this class's part of the blocked slots. It must stay equal to the slot that saved records carry,
// or downloaded samples would no longer be found.
const QString Slot = QStringLiteral("sample");

// Compares ranges because QChar::isLetter would also accept letters such as é.
bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
}

// The title's letters, digits, '_' and '-' from its first letter on, at most 56 of them.
QString nameFromTitle(const QString &title)
{
    QString name;
    for (const QChar c : title) {
        const bool allowed = isAsciiLetter(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || c == QLatin1Char('_') || c == QLatin1Char('-');
        // Characters before the first letter are dropped even when they are allowed later, so the
        // name starts with a letter: "3D Car-Kit 2" gives "DCar-Kit2".
        if (allowed && (!name.isEmpty() || isAsciiLetter(c)))
            name.append(c);
    }
    // A title without one ASCII letter falls back to a fixed name. Names may have 64 characters in
    // all, so the cut at 56 leaves eight for the number uniqueName may append.
    return name.isEmpty() ? QStringLiteral("MyProject") : name.left(56);
}

// The line passes unless the minimum is newer than it, so a line equal to the minimum passes. An
// empty minimum accepts every line.
bool notOlder(const QString &line, const QString &minimum)
{
    return minimum.isEmpty() || !lineNewer(minimum, line);
}

} // namespace

// The cancel flag is held by a shared pointer because a copy on the pool may outlive this object;
// startCreate gives each copy its own reference.
SampleLibrary::SampleLibrary(const ServiceConfig &config, ql::ApiClient *api,
                             ql::DownloadManager *downloads, Settings *settings,
                             EngineLibrary *engine, ProjectLibrary *projects, LibraryHooks hooks,
                             FolderPicker pickFolder, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_api(api)
    , m_downloads(downloads)
    , m_settings(settings)
    , m_engine(engine)
    , m_projects(projects)
    , m_hooks(std::move(hooks))
    , m_cancel(std::make_shared<std::atomic_bool>(false))
    , m_pickFolder(std::move(pickFolder))
{
    // The installed and available lines decide which lines a sample can use, suggest or ask to
    // install, so the rows are out of date as soon as the lines change.
    connect(m_engine, &EngineLibrary::linesChanged, this, &SampleLibrary::rebuild);
}

SampleLibrary::~SampleLibrary()
{
    // Only raises the flag and does not wait: the copying function reads no member, so it can
    // still notice the flag after this object is gone.
    m_cancel->store(true);
}

QString SampleLibrary::defaultLocation() const
{
    // The workspace is turned to forward slashes before the join so that the path has one kind of
    // separator, then back: D:\Work gives D:\Work\MyProjects on Windows.
    return QDir::toNativeSeparators(QDir::fromNativeSeparators(m_projects->workspace())
                                    + QStringLiteral("/MyProjects"));
}

QString SampleLibrary::busyText() const
{
    // Names the copy started last. When that one ends first, the text goes back to the newest of
    // those still running.
    return m_running.isEmpty() ? QString() : tr("Creating %1").arg(m_running.last().name);
}

void SampleLibrary::refresh()
{
    // The loading property is announced by samplesChanged, hence the signal although no row has
    // changed. The old rows stay until a reply is applied.
    m_loading = true;
    emit samplesChanged();
    const quint64 ticket = m_catalogueOrder.issue();
    m_api->getPublic(
        QStringLiteral("/v1/engine/samples?platform=%1&arch=%2")
            .arg(ql::currentPlatform(), ql::currentArch()),
        [this, guard = QPointer<SampleLibrary>(this), ticket](const ql::ApiResponse &response) {
            // The reply may come after this object is destroyed. The guard is then null, and the
            // captured this must not be touched.
            if (guard)
                onCatalogue(ticket, response);
        });
}

void SampleLibrary::onCatalogue(quint64 ticket, const ql::ApiResponse &response)
{
    // An older request answering late must not replace what a newer one brought.
    if (!m_catalogueOrder.accept(ticket))
        return;
    // Cleared whatever the reply says, failures included, and before the rebuild, so that a
    // listener to samplesChanged already reads the finished state.
    m_loading = false;
    takeCatalogue(response, &m_catalogue);
    // rebuild emits only when the rows differ. When they come out the same, the end of loading
    // would go unannounced, so the signal is sent below instead.
    const QVariantList before = m_samples;
    rebuild();
    if (m_samples == before)
        emit samplesChanged();
}

std::optional<ql::InstallRecord> SampleLibrary::installRecord(qint64 appId) const
{
    // Goes by the settings and not by m_records, so a copy about to start does not depend on what
    // the last rebuild read.
    return catalogueInstallRecord(*m_settings, appId, Slot);
}

// Derives all rows anew from m_catalogue and the present state of lines, records, queue and
// waiting projects, without asking the service. Code that changes one of these must call it, as
// the rows do not follow by themselves.
void SampleLibrary::rebuild()
{
    QStringList installed;
    QStringList available;
    QString recommended;
    const QVariantList lines = m_engine->lines();
    for (const QVariant &value : lines) {
        const QVariantMap line = value.toMap();
        const QString name = line.value(QStringLiteral("line")).toString();
        if (line.value(QStringLiteral("installed")).toBool())
            installed.append(name);
        // A line can be both installed and available and then stands in both lists. The first
        // available line marked as recommended wins.
        if (line.value(QStringLiteral("available")).toBool()) {
            available.append(name);
            if (recommended.isEmpty() && line.value(QStringLiteral("recommended")).toBool())
                recommended = name;
        }
    }
    const QString defaultLine = m_engine->defaultLine();

    QList<qint64> appIds;
    appIds.reserve(m_catalogue.size());
    for (const QJsonValue &value : std::as_const(m_catalogue)) {
        const QJsonValue idValue = value.toObject().value(QStringLiteral("appId"));
        // An id that is not a number becomes 0 instead of being left out, so that appIds keeps the
        // same indexes as m_catalogue.
        appIds.append(idValue.isDouble() ? idValue.toInteger() : 0);
    }
    m_records.retain(m_settings->libraries);
    // One lookup for all samples; records.at(i) belongs to m_catalogue.at(i). A sample without a
    // record has an empty optional there.
    const QList<std::optional<ql::InstallRecord>> records
        = m_records.findEach(m_settings->libraries, appIds, Slot);

    QVariantList rows;
    for (qsizetype i = 0; i < m_catalogue.size(); ++i) {
        const QJsonObject entry = m_catalogue.at(i).toObject();
        const qint64 appId = appIds.at(i);
        if (appId <= 0)
            continue;
        const QString title = entry.value(QStringLiteral("title")).toString();
        const QString minEngine = entry.value(QStringLiteral("minEngineVersion")).toString();
        const std::optional<ql::InstallRecord> &record = records.at(i);
        // A record can exist without being marked as installed. The sample then counts as not
        // downloaded, though the row still carries the record's version label.
        const bool downloaded = record && record->installed;

        QStringList eligible;
        for (const QString &line : std::as_const(installed)) {
            if (notOlder(line, minEngine))
                eligible.append(line);
        }
        // The default line is suggested when it is new enough, otherwise the first eligible one.
        // With 5.4 and 5.3 installed in that order, a minimum of 5.3 and 5.2 as the default, the
        // suggestion is 5.4.
        QString suggested;
        if (eligible.contains(defaultLine))
            suggested = defaultLine;
        else if (!eligible.isEmpty())
            suggested = eligible.first();
        // Filled only when no installed line will do: the recommended line if it is new enough,
        // otherwise the first available one that is. It stays empty when the engine offers none.
        QString installLine;
        if (eligible.isEmpty()) {
            if (!recommended.isEmpty() && notOlder(recommended, minEngine)) {
                installLine = recommended;
            } else {
                for (const QString &line : std::as_const(available)) {
                    if (notOlder(line, minEngine)) {
                        installLine = line;
                        break;
                    }
                }
            }
        }

        // The record is read for updateAvailable only after downloaded has proved that there is
        // one. Any difference in build id counts as an update, so a catalogue that returns to an
        // earlier build offers that one too.
        rows.append(QVariantMap {
            { QStringLiteral("appId"), qlonglong(appId) },
            { QStringLiteral("title"), title },
            { QStringLiteral("summary"), entry.value(QStringLiteral("summary")).toString() },
            { QStringLiteral("description"),
              entry.value(QStringLiteral("description")).toString() },
            { QStringLiteral("minEngine"), minEngine },
            { QStringLiteral("cover"),
              allowedUrl(entry.value(QStringLiteral("headerImageUrl")).toString(),
                         m_config.allowHttp) },
            { QStringLiteral("version"), entry.value(QStringLiteral("version")).toString() },
            { QStringLiteral("size"),
              qlonglong(entry.value(QStringLiteral("totalSize")).toInteger()) },
            { QStringLiteral("downloaded"), downloaded },
            { QStringLiteral("downloadedVersion"), record ? record->versionLabel : QString() },
            { QStringLiteral("updateAvailable"),
              downloaded && entry.value(QStringLiteral("buildId")).toInteger() != record->buildId },
            { QStringLiteral("queued"), m_downloads->contains(appId, Slot) },
            { QStringLiteral("creating"), m_pendingCreates.contains(appId) },
            { QStringLiteral("eligibleLines"), eligible },
            { QStringLiteral("suggestedLine"), suggested },
            { QStringLiteral("installLine"), installLine },
            { QStringLiteral("defaultName"), uniqueName(nameFromTitle(title)) },
        });
    }
    // Rebuilds are frequent, one for each change of the queue, and most views need no reset;
    // unchanged rows send no signal.
    if (rows != m_samples) {
        m_samples = rows;
        emit samplesChanged();
    }
}

QString SampleLibrary::uniqueName(const QString &base) const
{
    // Numbers start at 2 and have no separator: with Racing and Racing2 taken, the result is
    // Racing3. The link test catches a link whose target is gone, which exists() reports as
    // missing. Only the default location is searched; for another place checkName decides.
    const QDir location(defaultLocation());
    QString candidate = base;
    for (int n = 2; QFileInfo::exists(location.filePath(candidate))
         || QFileInfo(location.filePath(candidate)).isSymLink();
         ++n)
        candidate = base + QString::number(n);
    return candidate;
}

QVariantMap SampleLibrary::sample(qlonglong appId) const
{
    // Searches the rows as the last rebuild left them. An unknown id gives an empty map, which
    // download and create take as a reason to do nothing.
    for (const QVariant &row : m_samples) {
        const QVariantMap map = row.toMap();
        if (map.value(QStringLiteral("appId")).toLongLong() == appId)
            return map;
    }
    return {};
}

void SampleLibrary::download(qlonglong appId)
{
    const QVariantMap row = sample(appId);
    if (row.isEmpty())
        return;
    if (!enqueueCatalogueDownload(
            m_downloads, *m_settings, appId,
            tr("%1 sample").arg(row.value(QStringLiteral("title")).toString()), Slot))
        return;
    // The queued flag is worked out only in rebuild, so the row would otherwise still offer the
    // download.
    rebuild();
}

void SampleLibrary::removeDownload(qlonglong appId)
{
    const QString title = sample(appId).value(QStringLiteral("title")).toString();
    // A refused removal changes nothing: a project waiting for the download is still made when
    // it ends.
    for (const Running &running : std::as_const(m_running)) {
        if (running.appId == appId) {
            m_hooks.tell(tr("%1 is being copied into a new project. Remove it when that is done.")
                             .arg(title));
            return;
        }
    }
    QString error;
    const CatalogueRemoval removal = removeCatalogueDownload(
        m_downloads, *m_settings, m_config.trustKeys, appId, Slot, &error);
    // Must come before the waiting project is dropped: a busy entry stays in the queue, and its
    // end will still start that project.
    if (removal == CatalogueRemoval::Busy) {
        m_hooks.tell(tr("%1 is being installed and cannot be removed now. Try again when it "
                        "is done.")
                         .arg(title));
        return;
    }
    // The queue entry is gone: nothing is left for a waiting project to wait for.
    m_pendingCreates.remove(appId);
    // The waiting project is already dropped here, because the queue entry went even though the
    // removal failed. The rows are rebuilt for the same reason.
    if (removal == CatalogueRemoval::Failed) {
        m_hooks.tell(error);
        rebuild();
        return;
    }
    rebuild();
}

QString SampleLibrary::checkName(const QString &name, const QString &parentDir) const
{
    return newProjectProblem(name, parentDir);
}

QString SampleLibrary::browseFolder(const QString &start) const
{
    const QString title = tr("Where to put the project");
    const QString chosen = m_pickFolder ? m_pickFolder(title, start) : QString();
    return chosen.isEmpty() ? QString() : QDir::toNativeSeparators(chosen);
}

void SampleLibrary::create(qlonglong appId, const QString &name, const QString &parentDir,
                           const QString &line)
{
    const QVariantMap row = sample(appId);
    // busy() covers copies under way, not requests waiting for a download. Those start from
    // onDownloaded without this test, which is how copies can overlap.
    if (row.isEmpty() || busy())
        return;
    // Checked again here because a folder of that name may have appeared since the interface last
    // asked.
    const QString problem = checkName(name, parentDir);
    if (!problem.isEmpty()) {
        m_hooks.tell(problem);
        return;
    }
    // Without a minimum every installed line is eligible, so a refusal then means that the chosen
    // line is not installed; hence the two texts.
    if (!row.value(QStringLiteral("eligibleLines")).toStringList().contains(line)) {
        const QString minEngine = row.value(QStringLiteral("minEngine")).toString();
        m_hooks.tell(minEngine.isEmpty()
                         ? tr("Install QuorEngine first.")
                         : tr("%1 needs QuorEngine %2 or newer.")
                               .arg(row.value(QStringLiteral("title")).toString(), minEngine));
        return;
    }
    const Pending request { name, parentDir, line };
    // An outdated sample goes through the download as well, so that the project is made from the
    // current build.
    if (!row.value(QStringLiteral("downloaded")).toBool()
        || row.value(QStringLiteral("updateAvailable")).toBool()) {
        // Stored before the download so that the rebuild inside it already shows the row as
        // creating. A second request for the same sample replaces the first.
        m_pendingCreates.insert(appId, request);
        download(appId);
        // Without a queue entry no end of a download would be reported, and the request would wait
        // for ever.
        if (!m_downloads->contains(appId, Slot))
            m_pendingCreates.remove(appId);
        rebuild();
        return;
    }
    startCreate(appId, request);
}

void SampleLibrary::onDownloaded(qint64 appId)
{
    // Comes first because startCreate takes the title from the row. The request is then taken out
    // of the hash, so one download starts its project once.
    rebuild();
    if (m_pendingCreates.contains(appId))
        startCreate(appId, m_pendingCreates.take(appId));
}

void SampleLibrary::onDownloadFailed(qint64 appId)
{
    // Dropped before the rebuild so that the row stops showing as creating. The user has to ask
    // again.
    m_pendingCreates.remove(appId);
    rebuild();
}

void SampleLibrary::startCreate(qint64 appId, const Pending &request)
{
    const QVariantMap row = sample(appId);
    const QString title = row.value(QStringLiteral("title")).toString();
    const std::optional<ql::InstallRecord> record = installRecord(appId);
    QString reason;
    // Without a record nothing is loaded and reason stays empty, which is why the notice below has
    // a text of its own.
    const std::optional<ql::Manifest> manifest = record
        ? ql::loadSavedManifest(record->libraryRoot, appId, m_config.trustKeys, &reason, Slot)
        : std::nullopt;
    if (!record || !manifest) {
        m_hooks.tell(reason.isEmpty() ? tr("The sample is not downloaded.") : reason);
        rebuild();
        return;
    }

    // The manifest's first launch entry decides if it names a project file. Otherwise the first
    // one directly in the sample's folder is taken, by name without regard to case: A.quorproj
    // before b.quorproj.
    QString projectFile;
    if (!manifest->launch.isEmpty()
        && manifest->launch.first().exe.endsWith(QLatin1String(".quorproj"), Qt::CaseInsensitive))
        projectFile = manifest->launch.first().exe;
    if (projectFile.isEmpty()) {
        QStringList found = QDir(record->installDir)
                                .entryList({ QStringLiteral("*.quorproj") }, QDir::Files,
                                           QDir::Name | QDir::IgnoreCase);
        if (!found.isEmpty())
            projectFile = found.first();
    }
    if (projectFile.isEmpty()) {
        m_hooks.tell(tr("This sample has no project file."));
        return;
    }

    QString engineVersion;
    const QVariantList lines = m_engine->lines();
    for (const QVariant &value : lines) {
        const QVariantMap map = value.toMap();
        if (map.value(QStringLiteral("line")).toString() == request.line)
            engineVersion = map.value(QStringLiteral("installedVersion")).toString();
    }
    // A waiting request may outlast the engine line it was made for. The version is then formed
    // from the line, 5.3 giving 5.3.0.
    if (engineVersion.isEmpty())
        engineVersion = request.line + QStringLiteral(".0");

    // Several copies may run at once (a waiting request starts when its download ends): busy
    // stays set until the last of them has finished.
    m_running.append({ appId, request.name });
    // The slot is blocked before the copy is handed to the pool, so no download can begin to
    // replace the files in between.
    updateBlockedSlots();
    emit busyChanged();

    // Everything the pool function needs is copied into locals first; it must not reach for
    // members that belong to the GUI thread.
    const std::shared_ptr<std::atomic_bool> cancel = m_cancel;
    const QString sampleDir = record->installDir;
    const QString parentDir = QDir::fromNativeSeparators(request.parentDir);
    const QString name = request.name;
    ql::runOnPool(
        this,
        [cancel, sampleDir, projectFile, parentDir, name, engineVersion] {
            CreateResult result;
            // An empty path is the sign of failure, and reason then says why. The flag is handed
            // over as a function so that the copy can ask for it while it works.
            result.path
                = createProjectFromSample(sampleDir, projectFile, parentDir, name, engineVersion,
                                          &result.reason, [cancel] { return cancel->load(); });
            return result;
        },
        [this, appId, request, title](const CreateResult &result) {
            createFinished(appId, request, title, result);
        });
}

void SampleLibrary::createFinished(qint64 appId, const Pending &request, const QString &title,
                                   const CreateResult &result)
{
    // Matched by sample and name, and one entry at most is removed, so other copies under way keep
    // theirs.
    for (qsizetype i = 0; i < m_running.size(); ++i) {
        if (m_running.at(i).appId == appId && m_running.at(i).name == request.name) {
            m_running.removeAt(i);
            break;
        }
    }
    updateBlockedSlots();
    emit busyChanged();
    // Runs once the new folder exists, so the suggested name moves on: after Racing is made in the
    // default location, the row offers Racing2.
    rebuild();
    if (result.path.isEmpty()) {
        m_hooks.tell(tr("%1 was not created: %2").arg(request.name, result.reason));
        return;
    }
    // The list is refreshed before it is asked to show itself, so that the new project can be in
    // it.
    m_projects->refresh();
    emit m_projects->showRequested();
    m_hooks.tell(
        tr("Created %1 from %2 in %3. It opens in QuorEngine %4.")
            .arg(request.name, title, QDir::toNativeSeparators(request.parentDir), request.line));
    m_engine->launch(request.line, QDir::toNativeSeparators(result.path));
}

// Builds the whole set from m_running each time instead of adding and removing keys. Two copies of
// one sample share a key, which stays until the last of them ends; no copies give an empty set.
void SampleLibrary::updateBlockedSlots()
{
    // While a copy reads a sample's folder, no download may replace the files under it.
    QSet<QString> keys;
    for (const Running &running : std::as_const(m_running))
        keys.insert(ql::slotKey(running.appId, Slot));
    if (ql::BlockedSlots *blocked = ql::BlockedSlots::of(m_downloads))
        blocked->setPart(Slot, keys);
}
