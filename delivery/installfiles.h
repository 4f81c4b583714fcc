#pragma once

#include "delivery/libraryfolder.h"
#include "delivery/manifest.h"
#include "delivery/updateplan.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ql {

namespace platform {
class FileSystem;
}

// Progress of a worker function: bytes done since the last call. Called from worker threads.
using ByteProgress = std::function<void(qint64)>;

// The outcome of one assembly run.
struct AssembleResult
{
    bool ok = false; // every file to write is staged and checked
    QString error; // a hard failure; empty when only chunks were missing
    QSet<QString> missingChunks; // chunks neither the store nor a local source could supply
};

// What readChunk keeps across the chunks of one assembly: the local source file open now, and
// buffers reused from chunk to chunk.
struct LocalChunkReader
{
    explicit LocalChunkReader(const QString &installDir)
        : installDir(installDir)
    {
    }

    QDir installDir;
    QString openPath;
    std::unique_ptr<QFile> file;
    QByteArray compressed;
};

// The staged copy of a file: stagingDir/<sha256>.staged, shared by files of identical content.
QString stagedFilePath(const InstallPaths &paths, const ManifestFile &file);

// The staged files of one assembly on their way to the disk. Each is written under its part
// name and closed without waiting for the disk (its write-back is started); a round of them is
// then synced as a batch and each renamed to its staged name, so that a file under a staged name
// is always whole, checked and on the disk. Thread-safe.
class StagedBatch
{
public:
    struct Entry
    {
        int item = 0;
        QString partPath;
        QString stagedPath;
    };
    // Called once per entry with its item and an error text (empty: staged), on the thread that
    // synced its round.
    using Outcome = std::function<void(int item, const QString &error)>;

    // Once *stop is set, a round is no longer renamed (nor its outcomes called): its part files
    // stay, and a later run, which never takes a part file, builds them again. A job that lets
    // go of its files sets it, so that nothing it renames can meet the next job's files.
    // roundBytes: a round is synced once it holds this many bytes; the default is large enough
    // that the disk writes a round while the assembly goes on, small enough that a cancelled run
    // syncs little.
    explicit StagedBatch(Outcome outcome, const std::atomic<bool> *stop = nullptr,
                         qint64 roundBytes = qint64(256) << 20);

    // Takes a written and closed part file; when a round is full, the caller syncs it.
    void add(Entry entry, qint64 size);
    // Syncs and renames what is left. Call once every writer has ended.
    void flush();

private:
    void finish(std::vector<Entry> round);
    void rename(const Entry &entry);
    void fail(const Entry &entry, const std::string &error);

    Outcome m_outcome;
    const std::atomic<bool> *m_stop = nullptr;
    qint64 m_roundBytes = 0;
    std::mutex m_mutex;
    std::vector<Entry> m_pending;
    qint64 m_bytes = 0;
};

// What one thread reuses from file to file while it stages files.
struct StagingWorker
{
    explicit StagingWorker(const QString &installDir)
        : reader(installDir)
    {
    }

    LocalChunkReader reader;
    QByteArray bytes;
};

// What stageFile came to.
struct StagedFile
{
    enum Outcome {
        AlreadyStaged, // under its staged name already: whole, checked and on the disk
        Built, // written and checked under partPath, for a StagedBatch to finish
        Missing, // chunks neither the store nor a local source could supply
        Failed, // error says why
    };
    Outcome outcome = Failed;
    QString error;
    QSet<QString> missing;
    QString partPath;
    QString stagedPath;
};

// Builds one file of the plan under "<staged name>.part" from its chunks and checks it (see
// assembleFiles). counted: bytes of this file reported to onBytes so far, so that a second try
// reports only what the first did not; a file already staged reports its size. Worker thread.
StagedFile stageFile(const ManifestFile &file, const UpdatePlan &plan, const InstallPaths &paths,
                     const std::atomic<bool> *cancel, const QSet<QString> *checkedChunks,
                     StagingWorker &worker, const ByteProgress &onBytes, qint64 &counted);

// The staged files in the staging folder: the content digest of each "<sha256>.staged" that is a
// regular file of our own, to its size. Empty when the folder is missing. Worker thread.
QHash<QString, qint64> listStagedFiles(const QString &stagingDir);

// The manifest paths of files that are missing, of the wrong size or of the wrong digest, in
// manifest order. A cancelled run returns what it found so far. Spreads the hashing over
// several threads; onBytes gets the manifest size of every file examined. Worker thread.
QStringList verifyInstalledFiles(const Manifest &manifest, const QString &installDir,
                                 const std::atomic<bool> *cancel, const ByteProgress &onBytes);

// Reads every installed file that the plan of an interrupted install would otherwise take on its
// size: each path of the new build and of the previous one (when there is one) whose file
// exists with the size one of the two manifests gives it. Returns lower-cased manifest path to
// the file's SHA-256; a file that cannot be read is left out. A cancelled run returns what it
// has. onBytes gets the size of every file read. Worker thread.
InstalledDigests hashInstalledFiles(const Manifest &manifest,
                                    const std::optional<Manifest> &previous,
                                    const QString &installDir, const std::atomic<bool> *cancel,
                                    const ByteProgress &onBytes);

// Rebuilds every file of plan.filesToWrite in the staging folder from chunks and checks it.
// Missing chunks are collected, not a failure; a hard failure ("cannot create %1",
// "cannot write %1: %2", "cancelled", "%1 does not match its checksum") ends the run. Staged
// files finished before stay and are reused: a file under its staged name is whole, checked and
// synced to the disk (files are written under "<staged name>.part" and synced in batches before
// they take their staged names). checkedChunks: stored chunks the caller has just checked; they
// are not hashed again while the whole file's digest matches (on a mismatch the file is built
// again with every chunk checked). Worker thread.
AssembleResult assembleFiles(const Manifest &manifest, const UpdatePlan &plan,
                             const InstallPaths &paths, const std::atomic<bool> *cancel,
                             const ByteProgress &onBytes,
                             const QSet<QString> *checkedChunks = nullptr);

// The execute bits (of 0111) that a manifest's "mode" asks for: the mode read as an octal
// permission string of three or four digits ("0755", "755"); 0 for any other text, and for
// every bit outside the execute bits.
unsigned executeBitsOfMode(const QString &mode);

// Moves (or, for all but the last file of identical content, copies) each staged file into the
// install folder and deletes what the build no longer has; a file in use is tried five times,
// 100 ms apart, before "cannot replace %1: %2". Each file gets the execute bits of its mode
// before it moves in ("cannot set the mode of %1: %2"); the Windows file system ignores them.
// fileSystem null: the system's. Any thread; it waits for the disk, so not the GUI thread for a
// whole build.
bool commitStagedFiles(const Manifest &manifest, const UpdatePlan &plan, const InstallPaths &paths,
                       QString *error = nullptr, platform::FileSystem *fileSystem = nullptr);

// Deletes one installed file by manifest path and prunes the folders it leaves empty, never the
// install folder itself. An unsafe path, a path through a linked folder (which leads out of the
// install folder), a missing file or a folder is left alone and passes; a file that is itself a
// link loses the link only.
bool removeInstalledFile(const QDir &installDir, QString *error, const QString &path);

// Deletes the folder at path and everything in it, its own files on a few threads (a chunk folder
// holds thousands; their removal waits on the file system one by one). A link at path or inside
// (a junction on Windows too) is removed, never followed. True when the folder is gone (or never
// was). Worker thread.
bool removeFolder(const QString &path);

// Takes the folder at path out of the way at once and deletes it on a pool thread: it is renamed
// to a sibling "<name>.discarded-<random>" first, so that its name is free for a job that starts
// right after and nothing writes into what is being deleted. Siblings of that form that an exit or
// a crash left behind go with it (those a pool thread is deleting already are left to it). A folder
// that cannot be renamed is deleted before the call returns; a link at path is removed, never
// followed. Any thread.
void discardFolder(const QString &path);

// Bytes free for the user on the volume that would hold installDir (the nearest existing
// ancestor is asked when it does not exist yet); none when it cannot be read.
std::optional<qint64> availableDiskSpace(const QString &installDir,
                                         platform::FileSystem *fileSystem = nullptr);

// The file system of this machine, shared by every caller that is not handed one.
platform::FileSystem &systemFileSystem();

} // namespace ql
