#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace ql {

struct UpdatePlan;
struct InstallPaths;
struct LocalChunkReader;

// One piece of a file: named by the SHA-256 of its uncompressed bytes, stored zstd-compressed.
struct ManifestChunk
{
    QString hash;
    qint64 offset = 0;
    qint64 size = 0; // uncompressed, 1 to 4194304
    qint64 csize = 0; // compressed, as served and stored

    // The chunk's uncompressed bytes, from the chunk store or else from the plan's local source;
    // true only when they match the hash. A damaged store file is deleted so that it is fetched
    // again. Runs on a worker thread during assembly.
    bool readChunk(const UpdatePlan &plan, const InstallPaths &paths, LocalChunkReader &reader,
                   QByteArray &out) const;
};

struct ManifestFile
{
    QString path; // relative, '/'-separated, as written in the manifest
    qint64 size = 0;
    QString mode; // kept unchanged
    QString sha256; // of the whole file; also names its staged copy
    QList<ManifestChunk> chunks;
};

struct LaunchEntry
{
    QString name;
    QString exe; // manifest path of a file of the build
    QString args;
};

// One build as the launcher reads it.
struct Manifest
{
    qint64 appId = 0;
    qint64 buildId = 0;
    QString depot;
    QString platform;
    QString arch;
    qint64 totalSize = 0;
    QList<ManifestFile> files;
    QList<LaunchEntry> launch;
    QStringList prerequisites;

    // Uninstall: deletes every file this manifest lists from installDir (pruning folders left
    // empty) and then installDir itself when it is empty. Other files stay. A missing installDir
    // means there is nothing to delete. Fails with "cannot remove %1" at the first file that
    // cannot be deleted. GUI thread.
    bool removeManifestFiles(const QString &installDir, QString *error = nullptr) const;
};

// The largest chunk a manifest may name, uncompressed.
inline constexpr qint64 MaxChunkSize = 4194304;

// Parses the signed manifest bytes. On failure returns false with the first rule broken as a
// technical text and leaves out untouched. Safe on any thread.
bool parseManifest(const QByteArray &bytes, Manifest &out, QString *error = nullptr);

// True when a manifest path is relative, stays inside its folder, names no device (CON, COM0-9,
// COM¹-³, LPT0-9 ... with or without an extension) and has no part above 255 UTF-16 units.
// Safe on any thread.
bool isSafeManifestPath(const QString &path);

// The same uninstall as Manifest::removeManifestFiles, for callers holding the manifest.
bool removeManifestFiles(const Manifest &manifest, const QString &installDir,
                         QString *error = nullptr);

} // namespace ql
