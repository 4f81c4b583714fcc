/*
 * Creates a new project folder by copying a sample and making its text files refer to the new
 * place. createProjectFromSample() checks its arguments before it creates the target, then takes
 * the files from regularFilesUnder() one by one. Each is left out, copied as it is, or decoded and
 * passed through replacePathsOnce(). The project file comes last and also gets a new file name and
 * new JSON members. Once the target exists, a failure or a cancellation removes it again and gives
 * an empty result.
 */
#include "engine/projectfromsample.h"

#include "core/savefile.h"
#include "delivery/ownfile.h"
#include "engine/projectfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QStringConverter>
#include <algorithm>

Q_LOGGING_CATEGORY(lcSampleCopy, "ql.engine.samplecopy")

namespace {

const QRegularExpression &projectNamePattern()
{
    // One letter and up to 63 more characters, 64 in all. Dots and slashes are excluded, so the
    // name can serve as a folder name and a file base name without leading out of the parent
    // folder.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_-]{0,63}\\z"));
    return pattern;
}

const QSet<QString> &verbatimSuffixes()
{
    static const QSet<QString> suffixes {
        QStringLiteral("md"),   QStringLiteral("txt"), QStringLiteral("py"),
        QStringLiteral("html"), QStringLiteral("htm"), QStringLiteral("rst"),
    };
    return suffixes;
}

QString tr(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// The first segment of a relative path: a top-level folder, or the file's own name.
QString firstSegment(const QString &relative)
{
    const qsizetype slash = relative.indexOf(QLatin1Char('/'));
    return slash < 0 ? relative : relative.left(slash);
}

bool isLeftOut(const QString &relative)
{
    // Only the first segment counts: "build/x" is left out, "src/build/x" is not. "Saved" is
    // matched in exact case and is left out here but not in backups.
    const QString first = firstSegment(relative);
    return isSkippedTopFolder(first) || first == QLatin1String("Saved");
}

bool isAbsoluteEntry(const QString &entry)
{
    return entry.startsWith(QLatin1Char('/'))
        || (entry.size() >= 2 && entry.at(1) == QLatin1Char(':'));
}

bool isBoundaryBefore(const QString &text, qsizetype at)
{
    // Keeps a relative entry from matching inside a longer word: "projects/Foo/" is not found in
    // "myprojects/Foo/", where a "y" stands before it.
    if (at == 0)
        return true;
    const QChar before = text.at(at - 1);
    return before == QLatin1Char('"') || before == QLatin1Char('\'') || before == QLatin1Char('/')
        || before.isSpace();
}

// Decodes strict UTF-8; false when the bytes are not exactly valid UTF-8.
bool decodeUtf8(const QByteArray &bytes, QString &text)
{
    // ConvertInitialBom keeps a byte-order mark as a character, which the caller needs to put it
    // back. Comparing the re-encoded text with the input makes sure that an unchanged text would
    // be written byte for byte.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless
                               | QStringDecoder::Flag::ConvertInitialBom);
    text = decoder.decode(bytes);
    return !decoder.hasError() && text.toUtf8() == bytes;
}

} // namespace

bool isValidProjectName(const QString &name)
{
    return projectNamePattern().match(name).hasMatch();
}

bool isVerbatimFile(const QString &path)
{
    const QString fileName = QFileInfo(path).fileName();
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    return verbatimSuffixes().contains(fileName.mid(dot + 1).toLower());
}

bool isRewritableText(const QString &path, const QByteArray &bytes)
{
    // The NUL test is needed beside decoding, since a zero byte is valid UTF-8 and a binary file
    // could otherwise pass as text.
    if (isVerbatimFile(path) || bytes.contains('\0'))
        return false;
    QString text;
    return decodeUtf8(bytes, text);
}

QList<QFileInfo> regularFilesUnder(const QString &folder)
{
    // Works off a list of pending folders instead of recursing. Links and junctions are not
    // followed, so the walk does not leave the folder through them or run in a circle.
    QList<QFileInfo> files;
    QStringList pending { folder };
    while (!pending.isEmpty()) {
        const QDir dir(pending.takeLast());
        // Without QDir::System: named pipes, sockets, devices and dangling links stay out.
        const QFileInfoList entries
            = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            if (entry.isSymLink() || entry.isJunction())
                continue;
            if (entry.isDir())
                pending.append(entry.filePath());
            else if (ql::isOwnFile(entry.filePath()))
                files.append(entry);
        }
    }
    return files;
}

int replacePathsOnce(QString &text, const QStringList &entries, const QString &replacement)
{
    QStringList active;
    QList<bool> relative;
    for (const QString &entry : entries) {
        if (entry.isEmpty() || entry == replacement)
            continue;
        active.append(entry);
        relative.append(!isAbsoluteEntry(entry));
    }
    if (active.isEmpty())
        return 0;

    QString out;
    out.reserve(text.size());
    int count = 0;
    qsizetype at = 0;
    // One pass from left to right over the old text: what has been put into `out` is not searched
    // again, so a replacement that contains an entry is not replaced a second time. At each
    // position the first matching entry in list order wins. With the entry "projects/Foo/" and the
    // replacement "/w/Bar/", the text "projects/Foo/a.png" becomes "/w/Bar/a.png" and the count is
    // 1.
    while (at < text.size()) {
        bool replaced = false;
        for (qsizetype i = 0; i < active.size(); ++i) {
            const QString &entry = active.at(i);
            if (relative.at(i) && !isBoundaryBefore(text, at))
                continue;
            if (QStringView(text).sliced(at).startsWith(entry)) {
                out += replacement;
                at += entry.size();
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

QString createProjectFromSample(const QString &sampleDir, const QString &projectFile,
                                const QString &parentDir, const QString &name,
                                const QString &engineVersion, QString *error,
                                const std::function<bool()> &cancelled)
{
    if (!isValidProjectName(name)) {
        fail(error, tr("Project names use letters, digits, _ and -, and start with a letter."));
        return {};
    }
    // A project file under a left-out folder would never be written: the result would name a
    // file that does not exist.
    const QFileInfo projectSource(QDir(sampleDir).filePath(projectFile));
    if (!projectSource.isFile() || isLeftOut(QDir::fromNativeSeparators(projectFile))) {
        fail(error, tr("The sample has no project file."));
        return {};
    }
    if (!QFileInfo(parentDir).isDir() && !QDir().mkpath(parentDir)) {
        fail(error, tr("Could not create %1.").arg(QDir::toNativeSeparators(parentDir)));
        return {};
    }
    const QString target = QDir::cleanPath(QDir(parentDir).absoluteFilePath(name));
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        fail(error, tr("%1 already exists.").arg(QDir::toNativeSeparators(target)));
        return {};
    }

    const QString sampleRoot = QDir::cleanPath(QDir(sampleDir).absolutePath());
    // Two spellings under which the sample's files may refer to its own folder; for "Foo.quorproj"
    // the second is "projects/Foo/". The closing slash keeps "/s/Foo" from matching the start of
    // "/s/FooBar/".
    const QStringList entries {
        sampleRoot + QLatin1Char('/'),
        QStringLiteral("projects/%1/").arg(QFileInfo(projectFile).completeBaseName()),
    };
    const QString replacement = target + QLatin1Char('/');

    if (!QDir().mkpath(target)) {
        fail(error, tr("Could not create %1.").arg(QDir::toNativeSeparators(target)));
        return {};
    }
    const QString newProjectFile = target + QLatin1Char('/') + name + QStringLiteral(".quorproj");
    // For use only after this call has created the target, because it deletes that folder. The
    // checks above use fail() alone, so a folder that was there before is left untouched.
    const auto abort = [&](const QString &reason) {
        QDir(target).removeRecursively();
        fail(error, reason);
        return QString();
    };

    const QDir root(sampleRoot);
    QList<QFileInfo> sources = regularFilesUnder(sampleRoot);
    // The project file is written last: whoever sees it (the projects list, a scan) finds the
    // project complete.
    std::stable_partition(sources.begin(), sources.end(), [&](const QFileInfo &info) {
        return root.relativeFilePath(info.filePath()).compare(projectFile, Qt::CaseInsensitive)
            != 0;
    });
    for (const QFileInfo &info : sources) {
        const QString source = info.filePath();
        if (cancelled && cancelled())
            return abort(tr("Cancelled."));
        const QString relative = root.relativeFilePath(source);
        if (isLeftOut(relative))
            continue;
        const bool isProjectFile = relative.compare(projectFile, Qt::CaseInsensitive) == 0;
        // The project file goes to the top of the target under the new name, wherever it lay in
        // the sample.
        const QString destination
            = isProjectFile ? newProjectFile : target + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(destination).absolutePath());

        const bool verbatim = isVerbatimFile(relative);
        // Large files are copied as binary without being read: a multi-gigabyte asset must not
        // be held in memory. The project file is always rewritten, so one too large for a
        // project file is no project file at all.
        if (isProjectFile && info.size() > maxProjectFileSize)
            return abort(tr("The sample's project file is not valid."));
        const bool readable = isProjectFile || (!verbatim && info.size() <= MaxRewritableFileSize);
        QByteArray bytes;
        if (readable) {
            QFile file;
            if (!ql::openOwnFile(file, source, QIODevice::ReadOnly))
                return abort(tr("Could not read %1.").arg(relative));
            // readAll() returns what it got before an error, so the error state has to be asked to
            // tell a short read from a whole file.
            bytes = file.readAll();
            if (file.error() != QFileDevice::NoError)
                return abort(tr("Could not read %1.").arg(relative));
        }
        QString text;
        // The order matters: decodeUtf8() runs last and fills `text` as it tests. A project file
        // skips these tests and is decoded below, because a plain copy would keep the sample's
        // name and version.
        const bool rewrite = readable
            && (isProjectFile || (!verbatim && !bytes.contains('\0') && decodeUtf8(bytes, text)));
        if (!rewrite) {
            if (!ql::copyOwnFile(source, destination))
                return abort(tr("Could not copy %1.").arg(relative));
            continue;
        }
        if (isProjectFile)
            text = QString::fromUtf8(bytes);
        // A byte-order mark stays in front, and a path right after it counts as the text's
        // first word.
        const bool bom = text.startsWith(QChar(0xfeff));
        if (bom)
            text.remove(0, 1);
        replacePathsOnce(text, entries, replacement);
        if (bom && !isProjectFile)
            text.prepend(QChar(0xfeff));
        if (isProjectFile) {
            QJsonParseError parseError;
            // Parsed only after the paths were replaced, so the check also covers what the
            // replacement did to the text. Members other than the three set below are carried over
            // from the sample.
            const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
            if (parseError.error != QJsonParseError::NoError || !document.isObject())
                return abort(tr("The sample's project file is not valid."));
            QJsonObject object = document.object();
            object.insert(QStringLiteral("name"), name);
            object.insert(QStringLiteral("engineVersion"), engineVersion);
            object.insert(QStringLiteral("recentScenes"), QJsonArray());
            text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
        }
        QString reason;
        // The detailed reason goes to the log; the caller's message names only the file.
        if (!ql::writeFileAtomic(destination, text.toUtf8(), &reason)) {
            qCWarning(lcSampleCopy, "%s", qUtf8Printable(reason));
            return abort(tr("Could not write %1.").arg(QDir::toNativeSeparators(destination)));
        }
    }
    return newProjectFile;
}
