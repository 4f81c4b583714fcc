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

    // Previous files by lower-cased path, with what the disk holds under their written name:
    // the name on disk is the old one even when the new manifest changes its letter case.
    struct OldFile
    {
        int index = -1;
        bool exists = false;
        qint64 size = 0;
    };
    QHash<QString, OldFile> oldFiles;
    if (previous) {
        const int count = int(previous->files.size());
        // The status queries are most of the time of a large plan; they run on a few threads,
        // in batches, while the decisions below stay in order on this one.
        std::vector<OldFile> onDisk(static_cast<std::size_t>(count));
        constexpr int Batch = 256;
        const int batches = (count + Batch - 1) / Batch;
        detail::runClaimed(batches, detail::workerThreads(batches), [&](int batch, int) {
            for (int i = batch * Batch; i < std::min(count, (batch + 1) * Batch); ++i) {
                const QFileInfo info(dir.filePath(previous->files.at(i).path));
                const bool isFile = info.isFile();
                onDisk[std::size_t(i)] = OldFile { i, isFile, isFile ? info.size() : 0 };
            }
            return true;
        });
        oldFiles.reserve(count);
        qsizetype chunkCount = 0;
        for (const ManifestFile &file : previous->files)
            chunkCount += file.chunks.size();
        plan.localChunks.reserve(chunkCount);
        for (int i = 0; i < count; ++i) {
            const ManifestFile &file = previous->files.at(i);
            const OldFile &old = onDisk[std::size_t(i)];
            const QString lower = file.path.toLower();
            oldFiles.insert(lower, old);
            if (!old.exists || (installedDigests && !holds(lower, file.sha256)))
                continue;
            for (const ManifestChunk &chunk : file.chunks) {
                // The first place found wins; the key shares the manifest's string.
                if (!plan.localChunks.contains(chunk.hash))
                    plan.localChunks.emplace(chunk.hash,
                                             ChunkSource { file.path, chunk.offset, chunk.size });
            }
        }
    }

    // Files of the new build already in place (an interrupted commit moved them in) hold the new
    // build's chunks.
    if (installedDigests) {
        for (const ManifestFile &file : manifest.files) {
            if (!holds(file.path.toLower(), file.sha256))
                continue;
            const QString onDisk = previous && oldFiles.contains(file.path.toLower())
                ? previous->files.at(oldFiles.value(file.path.toLower()).index).path
                : file.path;
            for (const ManifestChunk &chunk : file.chunks) {
                if (!plan.localChunks.contains(chunk.hash))
                    plan.localChunks.emplace(chunk.hash,
                                             ChunkSource { onDisk, chunk.offset, chunk.size });
            }
        }
    }

    QSet<QString> newPaths;
    newPaths.reserve(manifest.files.size());
    QSet<QString> queued;
    for (int i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile &file = manifest.files.at(i);
        const QString lower = file.path.toLower();
        newPaths.insert(lower);
        if (installedDigests) {
            if (holds(lower, file.sha256) && !dirtyPaths.contains(file.path))
                continue;
        } else if (previous) {
            const auto old = oldFiles.constFind(lower);
            if (old != oldFiles.cend() && old->exists && old->size == file.size
                && previous->files.at(old->index).sha256 == file.sha256
                && !dirtyPaths.contains(file.path))
                continue;
        }
        plan.filesToWrite.append(i);
        plan.writeBytes = saturatedAdd(plan.writeBytes, file.size);
        for (const ManifestChunk &chunk : file.chunks) {
            if (plan.localChunks.contains(chunk.hash) || queued.contains(chunk.hash))
                continue;
            queued.insert(chunk.hash);
            plan.chunksToDownload.append(ChunkRef { chunk.hash, chunk.size, chunk.csize });
            plan.downloadBytes = saturatedAdd(plan.downloadBytes, chunk.csize);
        }
    }

    if (previous) {
        for (const ManifestFile &file : previous->files) {
            if (!newPaths.contains(file.path.toLower()))
                plan.filesToDelete.append(file.path);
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
