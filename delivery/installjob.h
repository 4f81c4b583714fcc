#pragma once

#include "delivery/chunkdownloader.h"
#include "delivery/libraryfolder.h"
#include "delivery/manifest.h"
#include "delivery/updateplan.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThread;
class QTimer;

namespace ql {

namespace platform {
class FileSystem;
}

struct AssembleResult;
class EarlyStaging;

// One install, update or repair of one slot: (verify,) plan, download the missing chunks on a
// thread of its own, assemble and check the files in the staging folder on the pool, commit
// them, record the build and clear the folders on the pool.
// Never touches the queue or the slot's records. GUI thread.
class InstallJob : public QObject
{
    Q_OBJECT

public:
    enum State {
        Idle,
        Verifying,
        Planning,
        Downloading,
        Assembling,
        Committing,
        Paused,
        Finished,
        Failed,
    };
    Q_ENUM(State)

    struct Request
    {
        Manifest manifest; // the build to install, already verified
        std::optional<Manifest> oldManifest; // the build installed now; none for a first install
        QStringList baseUrls; // mirrors that passed the URL rule
        InstallPaths paths;
        ChunkDownloaderSettings downloaderSettings;
        bool verifyFirst = false; // check every installed file first (repair)
        // The slot's record says "installing": an earlier commit may have stopped part-way (or
        // after its end), so the install folder may hold any mix of builds. The installed files
        // are read before the plan, and none is trusted on its size alone.
        bool resumingInterrupted = false;
        // Called after a successful commit and before the staging and chunk folders go: writes
        // the committed build's records. Runs on the pool thread of the commit, never beside
        // another task of the job. A failure (with its reason) fails the job and keeps
        // the folders, so that a later run finds the files in place and fetches nothing again.
        std::function<bool(QString *error)> recordCommitted;
        bool checkDiskSpace = true;
        // Files are staged while the download goes on once the job fetches at least this many
        // bytes; below it the download is too short to hide any of the assembly.
        qint64 stageBesideDownloadFrom = qint64(64) << 20;
        // Files staged beside the download go to the disk in rounds of about this many bytes;
        // the chunks only they needed go once their round is there.
        qint64 stagedRoundBytes = qint64(256) << 20;
        platform::FileSystem *fileSystem
            = nullptr; // free space and file replacement; null: the system's
    };

    // What pool tasks share with the job; nothing else of the job reaches them.
    struct Shared
    {
        std::atomic<bool> cancel { false };
        std::atomic<bool> alive { true };
        std::atomic<qint64> bytesDone { 0 };
        // Pool tasks of this job still running; cancel waits for them before it deletes folders.
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };

    explicit InstallJob(Request request, QObject *parent = nullptr);
    ~InstallJob() override;

    void start();
    // Stops the job and deletes its staging and chunk folders; false while Committing or
    // Finished. Waits for a pool task of the job to see the flag and end first.
    bool cancel();
    // Only while Downloading: stops the download and keeps every fetched byte on disk.
    void pause();
    void setBytesPerSecondLimit(qint64 limit);
    // For an owner that lets go of the job: stops the download and the pool task at once and
    // drops every result still on its way, leaving the folders as they are (as the destructor
    // does). The job does nothing more afterwards.
    void abandon();
    // Seconds left, never negative; -1 when unknown or when nothing remains.
    qint64 etaSeconds() const;

    State state() const { return m_state; }
    QString error() const { return m_error; }
    // Capped to their totals, so the progress shown never passes them.
    qint64 downloaded() const;
    qint64 downloadTotal() const { return m_updatePlan->downloadBytes; }
    qint64 written() const;
    qint64 writeTotal() const { return m_updatePlan->writeBytes; }
    double downloadSpeed() const { return m_downloadSpeed; }
    double writeSpeed() const { return m_writeSpeed; }
    QByteArray chunkStates() const { return m_chunkStates; }
    const UpdatePlan &updatePlan() const { return *m_updatePlan; }
    // Verification or assembly tasks of this job queued or running on the pool now.
    int runningPoolTasks() const;

signals:
    void stateChanged(ql::InstallJob::State state);
    void progress();
    void finished();
    void failed(const QString &reason);

private:
    void runVerify();
    void runHashInstalled();
    void plan();
    struct Planned;
    void onPlanned(Planned planned);
    void startDownloading(const QList<ChunkRef> &chunks);
    void runAssemble();
    void onAssembled(const AssembleResult &result);
    void onCommitted(bool committed, bool recorded, const QString &error);
    void fail(const QString &reason);
    void stopDownloader();
    void stopEarlyStaging();
    void onProgressTick();
    void setState(State state);
    void waitForPoolTasks();

    Manifest m_manifest;
    std::optional<Manifest> m_oldManifest;
    QStringList m_baseUrls;
    InstallPaths m_paths;
    ChunkDownloaderSettings m_downloaderSettings;
    bool m_verifyFirst = false;
    bool m_resumingInterrupted = false;
    std::function<bool(QString *error)> m_recordCommitted;
    std::optional<InstalledDigests> m_installedDigests;
    bool m_checkDiskSpace = true;
    qint64 m_stageBesideDownloadFrom = 0;
    qint64 m_stagedRoundBytes = 0;
    platform::FileSystem *m_fileSystem = nullptr;
    // Shared with the assembly and the commit on the pool instead of copied for them: at
    // 400,000 files a copy of the plan costs the job's thread more than a frame.
    std::shared_ptr<UpdatePlan> m_updatePlan = std::make_shared<UpdatePlan>();
    QSet<QString> m_dirtyPaths;
    QByteArray m_chunkStates;
    QHash<QString, int> m_chunkIndex;
    // Chunks this job's downloaders stored after checking them: the assembly need not hash them
    // again while each file's digest matches.
    QSet<QString> m_checkedChunks;
    // Stages files while the download goes on; null outside the first download pass.
    std::shared_ptr<EarlyStaging> m_early;
    State m_state = Idle;
    QString m_error;
    QThread *m_downloaderThread = nullptr;
    ChunkDownloader *m_downloader = nullptr;
    quint64 m_downloadPass = 0; // numbers the downloaders, so a stopped one's last word is known
    QTimer *m_progressTimer = nullptr;
    std::shared_ptr<Shared> m_shared;
    qint64 m_downloaded = 0;
    int m_assembleAttempts = 0;
    qint64 m_lastDownloaded = 0;
    qint64 m_lastBytesDone = 0;
    QElapsedTimer m_elapsed;
    double m_downloadSpeed = 0;
    double m_writeSpeed = 0;
};

// Bytes of the chunks already in the chunk folder: csize for a stored chunk, the part file's
// size (at most csize) for one being fetched.
qint64 bytesAlreadyFetched(const QString &chunksDir, const QList<ChunkRef> &chunks);

} // namespace ql
