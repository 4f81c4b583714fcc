#include "delivery/updateplan.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace ql {

qint64 UpdatePlan::requiredDiskSpace() const
{
    const qint64 work = writeBytes + downloadBytes;
    return work + std::max<qint64>(work / 20, 268435456);
}

UpdatePlan planUpdate(const Manifest &manifest, const std::optional<Manifest> &previous,
                      const QString &installDir, const QSet<QString> &dirtyPaths)
{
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
        oldFiles.reserve(previous->files.size());
        for (int i = 0; i < previous->files.size(); ++i) {
            const ManifestFile &file = previous->files.at(i);
            const QFileInfo info(dir.filePath(file.path));
            OldFile old{i, info.isFile(), info.isFile() ? info.size() : 0};
            oldFiles.insert(file.path.toLower(), old);
            if (!old.exists)
                continue;
            for (const ManifestChunk &chunk : file.chunks) {
                if (!plan.localChunks.contains(chunk.hash))
                    plan.localChunks.insert(chunk.hash, ChunkSource{file.path, chunk.offset, chunk.size});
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
        if (previous) {
            const auto old = oldFiles.constFind(lower);
            if (old != oldFiles.cend() && old->exists && old->size == file.size
                && previous->files.at(old->index).sha256 == file.sha256 && !dirtyPaths.contains(file.path))
                continue;
        }
        plan.filesToWrite.append(i);
        plan.writeBytes += file.size;
        for (const ManifestChunk &chunk : file.chunks) {
            if (plan.localChunks.contains(chunk.hash) || queued.contains(chunk.hash))
                continue;
            queued.insert(chunk.hash);
            plan.chunksToDownload.append(ChunkRef{chunk.hash, chunk.size, chunk.csize});
            plan.downloadBytes += chunk.csize;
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

} // namespace ql
