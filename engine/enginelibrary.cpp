/*
 * Merges three sources into one list of engine rows: the lines the server offers, the install
 * records in the library folders and the copies found through the Windows registry. rebuild() does
 * the merge from members that onCatalogue() and poll() fill, and emits linesChanged when the rows
 * differ. Where a line has both a record and a registry copy, the record decides. Recorded
 * installs are changed through the download manager and their manifest, while registry copies are
 * launched or handed to their own uninstaller. poll() also publishes the running recorded lines as
 * blocked slots.
 */
#include "engine/enginelibrary.h"

#include "core/apiclient.h"
#include "core/settings.h"
#include "delivery/downloadmanager.h"
#include "engine/blockedslots.h"
#include "engine/projectfiles.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/registry.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <algorithm>

Q_LOGGING_CATEGORY(lcEngine, "ql.engine.lines")

namespace {

// The engine's installer writes its uninstall entry under this application id.
constexpr char installerAppId[] = "0D5B7A91-4C3E-4F28-A6B1-7E9C2D4F6A13";
// Names the part of the blocked slots that poll() sets.
constexpr char blockOwner[] = "engine";

// [0-9], not \d: \d also takes the digits of other scripts.
const QRegularExpression &copyVersionPattern()
{
    // \z rather than $, because $ also matches before a final newline. "1.4.12" matches with the
    // captures 1, 4 and 12; "1.4" and "1.4.12-rc" do not match.
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]{1,4})\\.([0-9]{1,4})\\.([0-9]{1,6})\\z"));
    return pattern;
}

// The first `count` dot-separated parts as numbers; a missing or non-numeric part is 0.
QList<qint64> numbers(const QString &text, int count)
{
    const QStringList parts = text.split(u'.');
    QList<qint64> result;
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        // When the part is missing, ok keeps its false, and toLongLong sets it to false for text
        // or overflow, so each case ends as 0: "1.x" with count 3 gives 1, 0, 0.
        const qint64 value = i < parts.size() ? parts[i].toLongLong(&ok) : 0;
        result.append(ok ? value : 0);
    }
    return result;
}

// Compares part by part as numbers, so "1.10" is newer than "1.9", which a text comparison would
// reverse. Equal input gives false, as the sorts need for a strict order.
bool newerBy(const QString &a, const QString &b, int count)
{
    const QList<qint64> x = numbers(a, count);
    const QList<qint64> y = numbers(b, count);
    for (int i = 0; i < count; ++i) {
        if (x[i] != y[i])
            return x[i] > y[i];
    }
    return false;
}

// Any other non-empty slot counts as an engine line, so a new kind of slot must be excluded here
// too, or its records could turn up among the engine lines.
bool isEngineSlot(const QString &slot)
{
    return !slot.isEmpty() && slot != QLatin1String("sample") && slot != QLatin1String("pack");
}

std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

// The lock checks and the registry scan go by this fixed name, whereas launch() takes a recorded
// install's program from its manifest.
QString exeIn(const QString &folder)
{
    return QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("QuorEngine.exe")));
}

QString engineTitle(const QString &line)
{
    return QStringLiteral("QuorEngine %1").arg(line);
}

// Whether the folder exists and holds anything at all, hidden and special entries included.
bool holdsEntries(const QString &folder)
{
    const QDir dir(folder);
    // The empty path needs its own test: QDir("") means the current directory, which would then be
    // inspected instead.
    return !folder.isEmpty() && dir.exists()
        && !dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

// Looks at the first two parts alone: "1.4.2" and "1.4.9" rank as equal.
bool lineNewer(const QString &a, const QString &b)
{
    return newerBy(a, b, 2);
}

// Not a three-way result: true when a is newer than b, false when it is older or equal. "1.4.10"
// against "1.4.9" gives true.
bool compareEngineVersions(const QString &a, const QString &b)
{
    return newerBy(a, b, 3);
}

// Each entry is a view tag, a bar and a full key path, which findStandaloneEngines() takes apart;
// a tag other than "64" or "32" means the default view. The order counts: a folder listed under
// several roots is taken from the first.
QStringList uninstallRegistryRoots()
{
    const QString uninstall
        = QStringLiteral("\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    return { QStringLiteral("native|HKEY_CURRENT_USER") + uninstall,
             QStringLiteral("64|HKEY_LOCAL_MACHINE") + uninstall,
             QStringLiteral("32|HKEY_LOCAL_MACHINE") + uninstall };
}

// Looks for one uninstall entry under each root and keeps it when its version, folder and
// executable all check out. The result holds a folder once at most, newest version first.
QList<StandaloneEngine> findStandaloneEngines(ql::platform::Registry &registry,
                                              const QStringList &roots)
{
    using ql::platform::RegistryRoot;
    using ql::platform::RegistryView;
    QList<StandaloneEngine> found;
    QSet<QString> folders;
    for (const QString &root : roots) {
        const qsizetype bar = root.indexOf(u'|');
        if (bar < 0)
            continue;
        const QString tag = root.left(bar);
        const RegistryView view = tag == QLatin1String("64") ? RegistryView::View64
            : tag == QLatin1String("32")                     ? RegistryView::View32
                                                             : RegistryView::Default;
        QString path = root.mid(bar + 1);
        RegistryRoot hive;
        if (path.startsWith(QLatin1String("HKEY_CURRENT_USER\\"), Qt::CaseInsensitive))
            hive = RegistryRoot::CurrentUser;
        else if (path.startsWith(QLatin1String("HKEY_LOCAL_MACHINE\\"), Qt::CaseInsensitive))
            hive = RegistryRoot::LocalMachine;
        else
            continue;
        // Drops the hive name, which is passed separately, and adds the installer's own key:
        // "HKEY_CURRENT_USER\Software\X" becomes "Software\X" followed by "\{id}_is1".
        path = path.mid(path.indexOf(u'\\') + 1)
            + QStringLiteral("\\{%1}_is1").arg(QLatin1String(installerAppId));
        // A value that cannot be read comes back as an empty string, so the check below treats
        // missing and blank alike.
        const auto read = [&](const char16_t *name) {
            const auto value = registry.readString(hive, view, path.toStdU16String(), name);
            return value ? QString::fromStdU16String(*value).trimmed() : QString();
        };
        const QString version = read(u"DisplayVersion");
        const QString location = read(u"InstallLocation");
        const QRegularExpressionMatch match = copyVersionPattern().match(version);
        if (!match.hasMatch() || location.isEmpty())
            continue;
        // Brings the folder to one spelling, so that "C:\Quor\" and "C:/Quor" both become
        // "C:\Quor". The duplicate check below and the folder comparison in uninstallExternal()
        // depend on it.
        const QString installDir
            = QDir::toNativeSeparators(QDir::cleanPath(QDir::fromNativeSeparators(location)));
        const QString exe = exeIn(installDir);
        // An uninstall entry can outlive its files, for example when the folder was deleted by
        // hand; such an entry is not a copy.
        if (!QFileInfo(exe).isFile())
            continue;
        // Compared in lower case because Windows paths ignore case.
        if (folders.contains(installDir.toLower()))
            continue;
        folders.insert(installDir.toLower());
        // The line is the first two parts of the version as written: "1.4.12" belongs to line
        // "1.4".
        found.append({ version, match.captured(1) + u'.' + match.captured(2), installDir, exe,
                       read(u"UninstallString") });
    }
    // Callers rely on newest first: findLine() takes the first match, so with 1.4.3 and 1.4.12
    // present line "1.4" means 1.4.12. Equal versions stay in the order of the roots.
    std::stable_sort(found.begin(), found.end(),
                     [](const StandaloneEngine &a, const StandaloneEngine &b) {
                         return compareEngineVersions(a.version, b.version);
                     });
    return found;
}

// Tells that the file is in use, not by whom; the callers take that as a running editor.
bool isExeLocked(const QString &path)
{
    return ql::platform::isProgramFileInUse(utf8(QDir::toNativeSeparators(path)));
}

EngineLibrary::EngineLibrary(const ServiceConfig &config, ql::ApiClient *api,
                             ql::DownloadManager *downloads, Settings *settings, LibraryHooks hooks,
                             QObject *parent, Environment environment)
    : QObject(parent)
    , m_config(config)
    , m_api(api)
    , m_downloads(downloads)
    , m_settings(settings)
    , m_hooks(std::move(hooks))
    , m_env(std::move(environment))
    , m_records(m_env.fileClock)
{
    // Has to be set before the first poll() below, whose registry scan reads it.
    m_registryRoots
        = m_env.registryRoots.isEmpty() ? uninstallRegistryRoots() : m_env.registryRoots;

    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(m_env.pollInterval);
    connect(m_pollTimer, &QTimer::timeout, this, &EngineLibrary::poll);
    m_pollTimer->start();
    // Polled at once rather than after the first interval: an update restored from the saved
    // queue must not start under an editor that already runs.
    poll();
    // poll() rebuilds only on a change, so with no editor running and no copy found the rows would
    // stay empty without this call.
    rebuild();
    m_shownDefault = defaultLine();
}

EngineLibrary::~EngineLibrary() = default;

QString EngineLibrary::channel() const
{
    return m_settings->engineChannel;
}

bool EngineLibrary::autoUpdate() const
{
    return m_settings->engineAutoUpdate;
}

// Gathers the engine records of the library folders, newest line first. The sort is stable, so
// when two libraries hold the same line the one listed earlier in the settings comes first and is
// the one findLine() returns.
QList<ql::InstallRecord> EngineLibrary::engineRecords() const
{
    QList<ql::InstallRecord> records;
    m_records.retain(m_settings->libraries);
    for (const QString &library : std::as_const(m_settings->libraries)) {
        // Only the state folders named for an engine line are read: a library holds far more
        // games than lines.
        const QList<ql::InstallRecord> listed = m_records.list(library, isEngineSlot);
        for (const ql::InstallRecord &record : listed) {
            // The filter above chooses by state folder; this tests the slot written in the record
            // itself.
            if (!isEngineSlot(record.slot))
                continue;
            // The app id stays 0 until a catalogue reply brings it. Until then records of any app
            // id pass, so installed lines can be listed and launched offline.
            if (m_engineAppId != 0 && record.appId != m_engineAppId)
                continue;
            records.append(record);
        }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const ql::InstallRecord &a, const ql::InstallRecord &b) {
                         return lineNewer(a.slot, b.slot);
                     });
    return records;
}

namespace {

// The exact match first, then one that differs only by leading zeros ("01.4" is "1.4").
template<typename T, typename Line>
std::optional<T> findLine(const QList<T> &items, const QString &line, Line lineOf)
{
    // A full pass of its own, so that with "01.4" ahead of "1.4" in the list a request for "1.4"
    // still gets "1.4".
    for (const T &item : items) {
        if (lineOf(item) == line)
            return item;
    }
    for (const T &item : items) {
        if (sameLine(lineOf(item), line))
            return item;
    }
    return std::nullopt;
}

} // namespace

// The record may belong to an install that is unfinished or needs repair, so a caller that wants a
// usable one must test installed as well.
std::optional<ql::InstallRecord> EngineLibrary::recordFor(const QString &line) const
{
    if (line.isEmpty())
        return std::nullopt;
    return findLine(engineRecords(), line, [](const ql::InstallRecord &r) { return r.slot; });
}

// Searches the result of the last scan, not the registry, so a copy installed since then is found
// after the next poll.
std::optional<StandaloneEngine> EngineLibrary::externalCopyFor(const QString &line) const
{
    if (line.isEmpty())
        return std::nullopt;
    return findLine(m_externalCopies, line, [](const StandaloneEngine &c) { return c.line; });
}

// Tries the stored choice, then the newest installed record, then the newest copy, and returns an
// empty string when there is none. The stored choice is not overwritten by a fallback, so it
// counts again once its line is back.
QString EngineLibrary::defaultLine() const
{
    const QString stored = m_settings->engineDefaultLine;
    const QList<ql::InstallRecord> records = engineRecords();
    if (!stored.isEmpty()) {
        // A record hides a copy of the same line here. With "1.4" stored, its record not installed
        // and "1.3" installed, the result is "1.3", even if a separate copy of 1.4 exists.
        if (const auto record
            = findLine(records, stored, [](const ql::InstallRecord &r) { return r.slot; })) {
            if (record->installed)
                return stored;
        } else if (externalCopyFor(stored)) {
            return stored;
        }
    }
    for (const ql::InstallRecord &record : records) {
        if (record.installed)
            return record.slot;
    }
    if (!m_externalCopies.isEmpty())
        return m_externalCopies.first().line;
    return QString();
}

void EngineLibrary::refresh()
{
    if (!m_api)
        return;
    m_loading = true;
    emit linesChanged();
    const QString path = QStringLiteral("/v1/engine/versions?platform=%1&arch=%2")
                             .arg(ql::currentPlatform(), ql::currentArch());
    // The reply can arrive after this object is gone; the pointer is null by then and the reply is
    // dropped.
    QPointer<EngineLibrary> self(this);
    m_api->getPublic(path, [self](const ql::ApiResponse &response) {
        if (self)
            self->onCatalogue(response.status, response.body);
    });
}

void EngineLibrary::onCatalogue(int status, const QByteArray &body)
{
    m_loading = false;
    // On failure the app id and lines of the last good reply stay, so the list survives a lost
    // connection.
    const bool ok = status >= 200 && status <= 299;
    if (ok) {
        const QJsonObject object = QJsonDocument::fromJson(body).object();
        m_engineAppId = object.value(QLatin1String("appId")).toInteger();
        m_serverLines = object.value(QLatin1String("lines")).toArray();
    }
    const QVariantList before = m_lines;
    rebuild();
    // The end of a request is announced even when the rows stayed, so that `loading` arrives.
    if (m_lines == before)
        emit linesChanged();
    // Must follow rebuild(), because it reads the updateAvailable flags that rebuild() has just
    // worked out from the new lines.
    if (ok)
        autoUpdateLines();
}

// Adds rows in three passes: server lines, records, copies. The normalised names in `shown` give a
// line one row, from the first source that has it. A further pass adds the state that does not
// depend on the source, then the rows are sorted newest line first. A changed list or default is
// announced at the end.
void EngineLibrary::rebuild()
{
    const QString channelName = channel();
    const QString defaultName = defaultLine();
    const QList<ql::InstallRecord> records = engineRecords();
    QVariantList rows;
    QSet<QString> shown;

    // Searches the records read above; recordFor() would gather them from the libraries again for
    // each row.
    const auto recordOf = [&records](const QString &line) {
        return findLine(records, line, [](const ql::InstallRecord &r) { return r.slot; });
    };
    const auto fillRecord
        = [this](QVariantMap &row, const ql::InstallRecord &record, const QString &line) {
              row.insert(QStringLiteral("installed"), record.installed);
              row.insert(QStringLiteral("installedVersion"), record.versionLabel);
              row.insert(QStringLiteral("installDir"), QDir::toNativeSeparators(record.installDir));
              // A record that is not installed needs repair only if it carries a build id; with
              // build id 0 it just counts as not installed.
              row.insert(QStringLiteral("needsRepair"), !record.installed && record.buildId != 0);
              // A copy on the same line adds its version and nothing else: the folder and state in
              // the row remain those of the record.
              if (const auto copy = externalCopyFor(line))
                  row.insert(QStringLiteral("externalVersion"), copy->version);
          };

    for (const QJsonValue &value : std::as_const(m_serverLines)) {
        const QJsonObject object = value.toObject();
        const QString line = object.value(QLatin1String("line")).toString();
        if (line.isEmpty() || shown.contains(normalizedLine(line)))
            continue;
        QStringList channels;
        for (const QJsonValue &c : object.value(QLatin1String("channels")).toArray()) {
            if (c.isString())
                channels.append(c.toString());
        }
        const auto record = recordOf(line);
        const auto copy = externalCopyFor(line);
        // A line offered on both channels is not a preview; one on "beta" without "stable" is.
        const bool preview = channels.contains(QLatin1String("beta"))
            && !channels.contains(QLatin1String("stable"));
        // A preview the user already has stays in this pass on the stable channel. Otherwise a
        // later pass would list it as no longer available and without its update flag.
        if (preview && channelName != QLatin1String("beta") && !record && !copy)
            continue;
        QVariantMap row;
        row.insert(QStringLiteral("line"), line);
        row.insert(QStringLiteral("version"), object.value(QLatin1String("version")).toString());
        row.insert(QStringLiteral("size"), object.value(QLatin1String("totalSize")).toInteger());
        row.insert(QStringLiteral("channels"), channels);
        row.insert(QStringLiteral("preview"), preview);
        row.insert(QStringLiteral("recommended"), channels.contains(channelName));
        row.insert(QStringLiteral("available"), true);
        if (record) {
            fillRecord(row, *record, line);
            const qint64 buildId = object.value(QLatin1String("buildId")).toInteger();
            // A different build id is enough, it need not be higher: with 120 installed and 118
            // offered, the row shows an update. A missing id reads as 0 and offers none.
            row.insert(QStringLiteral("updateAvailable"),
                       record->installed && buildId != 0 && buildId != record->buildId);
        } else if (copy) {
            row.insert(QStringLiteral("installed"), true);
            row.insert(QStringLiteral("external"), true);
            row.insert(QStringLiteral("installedVersion"), copy->version);
            row.insert(QStringLiteral("installDir"), copy->installDir);
        }
        rows.append(row);
        shown.insert(normalizedLine(line));
    }
    // Reached by installs the server does not list, which before the first good reply means all of
    // them.
    for (const ql::InstallRecord &record : records) {
        if (shown.contains(normalizedLine(record.slot)))
            continue;
        QVariantMap row;
        row.insert(QStringLiteral("line"), record.slot);
        row.insert(QStringLiteral("version"), record.versionLabel);
        row.insert(QStringLiteral("available"), false);
        fillRecord(row, record, record.slot);
        rows.append(row);
        shown.insert(normalizedLine(record.slot));
    }
    for (const StandaloneEngine &copy : std::as_const(m_externalCopies)) {
        if (shown.contains(normalizedLine(copy.line)))
            continue;
        QVariantMap row;
        row.insert(QStringLiteral("line"), copy.line);
        row.insert(QStringLiteral("version"), copy.version);
        row.insert(QStringLiteral("available"), false);
        row.insert(QStringLiteral("installed"), true);
        row.insert(QStringLiteral("external"), true);
        row.insert(QStringLiteral("installedVersion"), copy.version);
        row.insert(QStringLiteral("installDir"), copy.installDir);
        rows.append(row);
        shown.insert(normalizedLine(copy.line));
    }
    for (QVariant &value : rows) {
        QVariantMap row = value.toMap();
        const QString line = row.value(QStringLiteral("line")).toString();
        qint64 appId = m_engineAppId;
        // Without a catalogue reply the record's own app id still lets a queued download show.
        // With neither, nothing can be queued for the row.
        if (appId == 0) {
            if (const auto record = recordOf(line))
                appId = record->appId;
        }
        row.insert(QStringLiteral("queued"),
                   appId != 0 && m_downloads && m_downloads->contains(appId, line));
        // Compared with sameLine() because the running set holds slots and copy lines, which may
        // be spelled differently from the server's name.
        bool running = false;
        for (const QString &r : std::as_const(m_runningLines))
            running = running || sameLine(r, line);
        row.insert(QStringLiteral("running"), running);
        row.insert(QStringLiteral("isDefault"),
                   !defaultName.isEmpty() && sameLine(line, defaultName));
        // Gives the rows the same six flags whichever pass made them. A copy without a record gets
        // updateAvailable false here, which keeps autoUpdateLines() away from it.
        for (const char *key : { "installed", "needsRepair", "updateAvailable", "preview",
                                 "recommended", "external" }) {
            if (!row.contains(QLatin1String(key)))
                row.insert(QLatin1String(key), false);
        }
        // toMap() returned a copy, so the filled row has to be written back.
        value = row;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const QVariant &a, const QVariant &b) {
        return lineNewer(a.toMap().value(QStringLiteral("line")).toString(),
                         b.toMap().value(QStringLiteral("line")).toString());
    });
    const bool changed = rows != m_lines;
    // Stored before the signal, so that a receiver reading the lines gets the new rows.
    m_lines = rows;
    if (changed)
        emit linesChanged();
    announceDefaultIfChanged(defaultName);
}

void EngineLibrary::announceDefaultIfChanged(const QString &now)
{
    // The default follows the installs and copies, not only the stored choice: a copy that
    // appears or an install that leaves the installed state changes it without a setter.
    if (now == m_shownDefault)
        return;
    m_shownDefault = now;
    emit settingsChanged();
}

// Works with the app id from the catalogue, so it needs one good reply first. A separate copy of
// the line does not stop an install, since only records are looked up.
void EngineLibrary::install(const QString &line)
{
    if (m_engineAppId == 0) {
        m_hooks.tell(tr("Connect to the internet to install QuorEngine."));
        return;
    }
    // A recorded line, even an unfinished one, is updated in its own library instead of being
    // installed a second time in the first one.
    if (recordFor(line)) {
        update(line);
        return;
    }
    if (m_settings->libraries.isEmpty() || !m_downloads)
        return;
    m_downloads->enqueue(m_engineAppId, engineTitle(line), m_settings->libraries.first(),
                         ql::DownloadManager::Install, line);
}

void EngineLibrary::update(const QString &line)
{
    if (const auto record = recordFor(line)) {
        // The update is queued in spite of the running editor; the slot blocked by poll() makes it
        // wait, and the message tells the user so.
        if (m_runningLines.contains(record->slot))
            m_hooks.tell(tr("QuorEngine %1 updates when you close it.").arg(line));
        // Passes the record's slot, not the caller's line: a request for "1.4" may have matched a
        // slot named "01.4", and the queue must get the name the install uses.
        if (m_downloads)
            m_downloads->enqueue(record->appId, record->title, record->libraryRoot,
                                 ql::DownloadManager::Update, record->slot);
        return;
    }
    if (externalCopyFor(line)) {
        m_hooks.tell(tr("QuorEngine %1 from ").arg(line) + m_env.siteHost
                     + tr(" updates itself: in the editor, Help > Check for Updates."));
    }
}

// Unlike update(), this refuses a running line instead of queuing it. A separate copy has no
// record to verify against, so the user is sent to its installer.
void EngineLibrary::verify(const QString &line)
{
    if (const auto record = recordFor(line)) {
        if (m_runningLines.contains(record->slot)) {
            m_hooks.tell(tr("Close QuorEngine %1 before verifying its files.").arg(line));
            return;
        }
        if (m_downloads)
            m_downloads->enqueue(record->appId, record->title, record->libraryRoot,
                                 ql::DownloadManager::Verify, record->slot);
        return;
    }
    if (externalCopyFor(line)) {
        m_hooks.tell(tr("QuorEngine %1 was installed from ").arg(line) + m_env.siteHost
                     + tr(": to repair it, run its installer again."));
    }
}

// Runs its checks first: editor closed, no job committing, file list readable. Only then do the
// queue entry, the files, the folder and the record go, in that order.
void EngineLibrary::uninstall(const QString &line)
{
    std::optional<ql::InstallRecord> record = recordFor(line);
    if (!record) {
        uninstallExternal(line);
        return;
    }
    // Tests the file now rather than reading m_runningLines, which is as old as the last poll.
    if (isExeLocked(exeIn(record->installDir))) {
        m_hooks.tell(tr("Close QuorEngine %1 before uninstalling it.").arg(line));
        return;
    }
    const qint64 appId = record->appId;
    const QString slot = record->slot;
    const QString library = record->libraryRoot;
    const QString installDir = record->installDir;
    const QString finishing = tr("QuorEngine %1 is finishing an install step. Uninstall it when "
                                 "the download has finished.")
                                  .arg(line);
    const bool queued = m_downloads && m_downloads->contains(appId, slot);
    if (queued && isCommitting(appId, slot)) {
        m_hooks.tell(finishing);
        return;
    }
    // Decided before the queue lets go of the entry: for a first install that never completed,
    // the queue forgets the record with it, and the files it had already committed would then be
    // left behind without a word.
    const std::optional<ql::Manifest> manifest
        = ql::loadSavedManifest(library, appId, m_config.trustKeys, nullptr, slot);
    if (!manifest && holdsEntries(installDir)) {
        // Without its file list nothing tells our files from the user's: the folder stays, and so
        // do the record and the queue entry, so the line can still be verified or removed by hand.
        m_hooks.tell(tr("QuorEngine %1 was not uninstalled: its list of files could not be read, "
                        "so %2 was left as it is. Select Verify to repair the install, or delete "
                        "that folder yourself.")
                         .arg(line, QDir::toNativeSeparators(installDir)));
        rebuild();
        return;
    }
    if (queued) {
        m_downloads->remove(appId, slot);
        // A job that is committing refuses to stop: deleting files under it would leave a
        // half-written install behind a record that says otherwise.
        if (m_downloads->contains(appId, slot)) {
            m_hooks.tell(finishing);
            return;
        }
    }
    // No manifest at this point means the folder is missing or empty, so there are no files to
    // delete.
    if (manifest) {
        QString reason;
        // Stops before forgetInstall(), so that a failed deletion does not drop the record while
        // files remain.
        if (!ql::removeManifestFiles(*manifest, installDir, &reason)) {
            m_hooks.tell(reason);
            return;
        }
    }
    // Succeeds on an empty folder alone; files the user added keep it.
    QDir().rmdir(installDir);
    ql::forgetInstall(library, appId, slot);
    // setDefault() stores the line as its caller spelled it, so the stored name may equal either
    // the line given here or the slot.
    if (m_settings->engineDefaultLine == line || m_settings->engineDefaultLine == slot) {
        m_settings->engineDefaultLine.clear();
        m_hooks.save();
        // Brought up to date before the signal, so that the rebuild() below does not announce the
        // same change a second time.
        m_shownDefault = defaultLine();
        emit settingsChanged();
    }
    rebuild();
}

// Only the active job can be committing; an entry still waiting in the queue gives false. A
// finished job counts as well for as long as the manager holds it as the active one.
bool EngineLibrary::isCommitting(qint64 appId, const QString &slot) const
{
    const ql::InstallJob *job = m_downloads ? m_downloads->activeJob() : nullptr;
    return job && m_downloads->activeAppId() == appId && m_downloads->activeSlot() == slot
        && (job->state() == ql::InstallJob::Committing || job->state() == ql::InstallJob::Finished);
}

void EngineLibrary::openFolder(const QString &line)
{
    QString folder;
    if (const auto record = recordFor(line))
        folder = record->installDir;
    else if (const auto copy = externalCopyFor(line))
        folder = copy->installDir;
    if (!folder.isEmpty() && m_env.desktop)
        m_env.desktop->openFolder(utf8(QDir::toNativeSeparators(folder)));
}

// A line whose record is not installed is refused even if a separate copy exists, in keeping with
// defaultLine(), which would not honour that choice.
void EngineLibrary::setDefault(const QString &line)
{
    bool qualifies = false;
    if (const auto record = recordFor(line))
        qualifies = record->installed;
    else
        qualifies = externalCopyFor(line).has_value();
    if (!qualifies)
        return;
    m_settings->engineDefaultLine = line;
    m_hooks.save();
    m_shownDefault = defaultLine();
    emit settingsChanged();
    rebuild();
}

void EngineLibrary::setChannel(const QString &channelName)
{
    // Anything other than "beta" becomes "stable", so no third value reaches the settings from
    // here.
    const QString value
        = channelName == QLatin1String("beta") ? QStringLiteral("beta") : QStringLiteral("stable");
    if (value == m_settings->engineChannel)
        return;
    m_settings->engineChannel = value;
    m_hooks.save();
    emit settingsChanged();
    // Needs no new request: the stored server lines carry their channels, and the preview and
    // recommended flags are worked out from them again.
    rebuild();
}

void EngineLibrary::setAutoUpdate(bool on)
{
    if (on == m_settings->engineAutoUpdate)
        return;
    m_settings->engineAutoUpdate = on;
    m_hooks.save();
    emit settingsChanged();
    // Acts at once on updates already known instead of waiting for the next catalogue reply.
    if (on)
        autoUpdateLines();
}

void EngineLibrary::autoUpdateLines()
{
    if (!m_settings->engineAutoUpdate)
        return;
    // Each update enqueues, which rebuilds `m_lines` inside the call: walk a copy.
    const QVariantList rows = m_lines;
    for (const QVariant &value : rows) {
        const QVariantMap row = value.toMap();
        // Without the queued test each catalogue reply would queue the line again and, while its
        // editor runs, repeat the message from update().
        if (row.value(QStringLiteral("updateAvailable")).toBool()
            && !row.value(QStringLiteral("queued")).toBool())
            update(row.value(QStringLiteral("line")).toString());
    }
}

// The first line installed becomes the default. A stored choice is left alone, even one that is
// not usable at the moment.
void EngineLibrary::onLineInstalled(const QString &line)
{
    if (m_settings->engineDefaultLine.isEmpty()) {
        m_settings->engineDefaultLine = line;
        m_hooks.save();
        m_shownDefault = defaultLine();
        emit settingsChanged();
    }
    rebuild();
}

// The reason for a failure goes to the log only; on false the callers show the user a message of
// their own.
bool EngineLibrary::startDetached(const QString &program, const QStringList &arguments,
                                  const QString &folder)
{
    std::vector<std::string> args;
    for (const QString &argument : arguments)
        args.push_back(utf8(argument));
    std::string reason;
    if (!ql::platform::startDetached(utf8(QDir::toNativeSeparators(program)), args,
                                     utf8(QDir::toNativeSeparators(folder)), &reason)) {
        qCWarning(lcEngine, "editor start failed: %s", reason.c_str());
        return false;
    }
    return true;
}

// An extra poll besides the timer's, so that the running state and the slot's block need not wait
// for the next tick.
void EngineLibrary::pollSoon()
{
    QTimer::singleShot(m_env.pollAfterStart, this, &EngineLibrary::poll);
}

void EngineLibrary::launch(const QString &line, const QString &project)
{
    // With nothing installed the default is empty too; both lookups then find nothing and the last
    // message is shown.
    const QString target = line.isEmpty() ? defaultLine() : line;
    if (const auto record = recordFor(target)) {
        if (!record->installed) {
            m_hooks.tell(tr("Install QuorEngine first."));
            return;
        }
        QString reason;
        const std::optional<ql::Manifest> manifest = ql::loadSavedManifest(
            record->libraryRoot, record->appId, m_config.trustKeys, &reason, record->slot);
        if (!manifest || manifest->launch.isEmpty()) {
            // The loader's own reason is preferred. A manifest that loads but names no program
            // gets the general message.
            m_hooks.tell(
                !manifest && !reason.isEmpty()
                    ? reason
                    : tr("This QuorEngine install is damaged. Select Verify to restore it."));
            return;
        }
        const ql::LaunchEntry &entry = manifest->launch.first();
        const QString program = QDir(record->installDir).filePath(entry.exe);
        // splitCommand() keeps a double-quoted part together as one argument. The project is
        // appended after the split, so a path with spaces such as "C:\My Games\a" stays whole
        // without quotes.
        QStringList arguments = QProcess::splitCommand(entry.args);
        if (!project.isEmpty())
            arguments.append(QStringLiteral("--project=%1").arg(QDir::toNativeSeparators(project)));
        if (startDetached(program, arguments, record->installDir))
            pollSoon();
        else
            m_hooks.tell(tr("QuorEngine %1 could not start.").arg(target));
        return;
    }
    if (const auto copy = externalCopyFor(target)) {
        launchExternal(*copy, project);
        return;
    }
    m_hooks.tell(tr("Install QuorEngine first."));
}

// A copy has no manifest, so the executable found by the scan is started, with the project as its
// sole possible argument.
void EngineLibrary::launchExternal(const StandaloneEngine &copy, const QString &project)
{
    QStringList arguments;
    if (!project.isEmpty())
        arguments.append(QStringLiteral("--project=%1").arg(QDir::toNativeSeparators(project)));
    if (startDetached(copy.exePath, arguments, copy.installDir))
        pollSoon();
    else
        m_hooks.tell(tr("QuorEngine %1 could not start.").arg(copy.version));
}

// Deletes nothing itself: the copy's uninstaller runs as a separate process, and the row goes once
// a later poll no longer finds the entry.
void EngineLibrary::uninstallExternal(const QString &line)
{
    const auto copy = externalCopyFor(line);
    if (!copy)
        return;
    if (isExeLocked(copy->exePath)) {
        m_hooks.tell(tr("Close QuorEngine %1 before uninstalling it.").arg(line));
        return;
    }
    QStringList parts = QProcess::splitCommand(copy->uninstallCommand);
    // An empty command splits into no parts, and takeFirst() must not be called on an empty list.
    const QString program = parts.isEmpty() ? QString() : parts.takeFirst();
    const QFileInfo programFile(program);
    // Only an uninstaller lying directly in the copy's folder: the entry is outside input, and
    // anything else it names is no uninstaller of this copy.
    const bool accepted = !program.isEmpty() && programFile.isFile()
        && QDir::toNativeSeparators(QDir::cleanPath(programFile.absolutePath()))
                .compare(copy->installDir, Qt::CaseInsensitive)
            == 0;
    // A command that was not accepted and one that failed to start both end in the message below.
    if (accepted && startDetached(programFile.absoluteFilePath(), parts, copy->installDir))
        return;
    m_hooks.tell(tr("Uninstall QuorEngine %1 from Windows Settings > Apps.").arg(copy->version));
}

bool EngineLibrary::rescanExternal()
{
    QList<StandaloneEngine> copies = m_env.registry
        ? findStandaloneEngines(*m_env.registry, m_registryRoots)
        : QList<StandaloneEngine>();
    // Lists of different size count as changed and skip the loop, so the index stays within both.
    // Comparing by position works because the scan returns a fixed order. Version and folder are
    // enough, as the line and the executable path derive from them.
    bool changed = copies.size() != m_externalCopies.size();
    for (qsizetype i = 0; !changed && i < copies.size(); ++i) {
        changed = copies[i].version != m_externalCopies[i].version
            || copies[i].installDir != m_externalCopies[i].installDir;
    }
    m_externalCopies = std::move(copies);
    return changed;
}

// Takes a locked executable as the sign of a running editor, rescans the registry copies and
// rebuilds the rows if either result changed.
void EngineLibrary::poll()
{
    QSet<QString> running;
    QSet<QString> blocked;
    const QList<ql::InstallRecord> records = engineRecords();
    for (const ql::InstallRecord &record : records) {
        if (record.installed && isExeLocked(exeIn(record.installDir))) {
            running.insert(record.slot);
            // Copies are left out of the blocked set, since the download manager does not update
            // them.
            blocked.insert(ql::slotKey(record.appId, record.slot));
        }
    }
    const bool copiesChanged = rescanExternal();
    for (const StandaloneEngine &copy : std::as_const(m_externalCopies)) {
        // A line with a record is judged by the record's executable alone, the same install its
        // row describes.
        const bool hasRecord = findLine(records, copy.line, [](const ql::InstallRecord &r) {
                                   return r.slot;
                               }).has_value();
        if (!hasRecord && isExeLocked(copy.exePath))
            running.insert(copy.line);
    }
    if (running == m_runningLines && !copiesChanged)
        return;
    m_runningLines = running;
    // Set before rebuild() emits, so that an update queued by a receiver already meets the block.
    if (auto *registry = ql::BlockedSlots::of(m_downloads))
        registry->setPart(QString::fromLatin1(blockOwner), blocked);
    rebuild();
}
