#include "delivery/updateplan.h"

#include "delivery/parallel.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <limits>
#include <vector>

namespace ql {

namespace {

// The manifest puts no upper bound on a chunk's compressed size, so sums of them stop at the
// largest value instead of wrapping round to a small or negative space requirement.
qint64 saturatedAdd(qint64 a, qint64 b)
{
    // Both are byte counts, never negative.
    constexpr qint64 Max = std::numeric_limits<qint64>::max();
    return a > 0 && b > Max - a ? Max : a + b;
}

} // namespace

qint64 UpdatePlan::requiredDiskSpace() const
{
    const qint64 work = saturatedAdd(writeBytes, downloadBytes);
    return saturatedAdd(work, std::max<qint64>(work / 20, 268435456));
}

UpdatePlan planUpdate(const Manifest &manifest, const std::optional<Manifest> &previous,
                      const QString &installDir, const QSet<QString> &dirtyPaths,
                      const InstalledDigests *installedDigests)
{
    // With digests, a file holds what its digest says and nothing is taken on its size.
    const auto holds = [installedDigests](const QString &lowerPath, const QString &sha256) {
        return installedDigests->value(lowerPath) == sha256;
    };
    UpdatePlan plan;
    const QDir dir(installDir);
    const int oldCount = previous ? int(previous->files.size()) : 0;

    // What the disk holds under each previous file's written name (the name on disk is the old
    // one even when the new manifest changes its letter case), and that name lower-cased.
    struct OldFile
    {
        QString lower;
        qint64 size = 0;
        bool exists = false;
    };
    std::vector<OldFile> oldFiles(static_cast<std::size_t>(oldCount));
    {
        // The status queries and the lower-casing run on a few threads, in batches; every
        // decision below is taken in order.
        constexpr int Batch = 256;
        const int batches = (oldCount + Batch - 1) / Batch;
        detail::runClaimed(batches, detail::workerThreads(batches), [&](int batch, int) {
            for (int i = batch * Batch; i < std::min(oldCount, (batch + 1) * Batch); ++i) {
                const QString &path = previous->files.at(i).path;
                const QFileInfo info(dir.filePath(path));
                OldFile &old = oldFiles[std::size_t(i)];
                old.lower = path.toLower();
                old.exists = info.isFile();
                old.size = old.exists ? info.size() : 0;
            }
            return true;
        });
    }

    // Previous files by lower-cased path. Paths equal but for letter case (a manifest the parser
    // refuses) share one entry, the later file's, as in any map keyed by that path.
    QHash<QString, int> oldByPath;
    bool caseTwins = false;
    // A previous file whose lower-cased path some new file has.
    std::vector<char> matched(static_cast<std::size_t>(oldCount), 0);
    const auto oldIndexOf = [&](const QString &lower) {
        const auto it = oldByPath.constFind(lower);
        return it == oldByPath.cend() ? -1 : *it;
    };

    // Two independent halves, one of them on a pool thread: the table of local chunks (the
    // largest structure of the plan, and the part that grows fastest with the build) and the
    // decisions which files to keep, write and delete. The chunks to download need both and
    // come after.
    const auto collectLocalChunks = [&] {
        qsizetype chunkCount = 0;
        for (const ManifestFile &file : previous->files)
            chunkCount += file.chunks.size();
        plan.localChunks.reserve(chunkCount);
        for (int i = 0; i < oldCount; ++i) {
            const ManifestFile &file = previous->files.at(i);
            const OldFile &old = oldFiles[std::size_t(i)];
            if (!old.exists || (installedDigests && !holds(old.lower, file.sha256)))
                continue;
            for (const ManifestChunk &chunk : file.chunks) {
                // The first place found wins; the key shares the manifest's string.
                const qsizetype before = plan.localChunks.size();
                ChunkSource &source = plan.localChunks[chunk.hash];
                if (plan.localChunks.size() != before)
                    source = ChunkSource { file.path, chunk.offset, chunk.size };
            }
        }
    };
    const auto decideFiles = [&] {
        oldByPath.reserve(oldCount);
        for (int i = 0; i < oldCount; ++i) {
            const qsizetype before = oldByPath.size();
            oldByPath.insert(oldFiles[std::size_t(i)].lower, i);
            caseTwins = caseTwins || oldByPath.size() == before;
        }
        // Builds mostly list their files in the same order, so the previous file after the last
        // one found is tried before the map; with case twins only the map knows which one wins.
        int next = 0;
        for (int i = 0; i < manifest.files.size(); ++i) {
            const ManifestFile &file = manifest.files.at(i);
            const QString lower = file.path.toLower();
            int oldIndex = -1;
            if (!caseTwins && next < oldCount && oldFiles[std::size_t(next)].lower == lower)
                oldIndex = next;
            else if (oldCount > 0)
                oldIndex = oldIndexOf(lower);
            if (oldIndex >= 0) {
                matched[std::size_t(oldIndex)] = 1;
                next = oldIndex + 1;
            }
            if (installedDigests) {
                if (holds(lower, file.sha256) && !dirtyPaths.contains(file.path))
                    continue;
            } else if (oldIndex >= 0) {
                const OldFile &old = oldFiles[std::size_t(oldIndex)];
                if (old.exists && old.size == file.size
                    && previous->files.at(oldIndex).sha256 == file.sha256
                    && !dirtyPaths.contains(file.path))
                    continue;
            }
            plan.filesToWrite.append(i);
            plan.writeBytes = saturatedAdd(plan.writeBytes, file.size);
        }
        for (int i = 0; i < oldCount; ++i) {
            const int entry = caseTwins ? oldIndexOf(oldFiles[std::size_t(i)].lower) : i;
            if (!matched[std::size_t(entry)])
                plan.filesToDelete.append(previous->files.at(i).path);
        }
    };
    if (previous) {
        detail::runClaimed(2, 2, [&](int half, int) {
            if (half == 0)
                decideFiles();
            else
                collectLocalChunks();
            return true;
        });
    } else {
        decideFiles();
    }

    // Files of the new build already in place (an interrupted commit moved them in) hold the new
    // build's chunks.
    if (installedDigests) {
        for (const ManifestFile &file : manifest.files) {
            const QString lower = file.path.toLower();
            if (!holds(lower, file.sha256))
                continue;
            const int oldIndex = oldIndexOf(lower);
            const QString onDisk = oldIndex >= 0 ? previous->files.at(oldIndex).path : file.path;
            for (const ManifestChunk &chunk : file.chunks) {
                if (!plan.localChunks.contains(chunk.hash))
                    plan.localChunks.emplace(chunk.hash,
                                             ChunkSource { onDisk, chunk.offset, chunk.size });
            }
        }
    }

    QSet<QString> queued;
    for (int i : std::as_const(plan.filesToWrite)) {
        for (const ManifestChunk &chunk : manifest.files.at(i).chunks) {
            if (plan.localChunks.contains(chunk.hash))
                continue;
            const qsizetype before = queued.size();
            queued.insert(chunk.hash);
            if (queued.size() == before)
                continue;
            plan.chunksToDownload.append(ChunkRef { chunk.hash, chunk.size, chunk.csize });
            plan.downloadBytes = saturatedAdd(plan.downloadBytes, chunk.csize);
        }
    }
    return plan;
}

UpdatePlan planUpdate(const Manifest &manifest, const std::optional<Manifest> &previous,
                      const QString &installDir, const QStringList &dirtyPaths)
{
    return planUpdate(manifest, previous, installDir,
                      QSet<QString>(dirtyPaths.cbegin(), dirtyPaths.cend()));
}

} // namespace ql
