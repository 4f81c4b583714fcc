/*
 * Reads, lists, backs up and edits engine project files, which hold a JSON object. Scanning turns
 * the files it accepts into ProjectInfo records and uses lower-cased path keys to drop duplicates.
 * A backup walks the project folder recursively with one BackupWalk that holds the target, the
 * exclusions and the caller's error and skip lists; when the walk fails, the new folder is
 * deleted. Changing the recorded version first tries an edit of the raw bytes, checks it by
 * parsing the result, and falls back to writing the whole document anew.
 */
#include "engine/projectfiles.h"

#include "core/savefile.h"
#include "delivery/ownfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

constexpr int maxNameLength = 128;
constexpr int maxVersionLength = 32;
constexpr int maxSubfoldersPerRoot = 2000;

QString tr(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// [0-9], not \d: \d also takes the digits of other scripts, which no version uses.
const QRegularExpression &linePattern()
{
    // The last group demands a dot or the very end after the second number, so "1.12345" and
    // "1.4-beta" do not match at all. \z is used since $ would also accept a trailing newline.
    // Four digits at most keep toInt() in engineLineOf() from overflowing.
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]{1,4})\\.([0-9]{1,4})(\\.|\\z)"));
    return pattern;
}

// The first `length` characters, never ending in half of a surrogate pair.
QString cut(const QString &text, int length)
{
    if (text.size() <= length)
        return text;
    QString result = text.left(length);
    if (result.back().isHighSurrogate())
        result.chop(1);
    return result;
}

QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(path)).absoluteFilePath());
}

// Adds the project files lying directly in `folder`. The caller shares `seen` and `found` across
// all folders, so a file reached twice keeps the place of its first discovery.
void appendProjects(const QDir &folder, QSet<QString> &seen, QList<ProjectInfo> &found)
{
    const QFileInfoList files
        = folder.entryInfoList({ QStringLiteral("*.quorproj") }, QDir::Files | QDir::Hidden,
                               QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &file : files) {
        if (isHiddenEntry(file))
            continue;
        const QString key = pathKey(file.filePath());
        if (seen.contains(key))
            continue;
        if (std::optional<ProjectInfo> info = readProjectFile(file.filePath())) {
            seen.insert(key);
            found.append(std::move(*info));
        }
    }
}

// The JSON text of a string value (quotes and escapes included).
QByteArray jsonString(const QString &text)
{
    // Wrapping the text in an array lets Qt do the escaping. For 1.4 the compact form is ["1.4"],
    // and dropping the first and last byte leaves "1.4" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Skips a JSON string starting at the quote at `i`; the index after its closing quote, or -1.
qsizetype skipString(const QByteArray &text, qsizetype i)
{
    // A backslash jumps over the byte after it, so an escaped quote does not end the string: for
    // the six bytes "a\"b" starting at index 0 the result is 6.
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return -1;
}

qsizetype skipBlanks(const QByteArray &text, qsizetype i)
{
    while (i < text.size()
           && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    return i;
}

// Where the string value of the top-level member "engineVersion" is written: [start, end) of its
// quoted text. Nothing when the member is missing, written with escapes in its name, is not a
// string, or appears twice: the plain edit would then not be sure to touch that member alone.
std::optional<std::pair<qsizetype, qsizetype>> topLevelVersionSpan(const QByteArray &text)
{
    // One pass that tracks the nesting depth and whether the next string at depth 1 is a key. It
    // relies on the caller having parsed the text as a JSON object. In {"engineVersion":"1.4"} the
    // key takes bytes 1 to 15, the colon is byte 16, and the span is [17, 22).
    std::optional<std::pair<qsizetype, qsizetype>> span;
    int depth = 0;
    bool expectKey = false;
    int hits = 0;
    for (qsizetype i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            const qsizetype end = skipString(text, i);
            if (end < 0)
                return std::nullopt;
            if (depth == 1 && expectKey) {
                expectKey = false;
                const bool ours = text.mid(i, end - i) == "\"engineVersion\"";
                qsizetype j = skipBlanks(text, end);
                if (j >= text.size() || text[j] != ':')
                    return std::nullopt;
                j = skipBlanks(text, j + 1);
                if (ours) {
                    // Counted whatever the type of the value, so a second member makes the final
                    // check fail even if only one of them is a string.
                    ++hits;
                    if (j < text.size() && text[j] == '"') {
                        const qsizetype valueEnd = skipString(text, j);
                        if (valueEnd < 0)
                            return std::nullopt;
                        span = std::make_pair(j, valueEnd);
                    } else {
                        span.reset();
                    }
                }
                // Continues at the value, not after it, so that a bracket opening a nested object
                // or array is still counted.
                i = j;
                continue;
            }
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            // Inside nested objects the flag stays false, so their own "engineVersion" members are
            // passed over; the next comma at depth 1 sets it again.
            expectKey = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
        }
        ++i;
    }
    if (hits != 1)
        return std::nullopt;
    return span;
}

// Whether `text` is the project `original` with exactly its "engineVersion" set to `version`.
bool isOriginalWithVersion(const QByteArray &text, QJsonObject original, const QString &version)
{
    // Compares parsed objects, so white space and member order do not count. `original` is a copy,
    // and inserting into it leaves the caller's object alone.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return false;
    original.insert(QStringLiteral("engineVersion"), version);
    return document.object() == original;
}

} // namespace

std::optional<ProjectInfo> readProjectFile(const QString &path)
{
    const QFileInfo file(QDir::fromNativeSeparators(path));
    if (!file.exists() || !file.isFile())
        return std::nullopt;
    ProjectInfo info;
    info.path = QDir::cleanPath(file.absoluteFilePath());
    info.dir = QDir::cleanPath(file.absolutePath());
    info.name = file.completeBaseName();
    info.modified = file.lastModified();

    QFile handle(info.path);
    // The size is tested before the file is opened, so an oversized file is never loaded. When a
    // check here fails, the record keeps its base name, an empty version and `valid` false.
    if (file.size() <= maxProjectFileSize && handle.open(QIODevice::ReadOnly)) {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(handle.readAll(), &parseError);
        if (parseError.error == QJsonParseError::NoError && document.isObject()) {
            const QJsonObject object = document.object();
            info.valid = true;
            const QString name = object.value(QLatin1String("name")).toString().trimmed();
            if (!name.isEmpty())
                info.name = cut(name, maxNameLength);
            info.engineVersion
                = cut(object.value(QLatin1String("engineVersion")).toString().trimmed(),
                      maxVersionLength);
            info.line = engineLineOf(info.engineVersion);
        }
    }

    const QFileInfo thumbnail(info.dir + QStringLiteral("/Thumbnail.png"));
    if (thumbnail.isFile()) {
        info.thumbnail = thumbnail.absoluteFilePath();
        // A picture the editor just wrote means the project was just saved.
        if (thumbnail.lastModified() > info.modified)
            info.modified = thumbnail.lastModified();
    }
    return info;
}

QString engineLineOf(const QString &version)
{
    const QRegularExpressionMatch match = linePattern().match(version);
    if (!match.hasMatch())
        return QString();
    // Going through int drops leading zeros but treats each part as a whole number: "03.10.5"
    // becomes "3.10", not "3.1".
    return QString::number(match.captured(1).toInt()) + u'.'
        + QString::number(match.captured(2).toInt());
}

QString normalizedLine(const QString &lineOrVersion)
{
    const QString line = engineLineOf(lineOrVersion);
    return line.isEmpty() ? lineOrVersion : line;
}

bool sameLine(const QString &a, const QString &b)
{
    // Later numbers play no part, so "1.4.2" and "1.4.9" are the same line; two texts that are no
    // lines agree only when they are identical.
    return a == b || normalizedLine(a) == normalizedLine(b);
}

QString pathKey(const QString &path)
{
    // Links are not resolved, so a link and its target have different keys.
    return cleanAbsolute(path).toLower();
}

bool isHiddenEntry(const QFileInfo &entry)
{
    return entry.isHidden();
}

QStringList searchedSubfolders(const QString &root)
{
    const QFileInfoList subfolders
        = QDir(cleanAbsolute(root))
              .entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                             QDir::Name | QDir::IgnoreCase);
    QStringList searched;
    qsizetype counted = 0;
    for (const QFileInfo &subfolder : subfolders) {
        if (isHiddenEntry(subfolder))
            continue;
        // Counted before the test for "Backups", so that folder uses up a place: if it is among
        // the first 2000, at most 1999 names are returned.
        if (++counted > maxSubfoldersPerRoot)
            break;
        if (subfolder.fileName().compare(QLatin1String("Backups"), Qt::CaseInsensitive) != 0)
            searched.append(subfolder.fileName());
    }
    return searched;
}

QList<ProjectInfo> scanProjects(const QStringList &roots, const QStringList &files)
{
    QSet<QString> seen;
    QList<ProjectInfo> found;
    for (const QString &rootPath : roots) {
        const QDir root(cleanAbsolute(rootPath));
        if (!root.exists())
            continue;
        appendProjects(root, seen, found);
        const QStringList subfolders = searchedSubfolders(root.path());
        for (const QString &subfolder : subfolders)
            appendProjects(QDir(root.filePath(subfolder)), seen, found);
    }
    for (const QString &file : files) {
        const QString key = pathKey(file);
        if (seen.contains(key))
            continue;
        if (std::optional<ProjectInfo> info = readProjectFile(file)) {
            seen.insert(key);
            found.append(std::move(*info));
        }
    }
    // Being stable, the sort leaves projects of equal time in the order of discovery: those from
    // the roots first, then the single files.
    std::stable_sort(found.begin(), found.end(), [](const ProjectInfo &a, const ProjectInfo &b) {
        return a.modified > b.modified;
    });
    return found;
}

bool isSkippedTopFolder(const QString &name)
{
    if (name.compare(QLatin1String("dist"), Qt::CaseInsensitive) == 0)
        return true;
    if (name == QLatin1String(".vs") || name == QLatin1String(".git"))
        return true;
    if (!name.startsWith(QLatin1String("build"), Qt::CaseInsensitive))
        return false;
    // The length test also protects at(5) below: past this point the name has at least six
    // characters.
    if (name.size() == 5 || name.compare(QLatin1String("builds"), Qt::CaseInsensitive) == 0)
        return true;
    // "build-win64" and "build.log" are build output; "Buildings" is the user's.
    return !name.at(5).isLetter();
}

namespace {

// State of one backup run, carried through the recursion. The pointers refer to the caller's
// objects; `error` and `notCopied` may be null, but `cancelled` has to be set before copyFolder(),
// which dereferences it without a test. An empty function behind it means the run cannot be
// cancelled.
struct BackupWalk
{
    QString projectDir;
    QString target;
    QSet<QString> leftOut; // path keys of folders never copied (the backups root, the backup)
    const std::function<bool()> *cancelled = nullptr;
    QString *error = nullptr;
    QStringList *notCopied = nullptr;
    bool stopped = false;

    // Ends the whole run: the false result is handed up through each level of copyFolder(),
    // whereas skip() lets the run go on.
    bool fail(const QString &text)
    {
        if (error)
            *error = text;
        stopped = true;
        return false;
    }

    void skip(const QString &text)
    {
        if (notCopied)
            notCopied->append(text);
    }

    // The link itself, with the target text it holds: what it points to is not the project's to
    // copy, and it may not even exist.
    void copyLink(const QFileInfo &entry, const QString &destination, const QString &rel)
    {
        const QString shown = QDir::toNativeSeparators(rel);
        if (entry.isJunction()) {
            skip(tr("%1 (a junction)").arg(shown));
            return;
        }
        std::error_code code;
        const std::filesystem::path source = entry.filesystemAbsoluteFilePath();
        // Yields the stored text without resolving it, so a relative link stays relative in the
        // backup.
        const std::filesystem::path pointsTo = std::filesystem::read_symlink(source, code);
        if (!code) {
            // Kept apart from `code`: a link that points to nothing may report an error here, yet
            // it can still be copied and must not count as a failure.
            std::error_code kind;
            // Some systems make links to folders and to files differently.
            if (std::filesystem::is_directory(std::filesystem::status(source, kind)))
                std::filesystem::create_directory_symlink(
                    pointsTo, QFileInfo(destination).filesystemFilePath(), code);
            else
                std::filesystem::create_symlink(pointsTo,
                                                QFileInfo(destination).filesystemFilePath(), code);
        }
        if (code) {
            skip(tr("%1 (a link that could not be copied: %2)")
                     .arg(shown, QString::fromLocal8Bit(code.message())));
        }
    }

    bool copyFolder(const QString &folder, const QString &relative)
    {
        // QDir::System makes the listing include dangling links and special files, which are then
        // copied as links or reported; without it they would be missing from the backup
        // unmentioned.
        const QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &entry : entries) {
            const QString rel
                = relative.isEmpty() ? entry.fileName() : relative + u'/' + entry.fileName();
            // Decided on the entry itself, never on what a link points to.
            const bool link = entry.isSymbolicLink() || entry.isJunction();
            if (entry.isDir() && !link) {
                // Applies at the top level alone, so "src/build" is copied while "build" is not.
                // The leftOut test below holds at any depth, since the backups root may lie deep
                // inside the project.
                if (relative.isEmpty() && isSkippedTopFolder(entry.fileName()))
                    continue;
                if (leftOut.contains(pathKey(entry.absoluteFilePath())))
                    continue;
                if (!copyFolder(entry.absoluteFilePath(), rel))
                    return false;
                continue;
            }
            if (*cancelled && (*cancelled)())
                return fail(tr("The backup was cancelled."));
            // The project file itself always goes along, whatever it is called.
            const bool projectFile = relative.isEmpty()
                && entry.suffix().compare(QLatin1String("quorproj"), Qt::CaseInsensitive) == 0;
            // Without the exemption "build.quorproj" would be dropped, because the character after
            // "build" is a dot.
            if (relative.isEmpty() && !projectFile && isSkippedTopFolder(entry.fileName()))
                continue;
            // A pipe, a socket or a device holds nothing to restore, and reading a pipe would
            // wait for a writer that may never come.
            if (!link && !ql::isOwnFile(entry.absoluteFilePath())) {
                skip(tr("%1 (not a file, folder or link)").arg(QDir::toNativeSeparators(rel)));
                continue;
            }
            const QString destination = target + u'/' + rel;
            // The walk creates no folders on its way down, so the parent is made here, just before
            // something is written into it.
            QDir().mkpath(QFileInfo(destination).absolutePath());
            if (link) {
                copyLink(entry, destination, rel);
                continue;
            }
            if (!ql::copyOwnFile(entry.absoluteFilePath(), destination))
                return fail(
                    tr("Could not copy %1 to the backup.").arg(QDir::toNativeSeparators(rel)));
        }
        return true;
    }
};

} // namespace

QString backupProject(const QString &projectDir, const QString &backupsRoot,
                      const QString &engineVersion, QString *error,
                      const std::function<bool()> &cancelled, const QDateTime &startedAt,
                      QStringList *notCopied)
{
    if (notCopied)
        notCopied->clear();
    const QString project = cleanAbsolute(projectDir);
    const QString root = cleanAbsolute(backupsRoot);
    const QDateTime now = startedAt.isValid() ? startedAt : QDateTime::currentDateTime();
    // The three values go in with one arg() call, so a folder name that contains "%2" is not
    // itself filled in. The time has no colon, which Windows does not allow in file names.
    const QString base
        = QStringLiteral("%1 (QuorEngine %2) %3")
              .arg(QFileInfo(project).fileName(),
                   engineVersion.isEmpty() ? QStringLiteral("unknown") : engineVersion,
                   now.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HHmm")));
    QString target = root + u'/' + base;
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well.
    for (int n = 2; QFileInfo(target).exists() || QFileInfo(target).isSymLink(); ++n)
        target = root + u'/' + base + u' ' + QString::number(n);

    if (!QDir().mkpath(target)) {
        if (error)
            *error = tr("Could not create %1.").arg(QDir::toNativeSeparators(target));
        QDir(target).removeRecursively();
        return QString();
    }
    // Both keys in leftOut are needed. When the backups root is the project folder itself, the
    // walk starts there without a check and the root's key matches no entry, while the new backup
    // folder does turn up as one.
    BackupWalk walk;
    walk.projectDir = project;
    walk.target = target;
    // A backups folder inside the project would otherwise be copied into itself.
    walk.leftOut = { pathKey(root), pathKey(target) };
    walk.cancelled = &cancelled;
    walk.error = error;
    walk.notCopied = notCopied;
    if (!walk.copyFolder(project, QString())) {
        // The walk has already stored the error. The skip list is emptied along with the folder,
        // as it would describe a backup that no longer exists.
        QDir(target).removeRecursively();
        if (notCopied)
            notCopied->clear();
        return QString();
    }
    return target;
}

bool setProjectEngineVersion(const QString &projectFile, const QString &version, QString *error)
{
    const QString shown = QDir::toNativeSeparators(projectFile);
    QFile file(projectFile);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = tr("Could not read %1.").arg(shown);
        return false;
    }
    const QByteArray text = file.readAll();
    file.close();

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (error)
            *error = tr("%1 is not a QuorEngine project file.").arg(shown);
        return false;
    }
    const QJsonObject original = document.object();

    // The editor's formatting stays when only the top-level value needs to change; anything less
    // certain is written again whole.
    QByteArray result;
    if (original.value(QLatin1String("engineVersion")).isString()) {
        if (const auto span = topLevelVersionSpan(text)) {
            QByteArray edited = text;
            edited.replace(span->first, span->second - span->first, jsonString(version));
            // The edit is kept only if parsing it gives the original object with the new version;
            // otherwise `result` stays empty, which selects the full rewrite below.
            if (isOriginalWithVersion(edited, original, version))
                result = edited;
        }
    }
    if (result.isEmpty()) {
        QJsonObject changed = original;
        changed.insert(QStringLiteral("engineVersion"), version);
        result = QJsonDocument(changed).toJson(QJsonDocument::Indented);
        // The same check guards the rewrite, so a version text that does not survive the way
        // through JSON is refused before the file is touched.
        if (!isOriginalWithVersion(result, original, version)) {
            if (error)
                *error = tr("Could not write %1.").arg(shown);
            return false;
        }
    }
    if (!ql::writeFileAtomic(projectFile, result)) {
        if (error)
            *error = tr("Could not write %1.").arg(shown);
        return false;
    }
    return true;
}

QString projectVersionFor(const QString &line, const QString &offered)
{
    // Anchored at both ends, so "1.4.2" is taken as offered, while "1.4.2-rc1" for the line "1.4"
    // is replaced by "1.4.0".
    static const QRegularExpression plain(
        QStringLiteral("^[0-9]{1,4}\\.[0-9]{1,4}(\\.[0-9]{1,6})?\\z"));
    if (plain.match(offered).hasMatch())
        return offered;
    return line + QStringLiteral(".0");
}

QString modifiedText(const QDateTime &time, const QDateTime &now)
{
    if (!time.isValid())
        return QString();
    const QDateTime local = time.toLocalTime();
    // Both dates are taken in local time, so "today" changes at local midnight. A date after today
    // matches neither test and comes out as a short date.
    const QDate today = (now.isValid() ? now : QDateTime::currentDateTime()).toLocalTime().date();
    const QLocale locale;
    const QString clock = locale.toString(local.time(), QLocale::ShortFormat);
    if (local.date() == today)
        return QCoreApplication::translate("QObject", "Today %1").arg(clock);
    if (local.date() == today.addDays(-1))
        return QCoreApplication::translate("QObject", "Yesterday %1").arg(clock);
    return locale.toString(local.date(), QLocale::ShortFormat);
}
