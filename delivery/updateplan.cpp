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

constexpr std::size_t PrefetchAhead = FlatStringHash<int>::PrefetchAhead;

// Runs work(begin, end) over the items below count, in batches of files claimed by a few pool
// threads and the caller; the items of one batch are handed over in order on one thread.
template<typename Work> void inBatches(int count, const Work &work)
{
    constexpr int Batch = 256;
    const int batches = (count + Batch - 1) / Batch;
    detail::runClaimed(batches, detail::workerThreads(batches), [&](int batch, int) {
        work(batch * Batch, std::min(count, (batch + 1) * Batch));
        return true;
    });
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
        std::size_t lowerHash = 0;
        qint64 size = 0;
        bool exists = false;
    };
    std::vector<OldFile> oldFiles(static_cast<std::size_t>(oldCount));
    // The hashes of the previous build's chunks, file after file; where each file's begin.
    std::vector<std::size_t> chunkStart(static_cast<std::size_t>(oldCount) + 1, 0);
    for (int i = 0; i < oldCount; ++i)
        chunkStart[std::size_t(i) + 1]
            = chunkStart[std::size_t(i)] + std::size_t(previous->files.at(i).chunks.size());
    std::vector<std::size_t> chunkHashes(chunkStart.back());
    // The table of local chunks as each previous file would add to it, made beside the status
    // queries: the entries of a file that cannot serve as a source stay empty.
    std::vector<FlatStringHash<ChunkSource>::Entry> chunkEntries(chunkStart.back());
    // Previous files by lower-cased path, with the same hashes as the chunk table.
    FlatStringHash<int> oldByPath(plan.localChunks.seed());
    // The new build's paths lower-cased.
    const int newCount = int(manifest.files.size());
    std::vector<QString> newLower(static_cast<std::size_t>(newCount));
    // The status queries, the lower-casing and the hashing of keys run on a few threads, the old
    // files first and then the new ones; every decision below is taken in order.
    const auto prepare = [&](int item) {
        if (item >= oldCount) {
            newLower[std::size_t(item - oldCount)]
                = manifest.files.at(item - oldCount).path.toLower();
            return;
        }
        const ManifestFile &file = previous->files.at(item);
        const QFileInfo info(dir.filePath(file.path));
        OldFile &old = oldFiles[std::size_t(item)];
        old.lower = file.path.toLower();
        old.lowerHash = oldByPath.hashOf(old.lower);
        old.exists = info.isFile();
        old.size = old.exists ? info.size() : 0;
        if (!old.exists || (installedDigests && !holds(old.lower, file.sha256)))
            return;
        for (std::size_t at = chunkStart[std::size_t(item)];
             const ManifestChunk &chunk : file.chunks) {
            chunkHashes[at] = plan.localChunks.hashOf(chunk.hash);
            chunkEntries[at++]
                = { chunk.hash, ChunkSource { file.path, chunk.offset, chunk.size } };
        }
    };
    inBatches(oldCount + newCount, [&](int begin, int end) {
        for (int item = begin; item < end; ++item)
            prepare(item);
    });

    // Paths equal but for letter case (a manifest the parser refuses) share one entry of
    // oldByPath, the later file's, as in any map keyed by that path.
    bool caseTwins = false;
    // A previous file whose lower-cased path some new file has.
    std::vector<char> matched(static_cast<std::size_t>(oldCount), 0);
    const auto oldIndexOf = [&](const QString &lower) {
        const auto it = oldByPath.constFind(lower);
        return it == oldByPath.cend() ? -1 : *it;
    };

    // Whether the new file i can stay as it is, oldIndex being the previous file of its path.
    const auto keeps = [&](int i, int oldIndex) {
        const ManifestFile &file = manifest.files.at(i);
        if (dirtyPaths.contains(file.path))
            return false;
        if (installedDigests)
            return holds(newLower[std::size_t(i)], file.sha256);
        if (oldIndex < 0)
            return false;
        const OldFile &old = oldFiles[std::size_t(oldIndex)];
        return old.exists && old.size == file.size
            && previous->files.at(oldIndex).sha256 == file.sha256;
    };

    // Two independent halves, one of them on a pool thread: the table of local chunks (the
    // largest structure of the plan; the first place found wins, the keys share the manifest's
    // strings) and the decisions which files to keep, write and delete. The chunks to download
    // need both and come after.
    const auto collectLocalChunks = [&] {
        plan.localChunks.assign(std::move(chunkEntries), chunkHashes);
    };
    const auto decideFiles = [&] {
        oldByPath.reserve(oldCount);
        for (int i = 0; i < oldCount; ++i) {
            if (i + int(PrefetchAhead) < oldCount)
                oldByPath.prefetch(oldFiles[std::size_t(i) + PrefetchAhead].lowerHash);
            const OldFile &old = oldFiles[std::size_t(i)];
            const auto [entry, added] = oldByPath.tryInsert(old.lower, old.lowerHash);
            *entry = i;
            caseTwins = caseTwins || !added;
        }
        // Each new file is decided on its own, in batches on a few threads. Builds mostly list
        // their files in the same order, so the previous file after the last one found is tried
        // before the map; with case twins only the map knows which one wins.
        std::vector<int> oldOf(static_cast<std::size_t>(newCount), -1);
        std::vector<char> write(static_cast<std::size_t>(newCount), 0);
        inBatches(newCount, [&](int begin, int end) {
            int next = -1;
            for (int i = begin; i < end; ++i) {
                const QString &lower = newLower[std::size_t(i)];
                int oldIndex = -1;
                if (!caseTwins && next >= 0 && next < oldCount
                    && oldFiles[std::size_t(next)].lower == lower)
                    oldIndex = next;
                else if (oldCount > 0)
                    oldIndex = oldIndexOf(lower);
                if (oldIndex >= 0)
                    next = oldIndex + 1;
                oldOf[std::size_t(i)] = oldIndex;
                write[std::size_t(i)] = !keeps(i, oldIndex);
            }
        });
        for (int i = 0; i < newCount; ++i) {
            if (oldOf[std::size_t(i)] >= 0)
                matched[std::size_t(oldOf[std::size_t(i)])] = 1;
            if (write[std::size_t(i)]) {
                plan.filesToWrite.append(i);
                plan.writeBytes = saturatedAdd(plan.writeBytes, manifest.files.at(i).size);
            }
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
        for (int i = 0; i < newCount; ++i) {
            const ManifestFile &file = manifest.files.at(i);
            const QString &lower = newLower[std::size_t(i)];
            if (!holds(lower, file.sha256))
                continue;
            const int oldIndex = oldIndexOf(lower);
            const QString onDisk = oldIndex >= 0 ? previous->files.at(oldIndex).path : file.path;
            for (const ManifestChunk &chunk : file.chunks) {
                const auto [source, added] = plan.localChunks.tryInsert(chunk.hash);
                if (added)
                    *source = ChunkSource { onDisk, chunk.offset, chunk.size };
            }
        }
    }

    // The chunks of the files to write in order, each with its hash and whether an installed
    // file holds it, found in batches on a few threads.
    struct Needed
    {
        const ManifestChunk *chunk = nullptr;
        std::size_t hash = 0;
        bool local = false;
    };
    const int writeCount = int(plan.filesToWrite.size());
    std::vector<std::size_t> neededStart(static_cast<std::size_t>(writeCount) + 1, 0);
    for (int k = 0; k < writeCount; ++k)
        neededStart[std::size_t(k) + 1] = neededStart[std::size_t(k)]
            + std::size_t(manifest.files.at(plan.filesToWrite.at(k)).chunks.size());
    std::vector<Needed> needed(neededStart.back());
    inBatches(writeCount, [&](int begin, int end) {
        std::size_t at = neededStart[std::size_t(begin)];
        for (int k = begin; k < end; ++k) {
            for (const ManifestChunk &chunk : manifest.files.at(plan.filesToWrite.at(k)).chunks) {
                const std::size_t hash = plan.localChunks.hashOf(chunk.hash);
                needed[at++] = Needed { &chunk, hash,
                                        plan.localChunks.constFind(chunk.hash, hash)
                                            != plan.localChunks.cend() };
            }
        }
    });
    FlatStringHash<char> queued(plan.localChunks.seed());
    queued.reserve(qsizetype(needed.size()));
    for (std::size_t k = 0; k < needed.size(); ++k) {
        if (k + PrefetchAhead < needed.size())
            queued.prefetch(needed[k + PrefetchAhead].hash);
        const Needed &chunk = needed[k];
        if (chunk.local || !queued.tryInsert(chunk.chunk->hash, chunk.hash).second)
            continue;
        plan.chunksToDownload.append(
            ChunkRef { chunk.chunk->hash, chunk.chunk->size, chunk.chunk->csize });
        plan.downloadBytes = saturatedAdd(plan.downloadBytes, chunk.chunk->csize);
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
