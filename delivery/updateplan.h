#pragma once

#include "delivery/flatstringhash.h"
#include "delivery/manifest.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace ql {

// A place inside an installed file of the previous build that holds a chunk.
struct ChunkSource
{
    QString path; // manifest path of the installed file
    qint64 offset = 0;
    qint64 size = 0;
};

// One chunk to fetch into the chunk store as the file <hash>.
struct ChunkRef
{
    QString hash;
    qint64 size = 0;
    qint64 csize = 0;
};

// What an install job writes, downloads, copies out of installed files and deletes.
struct UpdatePlan
{
    QList<int> filesToWrite; // indices into the new manifest's files
    QStringList filesToDelete; // paths as the previous manifest writes them
    FlatStringHash<ChunkSource> localChunks; // chunk hash to a place in an installed file
    QList<ChunkRef> chunksToDownload; // each hash once, in the order first needed
    qint64 downloadBytes = 0; // sum of csize over chunksToDownload
    qint64 writeBytes = 0; // sum of the sizes of the files to write

    // The free space the job insists on: the work plus 5 %, but at least 256 MiB more.
    qint64 requiredDiskSpace() const;
};

// What the installed files hold now: lower-cased manifest path to the SHA-256 of the file on
// disk, for the files that were read (see hashInstalledFiles).
using InstalledDigests = QHash<QString, QString>;

// Compares the new manifest with the previous one (none for a first install) and with what is
// in installDir. Files in dirtyPaths (manifest paths) are rewritten even when they look
// unchanged. Reads only file sizes. GUI thread; the status queries, the decision for each file,
// the table of local chunks and its lookups run on pool threads meanwhile, with the caller taking
// part, so a busy pool only slows it.
//
// With installed digests (an interrupted commit may have left any mix of builds in the folder)
// no file is trusted by its size: a file is kept only when its digest is the new build's, an
// installed file serves as a chunk source only when its digest is that of the manifest whose
// chunks are taken from it (the previous build's, or the new build's for a file already in
// place), and a file whose digest is unknown is neither.
UpdatePlan planUpdate(const Manifest &manifest, const std::optional<Manifest> &previous,
                      const QString &installDir, const QSet<QString> &dirtyPaths = {},
                      const InstalledDigests *installedDigests = nullptr);
// The same, with the paths as verifyInstalledFiles reports them.
UpdatePlan planUpdate(const Manifest &manifest, const std::optional<Manifest> &previous,
                      const QString &installDir, const QStringList &dirtyPaths);

} // namespace ql
