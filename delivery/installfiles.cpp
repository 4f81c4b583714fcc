#include "delivery/installfiles.h"

#include "delivery/decompress.h"
#include "delivery/digest.h"
#include "delivery/ownfile.h"
#include "delivery/parallel.h"
#include "platform/filesync.h"
#include "platform/filesystem.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <mutex>
#include <numeric>
#include <vector>

Q_LOGGING_CATEGORY(lcInstallFiles, "ql.delivery.files")

namespace ql {

namespace {

constexpr int CommitAttempts = 5;
constexpr unsigned long CommitRetryDelayMs = 100;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

bool isCancelled(const std::atomic<bool> *cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

using detail::runClaimed;
using detail::workerThreads;

QString fileSystemPath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

platform::FileSystem &systemFileSystem()
{
    static const std::unique_ptr<platform::FileSystem> system = platform::createSystemFileSystem();
    return *system;
}

StagedBatch::StagedBatch(Outcome outcome, const std::atomic<bool> *stop, qint64 roundBytes)
    : m_outcome(std::move(outcome))
    , m_stop(stop)
    , m_roundBytes(roundBytes)
{
}

void StagedBatch::add(Entry entry, qint64 size)
{
    platform::startWriteBack(fileSystemPath(entry.partPath).toStdString());
    std::vector<Entry> round;
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(entry));
        m_bytes += size;
        if (m_bytes < m_roundBytes)
            return;
        round.swap(m_pending);
        m_bytes = 0;
    }
    finish(round);
}

void StagedBatch::flush()
{
    std::vector<Entry> round;
    {
        std::lock_guard lock(m_mutex);
        round.swap(m_pending);
        m_bytes = 0;
    }
    finish(round);
}

void StagedBatch::finish(std::vector<Entry> round)
{
    std::size_t begin = 0;
    while (begin < round.size()) {
        std::vector<std::string> paths;
        for (std::size_t i = begin; i < round.size(); ++i)
            paths.push_back(fileSystemPath(round[i].partPath).toStdString());
        std::string error;
        std::size_t failed = paths.size();
        const bool synced = platform::syncFiles(paths, &error, &failed);
        if (isCancelled(m_stop))
            return;
        const std::size_t end = synced ? round.size() : begin + failed;
        for (std::size_t i = begin; i < end; ++i)
            rename(round[i]);
        if (synced)
            return;
        // The file that could not be synced fails; the ones after it are tried again.
        fail(round[end], error);
        begin = end + 1;
    }
}

void StagedBatch::rename(const Entry &entry)
{
    std::string error;
    if (systemFileSystem().replaceFile(fileSystemPath(entry.partPath).toStdString(),
                                       fileSystemPath(entry.stagedPath).toStdString(), &error)) {
        m_outcome(entry.item, QString());
        return;
    }
    fail(entry, error);
}

void StagedBatch::fail(const Entry &entry, const std::string &error)
{
    QFile::remove(entry.partPath);
    m_outcome(
        entry.item,
        QStringLiteral("cannot write %1: %2").arg(entry.stagedPath, QString::fromStdString(error)));
}

QString stagedFilePath(const InstallPaths &paths, const ManifestFile &file)
{
    return QDir(paths.stagingDir).filePath(file.sha256 + QStringLiteral(".staged"));
}

QStringList verifyInstalledFiles(const Manifest &manifest, const QString &installDir,
                                 const std::atomic<bool> *cancel, const ByteProgress &onBytes)
{
    enum : char { NotExamined, Good, Bad };
    const int count = int(manifest.files.size());
    std::vector<char> verdicts(static_cast<std::size_t>(count), NotExamined);
    // Largest files first, so that one big file does not run alone at the end.
    std::vector<int> order(static_cast<std::size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return manifest.files.at(a).size > manifest.files.at(b).size;
    });
    const QDir dir(installDir);

    runClaimed(count, workerThreads(count), [&](int item, int) {
        const int index = order[std::size_t(item)];
        if (isCancelled(cancel))
            return false;
        const ManifestFile &file = manifest.files.at(index);
        const QString path = dir.filePath(file.path);
        const QFileInfo info(path);
        QString digest;
        const bool good = info.isFile() && info.size() == file.size
            && sha256File(path, digest, nullptr, cancel) && digest == file.sha256;
        if (good)
            verdicts[std::size_t(index)] = Good;
        else if (!isCancelled(cancel))
            verdicts[std::size_t(index)] = Bad;
        if (onBytes)
            onBytes(file.size);
        return true;
    });

    QStringList bad;
    for (int i = 0; i < count; ++i) {
        if (verdicts[std::size_t(i)] == Bad)
            bad.append(manifest.files.at(i).path);
    }
    return bad;
}

InstalledDigests hashInstalledFiles(const Manifest &manifest,
                                    const std::optional<Manifest> &previous,
                                    const QString &installDir, const std::atomic<bool> *cancel,
                                    const ByteProgress &onBytes)
{
    // One item per lower-cased path: where the file is on disk (under the previous build's
    // letter case, which is the one a commit keeps, else the new build's) and the sizes that
    // could make it one of the two builds' files.
    struct Item
    {
        QString lower;
        QStringList names;
        QList<qint64> sizes;
    };
    std::vector<Item> items;
    QHash<QString, std::size_t> byPath;
    const auto add = [&](const ManifestFile &file) {
        const QString lower = file.path.toLower();
        const auto it = byPath.constFind(lower);
        if (it == byPath.cend()) {
            byPath.insert(lower, items.size());
            items.push_back(Item { lower, { file.path }, { file.size } });
            return;
        }
        Item &item = items[*it];
        if (!item.names.contains(file.path))
            item.names.append(file.path);
        item.sizes.append(file.size);
    };
    if (previous) {
        for (const ManifestFile &file : previous->files)
            add(file);
    }
    for (const ManifestFile &file : manifest.files)
        add(file);

    const QDir dir(installDir);
    const int count = int(items.size());
    std::vector<QString> digests(static_cast<std::size_t>(count));
    runClaimed(count, workerThreads(count), [&](int index, int) {
        if (isCancelled(cancel))
            return false;
        const Item &item = items[std::size_t(index)];
        for (const QString &name : item.names) {
            const QString path = dir.filePath(name);
            const QFileInfo info(path);
            if (!info.isFile())
                continue;
            if (item.sizes.contains(info.size())) {
                QString digest;
                if (sha256File(path, digest, nullptr, cancel))
                    digests[std::size_t(index)] = digest;
                if (onBytes)
                    onBytes(info.size());
            }
            break;
        }
        return true;
    });

    InstalledDigests out;
    for (int i = 0; i < count; ++i) {
        if (!digests[std::size_t(i)].isEmpty())
            out.insert(items[std::size_t(i)].lower, digests[std::size_t(i)]);
    }
    return out;
}

bool ManifestChunk::readChunk(const UpdatePlan &plan, const InstallPaths &paths,
                              LocalChunkReader &reader, QByteArray &out, bool trustStore) const
{
    if (!paths.chunksDir.isEmpty()) {
        const QString storePath = QDir(paths.chunksDir).filePath(hash);
        QFile stored;
        if (isOwnFile(storePath) && openOwnFile(stored, storePath, QIODevice::ReadOnly)) {
            bool good = false;
            // A file of the wrong length is damaged (or not ours): refuse it before reading a
            // byte, whatever its size.
            if (stored.size() == csize) {
                // The manifest puts no bound on csize: a frame longer than zstd ever makes is
                // streamed, so that memory stays at one chunk whatever the file's length.
                if (csize <= zstdCompressBound(size)) {
                    reader.compressed.resize(qsizetype(csize));
                    good = stored.read(reader.compressed.data(), csize) == csize
                        && zstdDecompressExact(reader.compressed, size, out);
                } else {
                    good = zstdDecompressExact(stored, size, out);
                }
                good = good && (trustStore || sha256Hex(out) == hash);
            }
            stored.close();
            if (good)
                return true;
            // Deleted so that the downloader fetches it again.
            QFile::remove(storePath);
        }
    }

    const auto source = plan.localChunks.constFind(hash);
    if (source == plan.localChunks.cend())
        return false;
    if (!reader.file || source->path != reader.openPath) {
        reader.file = std::make_unique<QFile>(reader.installDir.filePath(source->path));
        reader.openPath = source->path;
        if (!reader.file->open(QIODevice::ReadOnly))
            return false;
    }
    if (!reader.file->isOpen() || source->size != size || !reader.file->seek(source->offset)) {
        out.clear();
        return false;
    }
    out.resize(qsizetype(size));
    if (reader.file->read(out.data(), size) != size || sha256Hex(out) != hash) {
        out.clear();
        return false;
    }
    return true;
}

StagedFile stageFile(const ManifestFile &file, const UpdatePlan &plan, const InstallPaths &paths,
                     const std::atomic<bool> *cancel, const QSet<QString> *checkedChunks,
                     StagingWorker &worker, const ByteProgress &onBytes, qint64 &counted)
{
    StagedFile r;
    r.stagedPath = stagedFilePath(paths, file);
    r.partPath = r.stagedPath + QStringLiteral(".part");
    const QString &stagedPath = r.stagedPath;
    const QString &partPath = r.partPath;
    const auto hardFailure = [&r](const QString &text) {
        r.outcome = StagedFile::Failed;
        r.error = text;
    };
    // A staged file only ever comes from an assembly whose digest matched, so one of the
    // right size is trusted as it is. A link planted under its name, or a file of another
    // length, is not ours: it goes (the link, not its target), and the file is built anew.
    const QFileInfo stagedInfo(stagedPath);
    const bool own = isOwnFile(stagedPath);
    if (own && stagedInfo.size() == file.size) {
        r.outcome = StagedFile::AlreadyStaged;
        if (onBytes)
            onBytes(file.size);
        return r;
    }
    if ((own || stagedInfo.isSymLink()) && !QFile::remove(stagedPath)) {
        hardFailure(QStringLiteral("cannot remove %1").arg(stagedPath));
        return r;
    }
    if (isCancelled(cancel)) {
        hardFailure(QStringLiteral("cancelled"));
        return r;
    }
    LocalChunkReader &reader = worker.reader;
    QByteArray &bytes = worker.bytes;
    // One pass builds the staged file. Chunks this job has just checked are trusted when the
    // whole file's digest, taken over every byte, still matches; on a mismatch the file is
    // built again checking each chunk, so that a chunk damaged since is found (its store
    // file goes) and fetched again.
    enum class Pass { Staged, Mismatch, Stopped };
    const auto build = [&](bool trust) {
        // What a stopped run left under the part name is never taken; a fresh file is made,
        // so that nothing planted there is written through.
        QFile::remove(partPath);
        QFile staged(partPath);
        const auto discard = [&staged, &partPath] {
            staged.close();
            QFile::remove(partPath);
        };
        if (!staged.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            hardFailure(
                QStringLiteral("cannot write %1: %2").arg(stagedPath, staged.errorString()));
            return Pass::Stopped;
        }
        Sha256 digest;
        bool allFound = true;
        bool trusted = false;
        qint64 done = 0;
        for (const ManifestChunk &chunk : file.chunks) {
            if (isCancelled(cancel)) {
                discard();
                hardFailure(QStringLiteral("cancelled"));
                return Pass::Stopped;
            }
            const bool trustThis = trust && checkedChunks->contains(chunk.hash);
            if (!chunk.readChunk(plan, paths, reader, bytes, trustThis)) {
                // The scan goes on, so that one run collects every missing chunk of the file.
                r.missing.insert(chunk.hash);
                allFound = false;
                continue;
            }
            trusted = trusted || trustThis;
            if (!allFound)
                continue;
            digest.addData(bytes);
            QString writeError;
            if (!writeAll(staged, bytes, &writeError)) {
                const QString text
                    = QStringLiteral("cannot write %1: %2").arg(stagedPath, writeError);
                discard();
                hardFailure(text);
                return Pass::Stopped;
            }
            // A second pass counts only what the first did not.
            done += chunk.size;
            if (onBytes && done > counted)
                onBytes(done - counted);
            counted = std::max(counted, done);
        }
        if (!allFound) {
            discard();
            r.outcome = StagedFile::Missing;
            return Pass::Stopped;
        }
        if (digest.finalHex() != file.sha256) {
            discard();
            if (trusted)
                return Pass::Mismatch;
            hardFailure(QStringLiteral("%1 does not match its checksum").arg(file.path));
            return Pass::Stopped;
        }
        // A failing close is a delayed write error of some file systems.
        staged.close();
        if (staged.error() != QFileDevice::NoError) {
            const QString text
                = QStringLiteral("cannot write %1: %2").arg(stagedPath, staged.errorString());
            QFile::remove(partPath);
            hardFailure(text);
            return Pass::Stopped;
        }
        return Pass::Staged;
    };
    Pass pass = build(checkedChunks && !checkedChunks->isEmpty());
    if (pass == Pass::Mismatch) {
        qCInfo(lcInstallFiles, "%s did not match its checksum; checking each chunk",
               qUtf8Printable(file.path));
        pass = build(false);
    }
    if (pass == Pass::Staged)
        r.outcome = StagedFile::Built;
    return r;
}

QHash<QString, qint64> listStagedFiles(const QString &stagingDir)
{
    QHash<QString, qint64> staged;
    const QString suffix = QStringLiteral(".staged");
    QDirIterator it(stagingDir, { QStringLiteral("*.staged") }, QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !isOwnFile(path))
            continue;
        const QString name = info.fileName();
        staged.insert(name.left(name.size() - suffix.size()), info.size());
    }
    return staged;
}

AssembleResult assembleFiles(const Manifest &manifest, const UpdatePlan &plan,
                             const InstallPaths &paths, const std::atomic<bool> *cancel,
                             const ByteProgress &onBytes, const QSet<QString> *checkedChunks)
{
    AssembleResult result;
    if (!QDir().mkpath(paths.stagingDir)) {
        result.error = QStringLiteral("cannot create %1").arg(paths.stagingDir);
        return result;
    }

    // Files of identical content share one staged file, so each content is built once; the
    // other files with that content are counted when it is done.
    QList<int> unique;
    QList<int> duplicates;
    QHash<QString, int> firstWithContent; // content digest to its position in unique
    for (int index : plan.filesToWrite) {
        const ManifestFile &file = manifest.files.at(index);
        if (firstWithContent.contains(file.sha256)) {
            duplicates.append(index);
        } else {
            firstWithContent.insert(file.sha256, int(unique.size()));
            unique.append(index);
        }
    }

    enum Outcome : char { Skipped, Written, Staged, Missing, Failed };
    struct ItemResult
    {
        Outcome outcome = Skipped;
        QString error;
        QSet<QString> missing;
    };
    const int count = int(unique.size());
    std::vector<ItemResult> items(static_cast<std::size_t>(count));
    const int threads = workerThreads(count);
    std::vector<std::unique_ptr<StagingWorker>> workers;
    for (int i = 0; i < threads; ++i)
        workers.push_back(std::make_unique<StagingWorker>(paths.installDir));

    StagedBatch batch([&items](int item, const QString &error) {
        ItemResult &r = items[std::size_t(item)];
        r.outcome = error.isEmpty() ? Staged : Failed;
        r.error = error;
    });
    runClaimed(count, threads, [&](int item, int worker) {
        ItemResult &r = items[std::size_t(item)];
        const ManifestFile &file = manifest.files.at(unique.at(item));
        qint64 counted = 0;
        StagedFile staged = stageFile(file, plan, paths, cancel, checkedChunks,
                                      *workers[std::size_t(worker)], onBytes, counted);
        switch (staged.outcome) {
        case StagedFile::AlreadyStaged:
            r.outcome = Staged;
            return true;
        case StagedFile::Missing:
            r.outcome = Missing;
            r.missing = std::move(staged.missing);
            return true;
        case StagedFile::Failed:
            r.outcome = Failed;
            r.error = staged.error;
            return false;
        case StagedFile::Built:
            break;
        }
        // Staged, or failed, once its round is on the disk.
        r.outcome = Written;
        batch.add({ item, staged.partPath, staged.stagedPath }, file.size);
        return true;
    });
    batch.flush();

    // Every item before a failure runs to its end, so the first failure in manifest order is the
    // one a file-by-file run would have met.
    for (const ItemResult &r : items) {
        if (r.outcome == Failed) {
            result.error = r.error;
            return result;
        }
        result.missingChunks.unite(r.missing);
    }
    if (onBytes) {
        for (int index : duplicates) {
            const ManifestFile &file = manifest.files.at(index);
            const int first = firstWithContent.value(file.sha256);
            if (items[std::size_t(first)].outcome == Staged)
                onBytes(file.size);
        }
    }
    result.ok = result.missingChunks.isEmpty();
    return result;
}

namespace {

// The folders of a manifest path, shortest first: "a", "a/b" for "a/b/c.txt".
QStringList foldersOf(const QString &path)
{
    QStringList folders;
    for (qsizetype slash = path.indexOf(QLatin1Char('/')); slash > 0;
         slash = path.indexOf(QLatin1Char('/'), slash + 1))
        folders.append(path.left(slash));
    return folders;
}

// True when a folder on the way to path (not path itself) is a symbolic link or a junction: it
// leads out of the install folder, and what lies behind it is not the build's to delete.
bool leadsThroughLink(const QDir &installDir, const QString &path)
{
    for (const QString &folder : foldersOf(path)) {
        switch (platform::pathKind(fileSystemPath(installDir.filePath(folder)).toStdString())) {
        case platform::PathKind::Link:
            return true;
        case platform::PathKind::Folder:
            break;
        default:
            return false;
        }
    }
    return false;
}

// Deletes what stands at path and, for a real folder, all it holds. A link (a junction on
// Windows too) is removed itself and never entered, whatever the file system's own recursive
// removal would do with it.
bool removeTree(const QString &path)
{
    const std::string native = fileSystemPath(path).toStdString();
    switch (platform::pathKind(native)) {
    case platform::PathKind::Missing:
        return true;
    case platform::PathKind::Link:
        return platform::removeLink(native);
    case platform::PathKind::Folder: {
        const QDir folder(path);
        bool ok = true;
        const QStringList names = folder.entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                                   | QDir::NoDotAndDotDot);
        for (const QString &name : names)
            ok = removeTree(folder.filePath(name)) && ok;
        return QDir().rmdir(path) && ok;
    }
    case platform::PathKind::File:
    case platform::PathKind::Other:
        break;
    }
    if (QFile::remove(path))
        return true;
    // A read-only file goes too, as it does with the system's recursive removal.
    QFile::setPermissions(path, QFile::permissions(path) | QFile::WriteUser);
    return QFile::remove(path);
}

} // namespace

bool removeFolder(const QString &path)
{
    QDir folder(path);
    switch (platform::pathKind(fileSystemPath(path).toStdString())) {
    case platform::PathKind::Folder:
        break;
    case platform::PathKind::Link:
        return removeTree(path);
    default:
        return true; // no folder there: nothing of ours to delete
    }
    constexpr int RemoveThreads = 4;
    const QStringList names
        = folder.entryList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    if (names.size() > 64) {
        runClaimed(int(names.size()), std::min(workerThreads(names.size()), RemoveThreads),
                   [&](int item, int) {
                       QFile::remove(folder.filePath(names.at(item)));
                       return true;
                   });
    }
    // Folders, links and whatever the pass above left.
    return removeTree(path);
}

namespace {

// Folders that a pool thread is deleting: a later discard of the same name leaves them to it.
struct Discarding
{
    std::mutex mutex;
    QSet<QString> folders;
};

Discarding &discarding()
{
    static Discarding state;
    return state;
}

} // namespace

void discardFolder(const QString &path)
{
    const QFileInfo info(path);
    if (platform::pathKind(fileSystemPath(path).toStdString()) == platform::PathKind::Link) {
        platform::removeLink(fileSystemPath(path).toStdString());
        return;
    }
    const QDir parent = info.dir();
    const QString prefix = info.fileName() + QStringLiteral(".discarded-");
    QStringList doomed;
    const QStringList leftovers
        = parent.entryList({ prefix + QLatin1Char('*') },
                           QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QString &name : leftovers)
        doomed << parent.filePath(name);
    if (info.exists()) {
        const QString aside = parent.filePath(
            prefix + QString::number(QRandomGenerator::global()->generate64(), 16));
        if (QDir().rename(path, aside))
            doomed << aside;
        else
            removeFolder(path);
    }
    {
        Discarding &state = discarding();
        const std::lock_guard lock(state.mutex);
        doomed.removeIf([&state](const QString &folder) { return state.folders.contains(folder); });
        for (const QString &folder : std::as_const(doomed))
            state.folders.insert(folder);
    }
    if (doomed.isEmpty())
        return;
    QThreadPool::globalInstance()->start([doomed] {
        for (const QString &folder : doomed) {
            removeFolder(folder);
            Discarding &state = discarding();
            const std::lock_guard lock(state.mutex);
            state.folders.remove(folder);
        }
    });
}

bool removeInstalledFile(const QDir &installDir, QString *error, const QString &path)
{
    if (!isSafeManifestPath(path) || leadsThroughLink(installDir, path))
        return true;
    const QString target = installDir.filePath(path);
    if (QFileInfo(target).isFile() && !QFile::remove(target)) {
        setError(error, QStringLiteral("cannot remove %1").arg(path));
        return false;
    }
    const QString top = QDir::cleanPath(installDir.absolutePath());
    QString folder = QDir::cleanPath(QFileInfo(target).absolutePath());
    QDir remover;
    while (folder.size() > top.size() && folder.startsWith(top)) {
        if (!remover.rmdir(folder))
            break;
        folder = QFileInfo(folder).path();
    }
    return true;
}

unsigned executeBitsOfMode(const QString &mode)
{
    if (mode.size() < 3 || mode.size() > 4)
        return 0;
    unsigned value = 0;
    for (const QChar c : mode) {
        if (c < QLatin1Char('0') || c > QLatin1Char('7'))
            return 0;
        value = value * 8 + unsigned(c.unicode() - '0');
    }
    return value & 0111;
}

namespace {

// The folders the files to write need, and what stands at each of their names now.
struct FolderPlan
{
    QHash<QString, platform::PathKind> kinds; // each folder on the way, looked at once
    QStringList needed; // folders holding files to write, in first-needed order
    bool allReal = true; // every one of them a real folder already: nothing to do
};

// Looks at every folder the files to write need, before the commit changes anything. A link
// standing where the build has a folder leads outside and will be replaced by a real folder; but
// when files the build keeps (not written by this commit) lie behind it, replacing it would lose
// them from the install, so the commit stops here instead, having changed nothing.
bool planFolders(const Manifest &manifest, const UpdatePlan &plan, const QString &installDir,
                 FolderPlan &out, QString *error)
{
    const QDir dir(installDir);
    QSet<QString> linked; // lower-cased folders of the build that are links now
    for (int index : plan.filesToWrite) {
        const QStringList folders = foldersOf(manifest.files.at(index).path);
        if (folders.isEmpty() || out.kinds.contains(folders.last()))
            continue;
        out.needed.append(folders.last());
        for (const QString &folder : folders) {
            auto it = out.kinds.find(folder);
            if (it == out.kinds.end())
                it = out.kinds.insert(
                    folder, platform::pathKind(fileSystemPath(dir.filePath(folder)).toStdString()));
            if (*it == platform::PathKind::Link)
                linked.insert(folder.toLower());
            if (*it != platform::PathKind::Folder)
                out.allReal = false;
        }
    }
    if (linked.isEmpty())
        return true;
    const QSet<int> written(plan.filesToWrite.cbegin(), plan.filesToWrite.cend());
    for (int i = 0; i < manifest.files.size(); ++i) {
        if (written.contains(i))
            continue;
        const QString &path = manifest.files.at(i).path;
        for (const QString &folder : foldersOf(path.toLower())) {
            if (linked.contains(folder)) {
                setError(error,
                         QStringLiteral("cannot create %1: a link stands there, and files the "
                                        "build keeps are behind it")
                             .arg(path.left(folder.size())));
                return false;
            }
        }
    }
    return true;
}

// Makes every folder of the plan a real folder inside the install folder, before the first file
// moves in: a link on the way is removed (the link, not what it points to) and a real folder
// made in its place, so that nothing is written or created where it points.
bool makeFolders(FolderPlan &plan, const QString &installDir, QString *error)
{
    if (plan.allReal)
        return true;
    for (const QString &folder : std::as_const(plan.needed)) {
        bool real = true;
        bool throughLink = false;
        for (const QString &step : foldersOf(folder + QLatin1Char('/'))) {
            const platform::PathKind kind = plan.kinds.value(step);
            real = real && kind == platform::PathKind::Folder;
            throughLink = throughLink || kind == platform::PathKind::Link;
        }
        if (real)
            continue;
        std::string systemText;
        if (!platform::makeFolderInside(fileSystemPath(installDir).toStdString(),
                                        folder.toStdString(), &systemText)) {
            setError(error,
                     QStringLiteral("cannot create %1: %2")
                         .arg(folder, QString::fromStdString(systemText)));
            return false;
        }
        if (throughLink)
            qCInfo(lcInstallFiles, "a link on the way to %s was replaced by a real folder",
                   qUtf8Printable(folder));
        // Its folders on the way are real now.
        for (const QString &step : foldersOf(folder + QLatin1Char('/')))
            plan.kinds.insert(step, platform::PathKind::Folder);
    }
    return true;
}

} // namespace

bool commitStagedFiles(const Manifest &manifest, const UpdatePlan &plan, const InstallPaths &paths,
                       QString *error, platform::FileSystem *fileSystem)
{
    platform::FileSystem &fs = fileSystem ? *fileSystem : systemFileSystem();
    // An empty folder would mean the working folder of the process.
    if (paths.installDir.isEmpty() || !QDir().mkpath(paths.installDir)) {
        setError(error, QStringLiteral("cannot create %1").arg(paths.installDir));
        return false;
    }
    const QDir installDir(paths.installDir);
    FolderPlan folders;
    if (!planFolders(manifest, plan, paths.installDir, folders, error))
        return false;

    // An old file where the new build needs a folder (or the reverse) goes before anything is
    // moved in. New paths and their folders are indexed once, so the check stays linear.
    if (!plan.filesToDelete.isEmpty()) {
        QSet<QString> newFiles;
        QSet<QString> newFolders;
        newFiles.reserve(manifest.files.size());
        for (const ManifestFile &file : manifest.files) {
            const QString lower = file.path.toLower();
            newFiles.insert(lower);
            for (const QString &folder : foldersOf(lower))
                newFolders.insert(folder);
        }
        for (const QString &path : plan.filesToDelete) {
            const QString lower = path.toLower();
            const QStringList folders = foldersOf(lower);
            const bool clash = newFolders.contains(lower)
                || std::any_of(folders.cbegin(), folders.cend(),
                               [&newFiles](const QString &folder) {
                                   return newFiles.contains(folder);
                               });
            if (clash && !removeInstalledFile(installDir, error, path))
                return false;
        }
    }

    if (!makeFolders(folders, paths.installDir, error))
        return false;

    QHash<QString, int> users;
    for (int index : plan.filesToWrite)
        ++users[manifest.files.at(index).sha256];

    for (int index : plan.filesToWrite) {
        const ManifestFile &file = manifest.files.at(index);
        const QString target = installDir.filePath(file.path);
        const QString source = stagedFilePath(paths, file);
        const bool copy = --users[file.sha256] > 0;
        // A copy is made next to the staged file and then moved in, so that the install folder
        // only ever sees whole files and a file in use is retried like a move.
        const QString copyPath = source + QStringLiteral(".copy");
        bool copyReady = false;
        std::string systemText;
        bool done = false;
        for (int attempt = 1; attempt <= CommitAttempts && !done; ++attempt) {
            if (copy && !copyReady) {
                QFile::remove(copyPath);
                QFile staged(source);
                copyReady = staged.copy(copyPath);
                if (!copyReady)
                    systemText = staged.errorString().toStdString();
            }
            if (!copy || copyReady) {
                // Set on the file about to move in, so the install folder never holds a program
                // that cannot start; a staged file shared with other modes is set anew each time.
                const std::string moving = fileSystemPath(copy ? copyPath : source).toStdString();
                if (!fs.setExecuteBits(moving, executeBitsOfMode(file.mode), &systemText)) {
                    if (copyReady)
                        QFile::remove(copyPath);
                    setError(error,
                             QStringLiteral("cannot set the mode of %1: %2")
                                 .arg(file.path, QString::fromStdString(systemText)));
                    return false;
                }
                done = fs.replaceFile(moving, fileSystemPath(target).toStdString(), &systemText);
                if (done && copy)
                    copyReady = false;
            }
            if (!done) {
                qCInfo(lcInstallFiles, "cannot replace %s yet (attempt %d)",
                       qUtf8Printable(file.path), attempt);
                QThread::msleep(CommitRetryDelayMs);
            }
        }
        if (copyReady)
            QFile::remove(copyPath);
        if (!done) {
            setError(error,
                     QStringLiteral("cannot replace %1: %2")
                         .arg(file.path, QString::fromStdString(systemText)));
            return false;
        }
    }

    for (const QString &path : plan.filesToDelete) {
        if (!removeInstalledFile(installDir, error, path))
            return false;
    }
    return true;
}

bool Manifest::removeManifestFiles(const QString &installDir, QString *error) const
{
    // A missing install folder (its drive or parent gone, or never created) holds nothing to
    // delete; creating it would only fail or leave an empty folder behind.
    if (installDir.isEmpty() || !QFileInfo(installDir).isDir())
        return true;
    UpdatePlan plan;
    plan.filesToDelete.reserve(files.size());
    for (const ManifestFile &file : files)
        plan.filesToDelete.append(file.path);
    InstallPaths paths;
    paths.installDir = installDir;
    if (!commitStagedFiles(Manifest(), plan, paths, error))
        return false;
    QDir().rmdir(installDir);
    return true;
}

bool removeManifestFiles(const Manifest &manifest, const QString &installDir, QString *error)
{
    return manifest.removeManifestFiles(installDir, error);
}

std::optional<qint64> availableDiskSpace(const QString &installDir,
                                         platform::FileSystem *fileSystem)
{
    platform::FileSystem &fs = fileSystem ? *fileSystem : systemFileSystem();
    QString folder = QDir::cleanPath(QDir(installDir).absolutePath());
    while (!QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            return std::nullopt;
        folder = parent;
    }
    const std::optional<std::uint64_t> free = fs.freeSpace(fileSystemPath(folder).toStdString());
    if (!free)
        return std::nullopt;
    return qint64(
        std::min<std::uint64_t>(*free, std::uint64_t(std::numeric_limits<qint64>::max())));
}

} // namespace ql
