/*
 * Turns manifest bytes into a Manifest, or stops at the first broken rule, so that later steps can
 * rely on its paths, sizes and launch entries. parseManifest checks the format fields, then each
 * file with its chunks, then the rules that span several files. One set of lower-case paths serves
 * the duplicate, file-or-folder and launch checks, so the file loop must finish before the last
 * two run. Signatures are not checked here; verifySignedManifest does that before it calls the
 * parser. isSafeManifestPath also stands alone and is used for folder names made from titles.
 */
#include "delivery/manifest.h"

#include "delivery/digest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <limits>

namespace ql {

namespace {

// Counts the whole path in UTF-16 units. Each part has its own limit as well: "a/" followed by 300
// letters passes this one and fails the other.
constexpr qsizetype MaxPathLength = 512;
// The longest name of one file or folder that Windows (and most other file systems) can store,
// in UTF-16 units.
constexpr qsizetype MaxPartLength = 255;

qint64 readInteger(const QJsonObject &object, QLatin1StringView key, qint64 fallback)
{
    // Only an integral JSON number counts; 1.0 reads as 1, 1.5 or "1" as the default.
    return object.value(key).toInteger(fallback);
}

// A missing key or a value of another type reads as the empty string, so required fields need a
// check that refuses it.
QString readString(const QJsonObject &object, QLatin1StringView key)
{
    return object.value(key).toString();
}

QJsonArray readArray(const QJsonObject &object, QLatin1StringView key)
{
    return object.value(key).toArray();
}

void fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// The names are stored in upper case, so a lookup must convert its text first.
const QSet<QString> &deviceNames()
{
    // Built once, thread-safely, on first use; only read afterwards.
    static const QSet<QString> names = [] {
        QSet<QString> set { QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                            QStringLiteral("NUL") };
        for (int i = 0; i <= 9; ++i) {
            set.insert(QStringLiteral("COM%1").arg(i));
            set.insert(QStringLiteral("LPT%1").arg(i));
        }
        // Windows also reserves the superscript digits one to three.
        for (const char16_t digit : { u'\u00b9', u'\u00b2', u'\u00b3' }) {
            set.insert(QStringLiteral("COM") + QChar(digit));
            set.insert(QStringLiteral("LPT") + QChar(digit));
        }
        return set;
    }();
    return names;
}

bool isSafePart(QStringView part)
{
    // An empty part comes from "a//b" or from a slash at the end.
    if (part.isEmpty() || part.size() > MaxPartLength || part == u"." || part == u"..")
        return false;
    const QChar last = part.back();
    // Windows drops these endings, so "a." and "a" would be one file on disk while the duplicate
    // check saw two.
    if (last == QLatin1Char('.') || last == QLatin1Char(' '))
        return false;
    for (QChar c : part) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == '<' || u == '>' || u == '"' || u == '*' || u == '?' || u == '|')
            return false;
    }
    // Windows reserves a device name with any extension, so the text before the first dot decides:
    // "con.tar.gz" has the stem "con" and is refused, while "console.txt" passes.
    const qsizetype dot = part.indexOf(QLatin1Char('.'));
    const QStringView stem = dot < 0 ? part : part.left(dot);
    // Device names have at most four characters; longer stems need no lookup.
    if (stem.size() >= 3 && stem.size() <= 4 && deviceNames().contains(stem.toString().toUpper()))
        return false;
    return true;
}

} // namespace

bool isSafeManifestPath(const QString &path)
{
    if (path.isEmpty() || path.size() > MaxPathLength)
        return false;
    // Windows also splits at a backslash, so "a\\..\\b" would look like one harmless part below. A
    // colon can name a drive or an alternate data stream.
    if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':'))
        || path.startsWith(QLatin1Char('/')))
        return false;
    // The split keeps empty parts, so isSafePart gets to refuse them.
    for (QStringView part : QStringView(path).split(QLatin1Char('/'))) {
        if (!isSafePart(part))
            return false;
    }
    return true;
}

bool parseManifest(const QByteArray &bytes, Manifest &out, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (document.isNull() || !document.isObject()) {
        fail(error, QStringLiteral("manifest is not valid JSON: %1").arg(parseError.errorString()));
        return false;
    }
    const QJsonObject top = document.object();
    // A missing version reads as 0 and is refused. The format fields are checked before the rest
    // is interpreted.
    if (readInteger(top, QLatin1StringView("manifestVersion"), 0) != 1) {
        fail(error, QStringLiteral("unsupported manifest version"));
        return false;
    }
    if (readString(top, QLatin1StringView("chunkHashAlgo")) != QLatin1StringView("sha256")) {
        fail(error, QStringLiteral("unsupported chunk hash algorithm"));
        return false;
    }
    if (readString(top, QLatin1StringView("compression")) != QLatin1StringView("zstd")) {
        fail(error, QStringLiteral("unsupported compression"));
        return false;
    }

    Manifest result;
    result.appId = readInteger(top, QLatin1StringView("appId"), 0);
    result.buildId = readInteger(top, QLatin1StringView("buildId"), 0);
    result.depot = readString(top, QLatin1StringView("depot"));
    result.platform = readString(top, QLatin1StringView("platform"));
    result.arch = readString(top, QLatin1StringView("arch"));
    result.totalSize = readInteger(top, QLatin1StringView("totalSize"), 0);

    const QJsonArray files = readArray(top, QLatin1StringView("files"));
    result.files.reserve(files.size());
    // Lower case stands for how Windows compares names: "Data/A.bin" and "data/a.bin" would
    // overwrite each other.
    QSet<QString> paths;
    paths.reserve(files.size());
    qint64 total = 0;
    bool totalOverflow = false;
    for (const QJsonValue &fileValue : files) {
        const QJsonObject fileObject = fileValue.toObject();
        ManifestFile file;
        file.path = readString(fileObject, QLatin1StringView("path"));
        // The fallback of -1 makes a missing size fail the check below, while 0 stays valid for an
        // empty file.
        file.size = readInteger(fileObject, QLatin1StringView("size"), -1);
        file.mode = readString(fileObject, QLatin1StringView("mode"));
        file.sha256 = readString(fileObject, QLatin1StringView("sha256"));
        if (!isSafeManifestPath(file.path)) {
            fail(error, QStringLiteral("unsafe path in manifest: %1").arg(file.path));
            return false;
        }
        const QString lower = file.path.toLower();
        if (paths.contains(lower)) {
            fail(error, QStringLiteral("duplicate path in manifest: %1").arg(file.path));
            return false;
        }
        paths.insert(lower);
        if (file.size < 0 || !isSha256Hex(file.sha256)) {
            fail(error, QStringLiteral("bad file entry: %1").arg(file.path));
            return false;
        }
        const QJsonArray chunks = readArray(fileObject, QLatin1StringView("chunks"));
        file.chunks.reserve(chunks.size());
        qint64 offset = 0;
        for (const QJsonValue &chunkValue : chunks) {
            const QJsonObject chunkObject = chunkValue.toObject();
            ManifestChunk chunk;
            chunk.hash = readString(chunkObject, QLatin1StringView("hash"));
            chunk.offset = readInteger(chunkObject, QLatin1StringView("offset"), -1);
            chunk.size = readInteger(chunkObject, QLatin1StringView("size"), -1);
            chunk.csize = readInteger(chunkObject, QLatin1StringView("csize"), -1);
            // Chunks must follow one another without a gap or overlap, so each offset equals the
            // sum of the sizes before it. Chunks of 4194304 and 100 bytes need offsets 0 and
            // 4194304. The size cap also keeps that sum far from overflowing.
            if (!isSha256Hex(chunk.hash) || chunk.offset != offset || chunk.size < 1
                || chunk.size > MaxChunkSize || chunk.csize < 1) {
                fail(error, QStringLiteral("bad chunk entry in %1").arg(file.path));
                return false;
            }
            offset += chunk.size;
            file.chunks.append(std::move(chunk));
        }
        // In the example above the file size must be 4194404. An empty file passes only without
        // chunks, as a chunk has at least one byte.
        if (offset != file.size) {
            fail(error, QStringLiteral("chunks do not cover %1").arg(file.path));
            return false;
        }
        // Compared by subtraction before adding, because signed overflow is undefined. total is
        // never negative, so the subtraction itself cannot overflow.
        if (file.size > std::numeric_limits<qint64>::max() - total)
            totalOverflow = true;
        else
            total += file.size;
        result.files.append(std::move(file));
    }
    // After an overflow total lacks at least one file and could match by chance, so the flag is
    // tested as well.
    if (totalOverflow || total != result.totalSize) {
        fail(error, QStringLiteral("totalSize does not match the files"));
        return false;
    }

    // A path that is a file in one entry and a folder in another ("a" and "a/b", in any letter
    // case) can never be installed: refused here, before anything is fetched.
    for (const ManifestFile &file : std::as_const(result.files)) {
        const QString lower = file.path.toLower();
        // Each parent folder is tried in turn: "a/b/c" looks up "a", then "a/b". This needs the
        // complete set, since the clashing file may be listed later.
        for (qsizetype slash = lower.indexOf(QLatin1Char('/')); slash > 0;
             slash = lower.indexOf(QLatin1Char('/'), slash + 1)) {
            if (paths.contains(lower.left(slash))) {
                fail(error,
                     QStringLiteral("path is both a file and a folder in manifest: %1")
                         .arg(file.path.left(slash)));
                return false;
            }
        }
    }

    const QJsonArray launch = readArray(top, QLatin1StringView("launch"));
    for (const QJsonValue &launchValue : launch) {
        const QJsonObject launchObject = launchValue.toObject();
        LaunchEntry entry;
        entry.name = readString(launchObject, QLatin1StringView("name"));
        entry.exe = readString(launchObject, QLatin1StringView("exe"));
        entry.args = readString(launchObject, QLatin1StringView("args"));
        // The lookup ignores case, so "Game.exe" may start a file listed as "game.exe". An empty
        // exe fails, because no empty path enters the set.
        if (!paths.contains(entry.exe.toLower())) {
            fail(error, QStringLiteral("launch entry is not in the build: %1").arg(entry.exe));
            return false;
        }
        result.launch.append(std::move(entry));
    }

    for (const QJsonValue &value : readArray(top, QLatin1StringView("prerequisites")))
        result.prerequisites.append(value.toString());

    // The first write to out, reached after all checks have passed.
    out = std::move(result);
    return true;
}

} // namespace ql
