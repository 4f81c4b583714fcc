/*
 * Installs a content pack into an engine project, lists the packs found there, and updates or
 * removes them. Adding checks the pack and the project first, then copies file by file, rewriting
 * "packs/<id>/" references in text files to the prefix the project itself uses, and finally writes
 * a record with a digest of each copied file. Listing hashes those files again and compares, which
 * is how changed files are found. Updating builds on both: it lists, moves the old copy aside,
 * adds the new one, then trashes the old copy or puts it back. Nothing is kept between calls; the
 * record on disk is what links an earlier add to a later list or update.
 */
#include "engine/projectpacks.h"

#include "core/savefile.h"
#include "delivery/digest.h"
#include "delivery/manifest.h"
#include "delivery/ownfile.h"
#include "engine/projectfiles.h"
#include "engine/projectfromsample.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringDecoder>
#include <algorithm>
#include <optional>

using ql::packs::AddResult;
using ql::packs::Installed;
using ql::packs::PackManifest;

// Technical reasons for failed writes go to this category, while the caller gets a translated
// sentence naming the file.
Q_LOGGING_CATEGORY(lcPackCopy, "ql.engine.packcopy")

namespace {

// Lies at the top of each installed copy. It is written after all other files, so a copy that was
// interrupted has none and is listed as not added by the launcher.
const QString InstallRecordName = QStringLiteral(".pack-installed.json");
const QString ManifestName = QStringLiteral("pack.json");
// Counted in QChars of the rewritten reference, project prefix included: 191 passes, 192 stops the
// add.
constexpr int MaxReferenceLength = 191;

// Free functions have no class to supply a translation context, so the texts here are looked up
// under "QObject". Without a matching translation the English text comes back.
QString tr(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// Matches 2 to 48 characters in all. Dots, slashes and spaces are excluded, so an id is always a
// single folder name.
const QRegularExpression &idPattern()
{
    // \z, not $: "$" would also match before a final line feed.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z][A-Za-z0-9]{1,47}\\z"));
    return pattern;
}

// At most five digits a group keeps each number at 99999 or below, so the later toInt() calls
// cannot overflow.
const QRegularExpression &versionPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A([0-9]{1,5})\\.([0-9]{1,5})\\.([0-9]{1,5})\\z"));
    return pattern;
}

// The second and third groups are optional, but text after the numbers is not: "5" and "5.3"
// match, "5.3-beta" does not.
const QRegularExpression &looseVersionPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A([0-9]{1,5})(?:\\.([0-9]{1,5}))?(?:\\.([0-9]{1,5}))?\\z"));
    return pattern;
}

// A missing, unreadable or malformed file and JSON that is not an object all give the same empty
// object, so callers treat each of these as "nothing recorded".
QJsonObject readJsonObject(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    return error.error == QJsonParseError::NoError && document.isObject() ? document.object()
                                                                          : QJsonObject();
}

// Absolute and cleaned, so that callers can append "/Packs/" and compare or show the result
// without "." or ".." parts.
QString projectFolderOf(const QString &projectFile)
{
    return QDir::cleanPath(QFileInfo(projectFile).absolutePath());
}

// Compares as numbers, group by group: 4.9.0 is less than 4.10.0, although as text it would sort
// after it. Equal versions are not less, so a project at exactly the minimum version is accepted.
bool versionLess(int a1, int a2, int a3, int b1, int b2, int b3)
{
    if (a1 != b1)
        return a1 < b1;
    if (a2 != b2)
        return a2 < b2;
    return a3 < b3;
}

// Replaces every row's from by its to in one pass, never looking at replaced text again;
// returns the number of replacements.
int replaceRows(QString &text, const QList<std::pair<QString, QString>> &rows)
{
    // An empty search text would match at every position without moving forward, and the loop
    // below would never end. Rows that change nothing are dropped too, so that the count covers
    // real changes.
    QList<std::pair<QString, QString>> active;
    for (const auto &row : rows) {
        if (!row.first.isEmpty() && row.first != row.second)
            active.append(row);
    }
    if (active.isEmpty())
        return 0;
    QString out;
    out.reserve(text.size());
    int count = 0;
    qsizetype at = 0;
    while (at < text.size()) {
        bool replaced = false;
        // The first matching row wins. After a match, the position moves past the source text
        // alone. This matters when the new prefix contains the old one: "packs/Rock/" replaced by
        // "/packs/Rock/Packs/Rock/" would otherwise be expanded again.
        for (const auto &row : active) {
            if (QStringView(text).sliced(at).startsWith(row.first)) {
                out += row.second;
                at += row.first.size();
                ++count;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += text.at(at++);
    }
    text = out;
    return count;
}

// The longest reference beginning with prefix, measured to the first quote, apostrophe or line
// feed after its start.
qsizetype longestReference(const QString &text, const QString &prefix)
{
    // Stays 0 when the prefix does not occur. For the prefix "/P/Packs/Ab/" and the text
    // "/P/Packs/Ab/x.png" in quotes, the result is 12 + 5 = 17; the closing quote is not counted.
    qsizetype longest = 0;
    for (qsizetype at = text.indexOf(prefix); at >= 0; at = text.indexOf(prefix, at + 1)) {
        qsizetype end = at;
        // Spaces do not end a reference, because file names may contain them. An unquoted path is
        // therefore measured to the end of its line or of the text.
        while (end < text.size()) {
            const QChar c = text.at(end);
            if (c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('\n'))
                break;
            ++end;
        }
        longest = std::max(longest, end - at);
    }
    return longest;
}

// Tries the base name, then the base with 2, 3 and so on: "Rock.old", "Rock.old2", "Rock.old3". It
// picks a name and creates nothing.
QString uniqueSibling(const QString &base)
{
    QString candidate = base;
    // exists() follows links and is false for a link whose target is gone, so links are tested
    // separately; such a name is taken as well.
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = base + QString::number(n);
    return candidate;
}

// ok keeps its default of false, so setting the error is enough to make a failure.
AddResult failed(const QString &error)
{
    AddResult result;
    result.error = error;
    return result;
}

} // namespace

bool isValidPackId(const QString &text)
{
    // The id names a folder: CON, NUL, COM1 and the other device names would name a device on
    // Windows instead.
    return idPattern().match(text).hasMatch() && ql::isSafeManifestPath(text);
}

// The three numbers are left untouched on failure, so callers give them a value beforehand.
bool parsePackVersion(const QString &text, int &major, int &minor, int &patch)
{
    const QRegularExpressionMatch match = versionPattern().match(text);
    if (!match.hasMatch())
        return false;
    major = match.captured(1).toInt();
    minor = match.captured(2).toInt();
    patch = match.captured(3).toInt();
    return true;
}

bool parseLooseVersion(const QString &text, int &major, int &minor, int &patch)
{
    const QRegularExpressionMatch match = looseVersionPattern().match(text);
    if (!match.hasMatch())
        return false;
    // A group that did not take part in the match is captured as empty text, which toInt() turns
    // into 0: "5" gives 5, 0, 0.
    major = match.captured(1).toInt();
    minor = match.captured(2).toInt();
    patch = match.captured(3).toInt();
    return true;
}

// The lower-case "packs/" matters, since the matching is case-sensitive. The closing slash keeps
// the row for "Rock" from matching inside "packs/Rocks/".
QString packPathPrefix(const QString &id)
{
    return QStringLiteral("packs/%1/").arg(id);
}

// The fields are filled before they are checked, so that the error texts can quote them. When ok
// is false they may hold unchecked text; listInstalledPacks still shows such a version.
PackManifest readPackManifest(const QString &packFolder)
{
    PackManifest manifest;
    QFile file(QDir(packFolder).filePath(ManifestName));
    if (!file.open(QIODevice::ReadOnly)) {
        manifest.error = tr("The pack has no pack.json.");
        return manifest;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    const QJsonObject object = parseError.error == QJsonParseError::NoError && document.isObject()
        ? document.object()
        : QJsonObject();
    manifest.id = object.value(QStringLiteral("id")).toString();
    manifest.title = object.value(QStringLiteral("title")).toString();
    manifest.version = object.value(QStringLiteral("version")).toString();
    manifest.minEngineVersion = object.value(QStringLiteral("minEngineVersion")).toString();
    const QJsonArray depends = object.value(QStringLiteral("depends")).toArray();
    // An entry that is not a string becomes empty text here, and the id check below then rejects
    // the manifest instead of skipping the dependency.
    for (const QJsonValue &value : depends)
        manifest.depends.append(value.toString());

    // Only receive the parsed numbers; the checks below need no more than whether the parse
    // succeeded.
    int a = 0, b = 0, c = 0;
    // The first problem found is the one reported. An empty object "{}" is treated like broken
    // JSON, before the id is looked at.
    if (object.isEmpty()) {
        manifest.error = tr("The pack's pack.json is not valid.");
    } else if (!isValidPackId(manifest.id)) {
        manifest.error = tr("The pack's id \"%1\" is not valid.").arg(manifest.id);
    } else if (!parsePackVersion(manifest.version, a, b, c)) {
        manifest.error = tr("The pack's version \"%1\" is not x.y.z.").arg(manifest.version);
    } else if (!manifest.minEngineVersion.isEmpty()
               && !parsePackVersion(manifest.minEngineVersion, a, b, c)) {
        manifest.error
            = tr("The pack's minEngineVersion \"%1\" is not x.y.z.").arg(manifest.minEngineVersion);
    } else {
        // A dependency names a folder under the project: anything but a pack id could lead
        // the checks and the rewrite table outside "Packs".
        for (const QString &dependency : std::as_const(manifest.depends)) {
            if (!isValidPackId(dependency)) {
                manifest.error
                    = tr("The pack's dependency \"%1\" is not a valid pack id.").arg(dependency);
                break;
            }
        }
    }
    manifest.ok = manifest.error.isEmpty();
    if (manifest.title.isEmpty())
        manifest.title = manifest.id;
    return manifest;
}

// Finds how the project spells its own folder by cutting a saved scene path at each slash until
// the rest is a real file in the project. With "D:/old/Demo/Scenes/Main.scn" saved and
// Scenes/Main.scn present, the cuts after "D:/" and "old/" find no file, the one after "Demo/"
// does, and the result is "D:/old/Demo/".
QString projectPathRoot(const QString &projectFile)
{
    const QString folder = projectFolderOf(projectFile);
    const QJsonObject object = readJsonObject(projectFile);
    const QStringList candidates {
        object.value(QStringLiteral("settings"))
            .toObject()
            .value(QStringLiteral("startupScene"))
            .toString(),
        object.value(QStringLiteral("lastOpenScene")).toString(),
    };
    for (const QString &candidate : candidates) {
        // Going from left to right tries the longest remainder first, so the shortest prefix that
        // leads to an existing file wins.
        for (qsizetype slash = candidate.indexOf(QLatin1Char('/')); slash >= 0;
             slash = candidate.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString rest = candidate.mid(slash + 1);
            // The rest must be relative: "//" would otherwise match at its first slash.
            if (!rest.isEmpty() && !rest.startsWith(QLatin1Char('/'))
                && QFileInfo(folder + QLatin1Char('/') + rest).isFile())
                return candidate.left(slash + 1);
        }
    }
    // Neither scene path is set or leads to a file: the real location of the project folder is
    // used.
    return folder + QLatin1Char('/');
}

// All checks of pack, project and target come before the first change on disk. From the creation
// of the target folder on, each failure must leave through abort, or a partial copy would remain
// and block the next attempt as "already in" the project.
AddResult addPackToProject(const QString &packFolder, const QString &projectFile,
                           const PackCancelTest &cancelled, qint64 appId, qint64 buildId)
{
    const PackManifest manifest = readPackManifest(packFolder);
    if (!manifest.ok)
        return failed(manifest.error);
    const std::optional<ProjectInfo> project = readProjectFile(projectFile);
    if (!project || !project->valid)
        return failed(tr("%1 is not a valid project.").arg(QDir::toNativeSeparators(projectFile)));

    // Skipped when either side states no version. When both do, a project version that cannot be
    // read as numbers is refused, since it cannot be shown to be new enough.
    if (!manifest.minEngineVersion.isEmpty() && !project->engineVersion.isEmpty()) {
        int m1 = 0, m2 = 0, m3 = 0, p1 = 0, p2 = 0, p3 = 0;
        // The result can be ignored: readPackManifest has already refused a non-empty minimum that
        // is not x.y.z.
        parsePackVersion(manifest.minEngineVersion, m1, m2, m3);
        const bool parsed = parseLooseVersion(project->engineVersion, p1, p2, p3);
        if (!parsed || versionLess(p1, p2, p3, m1, m2, m3))
            return failed(tr("%1 needs QuorEngine %2 or later; %3 uses %4.")
                              .arg(manifest.title, manifest.minEngineVersion, project->name,
                                   project->engineVersion));
    }

    const QString projectFolder = projectFolderOf(projectFile);
    // A dependency counts as present when its folder holds a pack.json; its version is not
    // compared.
    for (const QString &dependency : manifest.depends) {
        if (!QFileInfo(projectFolder + QStringLiteral("/Packs/") + dependency + QLatin1Char('/')
                       + ManifestName)
                 .isFile())
            return failed(tr("%1 needs the pack %2; add it to the project first.")
                              .arg(manifest.title, dependency));
    }

    // An existing folder, file or link at this place stops the add. That is why an update has to
    // move the old copy away first, and why abort may later delete the folder whole.
    const QString target = QDir::cleanPath(projectFolder + QStringLiteral("/Packs/") + manifest.id);
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return failed(tr("%1 is already in %2.").arg(manifest.title, project->name));

    // The spelling taken from the saved scenes goes into references, while files are written below
    // projectFolder. The two can differ, so do not use one for the other.
    const QString root = projectPathRoot(projectFile);
    AddResult result;
    result.id = manifest.id;
    result.version = manifest.version;
    result.folder = target;
    result.pathPrefix = root + QStringLiteral("Packs/") + manifest.id + QLatin1Char('/');

    // One row for the pack itself and one for each dependency, so references into other packs are
    // redirected too. With the root "/work/Demo/", "packs/Rock/a.png" becomes
    // "/work/Demo/Packs/Rock/a.png".
    QList<std::pair<QString, QString>> rows { { packPathPrefix(manifest.id), result.pathPrefix } };
    for (const QString &dependency : manifest.depends)
        rows.append({ packPathPrefix(dependency),
                      root + QStringLiteral("Packs/") + dependency + QLatin1Char('/') });

    if (!QDir().mkpath(target))
        return failed(tr("Could not create %1.").arg(QDir::toNativeSeparators(target)));
    // Removes everything copied so far. Nothing existed at the target when it was checked above,
    // so no earlier copy is lost.
    const auto abort = [&target](const QString &error) {
        QDir(target).removeRecursively();
        return failed(error);
    };

    const QString source = QDir::cleanPath(QDir(packFolder).absolutePath());
    const QDir sourceDir(source);
    QJsonObject files;
    const QList<QFileInfo> sources = regularFilesUnder(source);
    for (const QFileInfo &info : sources) {
        const QString path = info.filePath();
        if (cancelled && cancelled())
            return abort(tr("Cancelled."));
        const QString rel = sourceDir.relativeFilePath(path);
        // A record at the top of the source describes another copy. If it were listed among the
        // files, its digest would no longer match once the new record replaced it, and the copy
        // would look changed by the user.
        if (rel == InstallRecordName)
            continue;
        const QString destination = target + QLatin1Char('/') + rel;

        // Files above the limit get no reference rewriting, whatever their type.
        if (info.size() > MaxRewritableFileSize) {
            // Too large to hold in memory: copied as it is, hashed on the way.
            QString digest;
            QString reason;
            QDir().mkpath(QFileInfo(destination).absolutePath());
            if (!ql::copyOwnFile(path, destination, &digest, &reason)) {
                qCWarning(lcPackCopy, "%s", qUtf8Printable(reason));
                return abort(tr("Could not write %1.").arg(QDir::toNativeSeparators(destination)));
            }
            files.insert(rel, digest);
            ++result.files;
            continue;
        }

        QFile file;
        if (!ql::openOwnFile(file, path, QIODevice::ReadOnly))
            return abort(tr("Could not read %1.").arg(rel));
        QByteArray bytes = file.readAll();
        // readAll() returns what it got even when reading breaks off, so the error state has to be
        // asked for; otherwise a shortened file could be installed as complete.
        if (file.error() != QFileDevice::NoError)
            return abort(tr("Could not read %1.").arg(rel));
        file.close();

        // pack.json is copied byte for byte, even where it contains text that looks like a
        // reference.
        if (rel != ManifestName && isRewritableText(rel, bytes)) {
            // A byte-order mark is decoded as a character of its own, so that it is written back.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
            QString text = decoder.decode(bytes);
            result.rewrites += replaceRows(text, rows);
            // Measured after the rewriting, because the length depends on where the project lies.
            // The prefix "/work/Demo/Packs/Rock/" takes 22 characters and leaves 169 for the rest
            // of the path.
            const qsizetype longest = longestReference(text, result.pathPrefix);
            if (longest > MaxReferenceLength)
                return abort(tr("The project folder is too deep for %1: %2 would name a "
                                "%3-character path (the limit is %4). Move the project to a "
                                "shorter path.")
                                 .arg(manifest.title, rel)
                                 .arg(longest)
                                 .arg(MaxReferenceLength));
            bytes = text.toUtf8();
        }
        QString reason;
        if (!ql::writeFileAtomic(destination, bytes, &reason)) {
            qCWarning(lcPackCopy, "%s", qUtf8Printable(reason));
            return abort(tr("Could not write %1.").arg(QDir::toNativeSeparators(destination)));
        }
        // Hashes the bytes as written, after the rewriting. The digest of the pack's original
        // would make each rewritten file look edited in the next listing.
        files.insert(rel, ql::sha256Hex(bytes));
        ++result.files;
    }

    // "files" maps each path relative to the copy to its digest; listInstalledPacks reads these
    // same keys back, so both must change together.
    QJsonObject record {
        { QStringLiteral("id"), manifest.id },
        { QStringLiteral("version"), manifest.version },
        { QStringLiteral("pathPrefix"), result.pathPrefix },
        { QStringLiteral("files"), files },
    };
    // As integers: a double would change ids above 2^53.
    if (appId > 0)
        record.insert(QStringLiteral("quorlaunchAppId"), QJsonValue(appId));
    // An id of 0 is left out, and reading a missing key gives 0 again.
    if (buildId > 0)
        record.insert(QStringLiteral("quorlaunchBuildId"), QJsonValue(buildId));
    QString reason;
    if (!ql::writeFileAtomic(target + QLatin1Char('/') + InstallRecordName,
                             QJsonDocument(record).toJson(QJsonDocument::Indented), &reason)) {
        qCWarning(lcPackCopy, "%s", qUtf8Printable(reason));
        return abort(tr("Could not write %1.").arg(InstallRecordName));
    }
    // Set only once the record is on disk, so a result that is ok has a complete copy behind it.
    result.ok = true;
    return result;
}

QList<Installed> listInstalledPacks(const QString &projectFile)
{
    QList<Installed> list;
    const QDir packs(projectFolderOf(projectFile) + QStringLiteral("/Packs"));
    if (!packs.exists())
        return list;
    // Hidden folders are included, as are the ".updating" and ".old" folders an update may leave.
    QStringList names = packs.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    std::sort(names.begin(), names.end());
    for (const QString &name : std::as_const(names)) {
        Installed entry;
        entry.id = name;
        entry.folder = QDir::cleanPath(packs.filePath(name));
        const QJsonObject record
            = readJsonObject(entry.folder + QLatin1Char('/') + InstallRecordName);
        // A link or junction in Packs may lead to another project's copy: whatever its record
        // says, it is not a copy this program made there.
        const QFileInfo folderInfo(entry.folder);
        // The recorded id must equal the folder name. A kept copy in "Rock.old" still has a record
        // saying "Rock", so it is listed as not added by the launcher and its files are not
        // hashed.
        entry.addedByLauncher = !record.isEmpty()
            && record.value(QStringLiteral("id")).toString() == name && !folderInfo.isSymLink()
            && !folderInfo.isJunction();
        // Without a trusted record the version comes from the folder's own pack.json, and is empty
        // when that cannot be read.
        entry.version = entry.addedByLauncher ? record.value(QStringLiteral("version")).toString()
                                              : readPackManifest(entry.folder).version;
        entry.appId = record.value(QStringLiteral("quorlaunchAppId")).toInteger();
        entry.buildId = record.value(QStringLiteral("quorlaunchBuildId")).toInteger();
        if (entry.addedByLauncher) {
            const QJsonObject files = record.value(QStringLiteral("files")).toObject();
            // Walks the recorded files, not the folder: a file that the user added is not
            // reported, while a deleted or unreadable one counts as changed because it cannot be
            // hashed.
            for (auto it = files.begin(); it != files.end(); ++it) {
                // The record lies in the user's project and may come from anywhere: a key that
                // is not a plain relative path is never opened, and counts as changed.
                if (!ql::isSafeManifestPath(it.key())) {
                    entry.editedFiles.append(it.key());
                    continue;
                }
                QString digest;
                if (!ql::sha256File(entry.folder + QLatin1Char('/') + it.key(), digest)
                    || digest != it.value().toString())
                    entry.editedFiles.append(it.key());
            }
            std::sort(entry.editedFiles.begin(), entry.editedFiles.end());
        }
        list.append(entry);
    }
    return list;
}

// The order protects the user's copy: refuse first, then rename the old folder, add the new one,
// and let go of the old one only after the add has succeeded.
AddResult updatePackInProject(const QString &packFolder, const QString &projectFile,
                              bool replaceEdited, const PackTrashFunction &trash,
                              const PackCancelTest &cancelled, qint64 appId, qint64 buildId)
{
    const PackManifest manifest = readPackManifest(packFolder);
    if (!manifest.ok)
        return failed(manifest.error);
    // Hashes the recorded files of all packs in the project, not just this one, so the answer
    // reflects the disk at this moment.
    const QList<Installed> installed = listInstalledPacks(projectFile);
    const auto found = std::find_if(installed.begin(), installed.end(),
                                    [&](const Installed &i) { return i.id == manifest.id; });
    // The user may have removed the copy while the update waited: it is not put back.
    if (found == installed.end())
        return failed(tr("%1 is no longer in this project.").arg(manifest.title));
    const Installed old = *found;

    if (!old.addedByLauncher && !replaceEdited)
        return failed(tr("%1 in this project was not added by QuorLaunch, so its changes cannot "
                         "be told apart.")
                          .arg(manifest.title));
    if (!old.editedFiles.isEmpty() && !replaceEdited) {
        if (old.editedFiles.size() == 1)
            return failed(
                tr("You changed a file of %1: %2").arg(manifest.title, old.editedFiles.first()));
        // Names at most the first five files, but gives the full count.
        return failed(
            tr("You changed %1 files of %2: %3")
                .arg(old.editedFiles.size())
                .arg(manifest.title, old.editedFiles.mid(0, 5).join(QStringLiteral(", "))));
    }

    // A sibling in the same Packs folder, so moving aside is a plain rename and copies no files.
    const QString aside = old.folder + QStringLiteral(".updating");
    // A folder of that name is what an interrupted update kept of a copy, perhaps with the
    // user's changes: it is theirs to look at, never ours to delete.
    if (QFileInfo::exists(aside) || QFileInfo(aside).isSymLink())
        return failed(tr("An earlier update of %1 left %2 behind; move it out of the Packs "
                         "folder, then try again.")
                          .arg(manifest.title, QDir::toNativeSeparators(aside)));
    // Frees the name that addPackToProject insists on finding unused. If the rename fails, nothing
    // has changed yet.
    if (!QDir().rename(old.folder, aside))
        return failed(tr("Could not move %1 aside; is a file in it open?")
                          .arg(QDir::toNativeSeparators(old.folder)));

    // A missing app id is taken over from the old record: with appId 0 and an old id of 42, 42 is
    // recorded. The build id is not, since the old one describes the content being replaced.
    AddResult result = addPackToProject(packFolder, projectFile, cancelled,
                                        appId > 0 ? appId : old.appId, buildId);
    // The failed add has refused before creating its folder or has removed it through abort, so
    // the old name is normally free again. If the rename back still fails, the message says where
    // the copy lies.
    if (!result.ok) {
        if (!QDir().rename(aside, old.folder))
            result.error += QLatin1Char(' ')
                + tr("The previous copy could not be put back and is in %1.")
                      .arg(QDir::toNativeSeparators(aside));
        return result;
    }
    // The old copy always goes to the recycle bin, never deleted: files the user added inside it
    // are in no record, and a link moved aside must not be followed into its target.
    if (!(trash && trash(aside))) {
        // No recycle bin: the old copy stays on disk under a name of its own.
        const QString kept = uniqueSibling(old.folder + QStringLiteral(".old"));
        // If this rename fails too, the copy stays under its ".updating" name, and the next update
        // refuses until it has been moved. The update itself still counts as successful.
        result.keptOldCopy = QDir().rename(aside, kept) ? kept : aside;
        // A copy without a usable record has no list of edited files, so it is reported as
        // possibly holding the user's work.
        result.keptOldCopyChanged = !old.editedFiles.isEmpty() || !old.addedByLauncher;
    }
    return result;
}

// Does not look for edited files: the folder goes to the recycle bin with whatever it holds.
// Asking the user beforehand is left to the caller.
bool removePackFromProject(const QString &projectFile, const QString &id, QString *error,
                           const PackTrashFunction &trash)
{
    // error may be null when the caller needs no text.
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    // Must come before the path is built: an id such as "../Scenes" would otherwise name a folder
    // outside Packs.
    if (!isValidPackId(id))
        return fail(tr("Not a pack id: %1").arg(id));
    const QString folder
        = QDir::cleanPath(projectFolderOf(projectFile) + QStringLiteral("/Packs/") + id);
    if (!QFileInfo(folder).isDir())
        return fail(tr("%1 is not in this project.").arg(id));
    // An empty trash function counts as a failure; there is no fallback that deletes the folder
    // for good.
    if (!(trash && trash(folder)))
        return fail(
            tr("Could not remove %1; is a file in it open?").arg(QDir::toNativeSeparators(folder)));
    return true;
}

// Returns false when the system offers no usable trash, which makes an update keep the old copy
// and a removal fail.
bool moveFolderToTrash(const QString &folder)
{
    return QFile::moveToTrash(folder);
}
