/*
 * Keeps a list of project files in step with the disk, the settings and the engine lines, and acts
 * on its entries. Data takes one path: refresh() starts a scan on the pool, scanFinished() stores
 * the records, rebuildProjects() turns them into maps, and project(), open() and upgrade() answer
 * from those maps, not from the disk. Edits to the folder or file lists are saved first and then
 * refreshed, so a scan already running is seen to be out of date. An upgrade runs beside the
 * scans: a backup on the pool, then the version change and the launch back on the GUI thread.
 */
#include "engine/projectlibrary.h"

#include "core/poolrun.h"
#include "core/settings.h"
#include "engine/enginelibrary.h"
#include "engine/fileassociation.h"
#include "platform/desktop.h"
#include "platform/registry.h"
#include "platform/shell.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUrl>

namespace {

std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

// Gives one spelling for a path from a picker, the shell or a setting: "/" separators, absolute,
// with "." and ".." folded. A relative path is resolved against the current directory; links are
// not resolved, and the path need not exist.
QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(path)).absoluteFilePath());
}

// The state of one engine line, read out of the engine's maps once per rebuild so that each row
// needs only a hash lookup.
struct LineState
{
    bool installed = false;
    bool available = false;
    QString installedVersion;
};

} // namespace

ProjectLibrary::ProjectLibrary(EngineLibrary *engine, Settings *settings, LibraryHooks hooks,
                               QObject *parent, Environment environment)
    : QObject(parent)
    , m_engine(engine)
    , m_settings(settings)
    , m_hooks(std::move(hooks))
    , m_env(std::move(environment))
    , m_cancel(std::make_shared<std::atomic_bool>(false))
{
    // An empty key is replaced here, before any use, so associated() and applyAssociation() always
    // work on the same root.
    if (m_env.classesRoot.isEmpty())
        m_env.classesRoot = classesRootKey();
    m_workspace = QDir::cleanPath(m_env.documentsFolder + QStringLiteral("/QuorEngine"));
    // A change of the lines needs no new scan: the records stay as they are and only the rows made
    // from them can differ.
    if (m_engine)
        connect(m_engine, &EngineLibrary::linesChanged, this, &ProjectLibrary::rebuildProjects);
    refresh();
}

ProjectLibrary::~ProjectLibrary()
{
    // The flag is shared with the pool task, which holds its own reference, so the task can still
    // read it after this object is gone.
    m_cancel->store(true);
}

QStringList ProjectLibrary::projectFolders() const
{
    // The two workspace folders must stay first: folders() tells them from the added ones by index
    // alone. The order also counts in scanFinished(), which compares whole lists.
    QStringList folders { m_workspace + QStringLiteral("/MyProjects"),
                          m_workspace + QStringLiteral("/projects") };
    folders.append(m_settings->engineProjectFolders);
    return folders;
}

QVariantList ProjectLibrary::folders() const
{
    QVariantList result;
    const QStringList paths = projectFolders();
    for (qsizetype i = 0; i < paths.size(); ++i) {
        // Indexes 0 and 1 are the workspace folders, which are not in the settings, so
        // removeFolder() could not take them out; from index 2 on come the added folders.
        result.append(QVariantMap { { QStringLiteral("path"), QDir::toNativeSeparators(paths[i]) },
                                    { QStringLiteral("removable"), i >= 2 } });
    }
    return result;
}

void ProjectLibrary::refresh()
{
    // One flag holds any number of requests: five calls during a scan lead to one more scan, not
    // five.
    if (m_scanning) {
        m_rescan = true;
        return;
    }
    startScan();
}

void ProjectLibrary::startScan()
{
    // Reading 2000 project files takes longer than a frame: the scan runs on the pool with
    // copies of its inputs, and only its result comes back to this thread.
    m_scanning = true;
    // The scan starting now reads the current state, so it answers every request made up to this
    // point.
    m_rescan = false;
    // Numbers scans from 1. openFile() relies on the next scan to start having the number
    // m_scanSerial + 1.
    const quint64 serial = ++m_scanSerial;
    QStringList folders = projectFolders();
    QStringList files = m_settings->engineProjectFiles;
    // The folder and file lists are captured twice: the worker scans its copies, and the same
    // lists come back to scanFinished() to be compared with what is set by then.
    ql::runOnPool(
        this, [folders, files] { return scanProjects(folders, files); },
        [this, serial, folders, files](const QList<ProjectInfo> &records) {
            scanFinished(records, folders, files, serial);
        });
}

void ProjectLibrary::scanFinished(const QList<ProjectInfo> &records, const QStringList &folders,
                                  const QStringList &files, quint64 serial)
{
    // Cleared before anything else, because startScan() may be called again below and sets it
    // anew.
    m_scanning = false;
    // The stale result is dropped whole: neither the rows nor the pending opens see it, so a file
    // handed in meanwhile waits for the scan that includes it.
    if (folders != projectFolders() || files != m_settings->engineProjectFiles) {
        // The folders or files to look in changed while this scan ran: its result is already old.
        startScan();
        return;
    }
    // A refresh that only asked for the same scan again does not throw this one away: the
    // projects view asks every few seconds, and a slow folder would otherwise never show.
    m_records = records;
    // Must come before the opens below, since open() looks the path up in the rows made here.
    rebuildProjects();
    QSet<QString> listed;
    for (const ProjectInfo &record : std::as_const(m_records))
        listed.insert(pathKey(record.path));
    // A file handed in opens with the first scan that lists it, or that began after it came.
    QStringList opens;
    // The index moves on only when nothing was removed, as removal shifts the next entry into
    // place i.
    for (qsizetype i = 0; i < m_pendingOpens.size();) {
        const PendingOpen &pending = m_pendingOpens.at(i);
        // Example: a file arrives while scan 4 runs, so firstScan is 5. If scan 4 already lists
        // it, it opens now; if not, it waits for scan 5 and is then opened whether listed or not,
        // so that open() can report a file that is no project.
        if (serial >= pending.firstScan || listed.contains(pathKey(pending.path))) {
            opens.append(pending.path);
            m_pendingOpens.removeAt(i);
        } else {
            ++i;
        }
    }
    if (m_rescan)
        startScan();
    // Signals and launches come last, from a local list: the queue is already settled, so a slot
    // that calls openFile() or refresh() from here does not disturb the loop above.
    for (const QString &path : std::as_const(opens)) {
        emit showRequested();
        open(path);
    }
}

bool ProjectLibrary::foundByScan(const QString &path) const
{
    // The scan's own rules decide, hidden entries included, so that a file is listed once:
    // either by the scan or as a single file.
    const QFileInfo file(cleanAbsolute(path));
    // A hidden file skips the folder rules and can only match as a single file below.
    if (!isHiddenEntry(file)) {
        const QString parent = file.absolutePath();
        const QString parentKey = pathKey(parent);
        const QString grandKey = pathKey(QFileInfo(parent).absolutePath());
        const QString parentName = QFileInfo(parent).fileName();
        for (const QString &root : projectFolders()) {
            const QString rootKey = pathKey(root);
            // The scan looks at two depths. With the root D:/P, D:/P/a.quorproj matches here by
            // its parent; D:/P/Game/a.quorproj matches below by its grandparent, if Game is among
            // the searched subfolders; D:/P/x/y/a.quorproj matches neither and has to be listed as
            // a single file.
            if (parentKey == rootKey)
                return true;
            if (grandKey != rootKey)
                continue;
            const QStringList subfolders = searchedSubfolders(root);
            for (const QString &subfolder : subfolders) {
                if (subfolder.compare(parentName, Qt::CaseInsensitive) == 0)
                    return true;
            }
        }
    }
    const QString key = pathKey(path);
    for (const QString &single : std::as_const(m_settings->engineProjectFiles)) {
        if (pathKey(single) == key)
            return true;
    }
    return false;
}

// Makes the maps for the view from m_records, the engine's lines and the settings. Rows are reused
// where neither their record nor the shared context changed, and projectsChanged is emitted only
// for a real difference, so repeated refreshes leave the view alone.
void ProjectLibrary::rebuildProjects()
{
    QHash<QString, LineState> lineTable;
    QStringList installedLines;
    QString defaultName;
    if (m_engine) {
        const QVariantList lines = m_engine->lines();
        for (const QVariant &value : lines) {
            const QVariantMap row = value.toMap();
            const QString line = row.value(QStringLiteral("line")).toString();
            LineState state;
            state.installed = row.value(QStringLiteral("installed")).toBool();
            state.available = row.value(QStringLiteral("available")).toBool();
            state.installedVersion = row.value(QStringLiteral("installedVersion")).toString();
            // Keyed without leading zeros: a copy's "01.4" opens a project of "1.4".
            lineTable.insert(normalizedLine(line), state);
            // Kept in the engine's own spelling, not normalized: these strings become "upgradeTo",
            // and upgrade() compares the chosen one with the engine's "line" text.
            if (state.installed)
                installedLines.append(line);
        }
        defaultName = m_engine->defaultLine();
    }
    QSet<QString> singleFiles;
    for (const QString &file : std::as_const(m_settings->engineProjectFiles))
        singleFiles.insert(pathKey(file));

    // What every row depends on besides its own record; when it changes, every row is made anew.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList context;
    for (auto it = lineTable.cbegin(); it != lineTable.cend(); ++it) {
        context.append(it.key() + QLatin1Char(' ') + QLatin1Char(it->installed ? 'i' : '-')
                       + QLatin1Char(it->available ? 'a' : '-'));
    }
    // A hash gives its entries in no fixed order; without sorting, the same lines could look like
    // a new context and empty the cache for nothing.
    context.sort();
    context.append(installedLines.join(QLatin1Char(' ')));
    context.append(defaultName);
    QStringList singles(singleFiles.cbegin(), singleFiles.cend());
    singles.sort();
    context.append(singles.join(QLatin1Char('\n')));
    // The modified text is worded relative to now, so a row kept from yesterday could read wrongly
    // today; a new date drops them all.
    context.append(now.toLocalTime().date().toString(Qt::ISODate));
    if (context != m_rowContext) {
        m_rowCache.clear();
        m_rowContext = context;
    }
    // Derives one row. The status steers open(): "ready" launches "openLine", "invalid" gives a
    // message, and "install" or "missing" asks the user to choose.
    const auto makeRow = [&](const ProjectInfo &record) -> QVariant {
        QString status;
        QString openLine;
        QStringList upgradeTo;
        if (!record.valid) {
            status = QStringLiteral("invalid");
        } else if (record.line.isEmpty()) {
            // A project that names no line opens with the default one, and is "missing" only when
            // there is no default. It gets no upgrade offers, having no line to compare with.
            status = defaultName.isEmpty() ? QStringLiteral("missing") : QStringLiteral("ready");
            openLine = defaultName;
        } else {
            const auto found = lineTable.constFind(record.line);
            if (found != lineTable.constEnd() && found->installed) {
                status = QStringLiteral("ready");
                openLine = record.line;
            } else if (found != lineTable.constEnd() && found->available) {
                status = QStringLiteral("install");
            } else {
                status = QStringLiteral("missing");
            }
            // Offers are independent of the status: a project of 1.4 with only 1.5 installed is
            // "install" or "missing", yet still offers 1.5.
            for (const QString &line : std::as_const(installedLines)) {
                if (lineNewer(line, record.line))
                    upgradeTo.append(line);
            }
        }
        QString thumbnail;
        if (!record.thumbnail.isEmpty()) {
            // The modification time in the query gives the picture a new URL when the project
            // changes, so an image cached under the old URL is not shown again.
            thumbnail = QUrl::fromLocalFile(record.thumbnail).toString()
                + QStringLiteral("?v=%1").arg(record.modified.toSecsSinceEpoch());
        }
        return QVariantMap {
            { QStringLiteral("path"), QDir::toNativeSeparators(record.path) },
            { QStringLiteral("dir"), QDir::toNativeSeparators(record.dir) },
            { QStringLiteral("name"), record.name },
            { QStringLiteral("engineVersion"), record.engineVersion },
            { QStringLiteral("line"), record.line },
            { QStringLiteral("thumbnail"), thumbnail },
            { QStringLiteral("modified"), modifiedText(record.modified, now) },
            { QStringLiteral("valid"), record.valid },
            { QStringLiteral("removable"),
              !singleFiles.isEmpty() && singleFiles.contains(pathKey(record.path)) },
            { QStringLiteral("status"), status },
            { QStringLiteral("openLine"), status == QLatin1String("ready") ? openLine : QString() },
            { QStringLiteral("upgradeTo"), upgradeTo },
        };
    };

    QVariantList maps;
    maps.reserve(m_records.size());
    QStringList paths;
    paths.reserve(m_records.size());
    QHash<QString, CachedRow> cache;
    cache.reserve(m_records.size());
    bool everyRowKept = true;
    for (const ProjectInfo &record : std::as_const(m_records)) {
        const auto cached = m_rowCache.constFind(record.path);
        QVariant row;
        // The path alone is not enough: the whole record must be equal, so a changed project gets
        // a new row even under the same path.
        if (cached != m_rowCache.cend() && cached->record == record) {
            row = cached->row;
        } else {
            row = makeRow(record);
            everyRowKept = false;
        }
        maps.append(row);
        paths.append(record.path);
        // The cache is built afresh from this pass, which lets the rows of vanished projects drop
        // out.
        cache.insert(record.path, { record, row });
    }
    m_rowCache = std::move(cache);
    // The same rows in the same order are the list already shown.
    const bool rowsChanged = !everyRowKept || paths != m_rowPaths;
    m_rowPaths = paths;
    // The folder chips bind to the same signal: a changed folder list is announced even when no
    // project row changed.
    const QStringList folderList = projectFolders();
    const bool foldersChanged = folderList != m_lastFolders;
    m_lastFolders = folderList;
    // The costly comparison of all maps runs only when some row was remade or moved; a remade row
    // may still turn out the same, and then nothing is emitted.
    if ((rowsChanged && maps != m_projects) || foldersChanged) {
        m_projects = maps;
        emit projectsChanged();
    }
    // Done on every rebuild because the association depends on whether an engine is present, which
    // can change along with the lines; it returns at once when nothing changed.
    applyAssociation();
}

QVariantMap ProjectLibrary::project(const QString &path) const
{
    const QString key = pathKey(path);
    for (const QVariant &value : m_projects) {
        const QVariantMap map = value.toMap();
        // Compared by key, so the caller may pass either separator style although the maps hold
        // native paths.
        if (pathKey(map.value(QStringLiteral("path")).toString()) == key)
            return map;
    }
    return QVariantMap();
}

void ProjectLibrary::open(const QString &path)
{
    const QVariantMap map = project(path);
    if (map.isEmpty()) {
        m_hooks.tell(tr("%1 is not a QuorEngine project.").arg(QDir::toNativeSeparators(path)));
        return;
    }
    const QString status = map.value(QStringLiteral("status")).toString();
    const QString mapPath = map.value(QStringLiteral("path")).toString();
    if (status == QLatin1String("invalid")) {
        m_hooks.tell(tr("%1 could not be read as a QuorEngine project.").arg(mapPath));
        return;
    }
    if (status == QLatin1String("ready")) {
        if (m_engine)
            m_engine->launch(map.value(QStringLiteral("openLine")).toString(), mapPath);
        return;
    }
    // What is left is "install" or "missing": no line can open the project yet, so the view has to
    // ask.
    emit choiceNeeded(mapPath);
}

void ProjectLibrary::openFile(const QString &path)
{
    const QFileInfo file(QDir::fromNativeSeparators(path));
    if (!file.isFile()
        || file.suffix().compare(QLatin1String("quorproj"), Qt::CaseInsensitive) != 0) {
        emit showRequested();
        m_hooks.tell(tr("%1 is not a QuorEngine project.").arg(QDir::toNativeSeparators(path)));
        return;
    }
    // Saved as a single file only when no scan would list it, so a project inside a searched
    // folder does not become a removable entry.
    if (!foundByScan(path)) {
        m_settings->engineProjectFiles.append(cleanAbsolute(path));
        m_hooks.save();
    }
    // Queued before refresh() with the number of the next scan. Idle, refresh() starts that scan
    // now; during a scan, it follows the current one.
    m_pendingOpens.append({ path, m_scanSerial + 1 });
    refresh();
}

void ProjectLibrary::addFolder()
{
    const QString folder = m_env.pickFolder
        ? m_env.pickFolder(tr("Add a folder of QuorEngine projects"), m_workspace)
        : QString();
    // An empty path means that there is no picker or that it was closed; both leave the settings
    // untouched.
    if (!folder.isEmpty())
        addFolderPath(folder);
}

void ProjectLibrary::addFolderPath(const QString &folder)
{
    const QString path = cleanAbsolute(folder);
    if (!QFileInfo(path).isDir())
        return;
    const QString key = pathKey(path);
    const QStringList known = projectFolders();
    for (const QString &existing : known) {
        // A folder already known, the workspace ones included, is not added twice; the call then
        // only looks again for new projects.
        if (pathKey(existing) == key) {
            refresh();
            return;
        }
    }
    m_settings->engineProjectFolders.append(path);
    m_hooks.save();
    refresh();
}

void ProjectLibrary::removeFolder(const QString &folder)
{
    const QString key = pathKey(folder);
    // Every entry naming the same folder goes, however it is spelled. With no match nothing is
    // saved and no scan starts.
    const qsizetype removed = m_settings->engineProjectFolders.removeIf(
        [&key](const QString &entry) { return pathKey(entry) == key; });
    if (removed == 0)
        return;
    m_hooks.save();
    refresh();
}

void ProjectLibrary::addProject()
{
    const QString file = m_env.pickFile
        ? m_env.pickFile(tr("Add a QuorEngine project"), m_workspace,
                         tr("QuorEngine projects (*.quorproj)"))
        : QString();
    // A picked file takes the same way as one handed in from outside, so it is also opened once
    // listed.
    if (!file.isEmpty())
        openFile(file);
}

void ProjectLibrary::forget(const QString &path)
{
    const QString key = pathKey(path);
    // Only the entry in the settings goes; the project file stays on disk.
    const qsizetype removed = m_settings->engineProjectFiles.removeIf(
        [&key](const QString &entry) { return pathKey(entry) == key; });
    if (removed == 0)
        return;
    m_hooks.save();
    refresh();
}

void ProjectLibrary::showInFolder(const QString &path)
{
    if (m_env.desktop)
        m_env.desktop->showInFolder(utf8(QDir::toNativeSeparators(path)));
}

void ProjectLibrary::newProject()
{
    // An empty line and an empty path: no project is named for the engine to open.
    if (m_engine)
        m_engine->launch(QString(), QString());
}

void ProjectLibrary::openBackups()
{
    const QString backups = m_workspace + QStringLiteral("/Backups");
    // The folder may not exist before the first backup, so it is made before it is shown.
    QDir().mkpath(backups);
    if (m_env.desktop)
        m_env.desktop->openFolder(utf8(QDir::toNativeSeparators(backups)));
}

// Checks the request against the current row, then backs the project up on the pool;
// upgradeFinished() changes the project file only after that. One upgrade runs at a time, and a
// call during one is ignored.
void ProjectLibrary::upgrade(const QString &path, const QString &line)
{
    if (m_busy)
        return;
    const QVariantMap map = project(path);
    // The row may have changed since the view offered the line, so the offer is checked again: the
    // line must still be installed and newer than the project's.
    if (map.isEmpty() || !map.value(QStringLiteral("upgradeTo")).toStringList().contains(line)) {
        m_hooks.tell(tr("This project cannot be upgraded to QuorEngine %1.").arg(line));
        return;
    }
    QString offered;
    if (m_engine) {
        const QVariantList lines = m_engine->lines();
        for (const QVariant &value : lines) {
            const QVariantMap row = value.toMap();
            if (row.value(QStringLiteral("line")).toString() == line)
                offered = row.value(QStringLiteral("installedVersion")).toString();
        }
    }
    // The version label is not part of what the service signs: only a plain version goes into
    // the user's project file.
    const QString version = projectVersionFor(line, offered);
    const QString name = map.value(QStringLiteral("name")).toString();
    const QString projectPath = map.value(QStringLiteral("path")).toString();
    const QString dir = map.value(QStringLiteral("dir")).toString();
    const QString oldLine = map.value(QStringLiteral("line")).toString();
    const QString backups = m_workspace + QStringLiteral("/Backups");

    // Set before the signal, since busy and busyText share busyChanged and are read together.
    m_busyText = tr("Backing up %1").arg(name);
    m_busy = true;
    emit busyChanged();

    // The task gets the shared flag and copies of the strings rather than this object, which may
    // be destroyed while the backup runs.
    const std::shared_ptr<std::atomic_bool> cancel = m_cancel;
    ql::runOnPool(
        this,
        [cancel, dir, backups, oldLine] {
            BackupResult result;
            result.folder = backupProject(
                dir, backups, oldLine, &result.error, [cancel] { return cancel->load(); },
                QDateTime(), &result.notCopied);
            return result;
        },
        [this, name, projectPath, version, line, oldLine](const BackupResult &result) {
            upgradeFinished(name, projectPath, version, line, oldLine, result);
        });
}

void ProjectLibrary::upgradeFinished(const QString &name, const QString &path,
                                     const QString &version, const QString &newLine,
                                     const QString &oldLine, const BackupResult &result)
{
    m_busy = false;
    m_busyText.clear();
    emit busyChanged();
    // An empty folder means no backup was made, and without one the project file is not touched.
    if (result.folder.isEmpty()) {
        m_hooks.tell(tr("%1 was not upgraded: %2").arg(name, result.error));
        return;
    }
    const QString backup = QDir::toNativeSeparators(result.folder);
    QString error;
    // From here on the backup exists, so even a failure names its place.
    if (!setProjectEngineVersion(QDir::fromNativeSeparators(path), version, &error)) {
        m_hooks.tell(tr("%1 was not upgraded: %2 The backup is in %3.").arg(name, error, backup));
        return;
    }
    // The rows still show the old line until this scan ends, which is why the launch below passes
    // the new line itself instead of going through open().
    refresh();
    QString text = tr("%1 now opens with QuorEngine %2. Its %3 version is backed up in %4.")
                       .arg(name, newLine, oldLine, backup);
    if (!result.notCopied.isEmpty()) {
        // What a backup could not hold is said where the user learns of the backup.
        constexpr qsizetype named = 5;
        // With 7 entries left out, 5 are named and "and 2 more" follows; with exactly 5 all are
        // named and nothing is added.
        QStringList shown = result.notCopied.mid(0, named);
        if (result.notCopied.size() > named)
            shown.append(tr("and %n more", nullptr, int(result.notCopied.size() - named)));
        text += u' ' + tr("Left out of the backup: %1.").arg(shown.join(QStringLiteral("; ")));
    }
    m_hooks.tell(text);
    if (m_engine)
        m_engine->launch(newLine, path);
}

bool ProjectLibrary::fileAssociation() const
{
    return m_settings->engineFileAssociation;
}

bool ProjectLibrary::associated() const
{
    return m_env.registry
        && associatedProgId(*m_env.registry, m_env.classesRoot)
        == QLatin1String("QuorLaunch.QuorEngineProject");
}

void ProjectLibrary::setFileAssociation(bool on)
{
    if (on == m_settings->engineFileAssociation)
        return;
    m_settings->engineFileAssociation = on;
    m_hooks.save();
    // -1 equals neither 0 nor 1, so the next call acts even if the wished state comes out as
    // before.
    m_appliedAssociation = -1;
    applyAssociation();
}

void ProjectLibrary::applyAssociation()
{
    // The setting alone is not enough: an engine must be recorded and both the registry and the
    // shell be present. When the last engine goes, wished turns false and the association is taken
    // back.
    const bool wished = m_settings->engineFileAssociation && m_engine
        && !m_engine->engineRecords().isEmpty() && m_env.registry && m_env.shell;
    if (int(wished) == m_appliedAssociation)
        return;
    // Noted before the attempt, so a failed registration is reported once and not again at every
    // rebuild; turning the setting off and on tries anew.
    m_appliedAssociation = int(wished);
    if (wished) {
        QString error;
        if (!registerFileAssociation(*m_env.registry, *m_env.shell, m_env.classesRoot,
                                     m_env.programPath, &error))
            m_hooks.tell(error);
    } else if (m_env.registry && m_env.shell) {
        unregisterFileAssociation(*m_env.registry, *m_env.shell, m_env.classesRoot);
    }
    emit associationChanged();
}
