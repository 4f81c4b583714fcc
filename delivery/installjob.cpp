#include "delivery/installjob.h"

#include "delivery/installfiles.h"
#include "delivery/ownfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcInstall, "ql.delivery.install")

namespace ql {

namespace {

constexpr int ProgressIntervalMs = 500;
constexpr int MaxAssemblies = 3;

// Counts a pool task of the job from its queuing to its end, so that cancel can wait for it.
class TaskGuard
{
public:
    explicit TaskGuard(std::shared_ptr<InstallJob::Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    ~TaskGuard()
    {
        std::lock_guard lock(m_shared->mutex);
        if (--m_shared->running == 0)
            m_shared->idle.notify_all();
    }

private:
    std::shared_ptr<InstallJob::Shared> m_shared;
};

void beginTask(const std::shared_ptr<InstallJob::Shared> &shared)
{
    std::lock_guard lock(shared->mutex);
    ++shared->running;
}

} // namespace

qint64 bytesAlreadyFetched(const QString &chunksDir, const QList<ChunkRef> &chunks)
{
    const QDir dir(chunksDir);
    qint64 total = 0;
    // Only regular files count: a link under a chunk's name holds nothing of ours.
    for (const ChunkRef &chunk : chunks) {
        if (isOwnFile(dir.filePath(chunk.hash))) {
            total += chunk.csize;
            continue;
        }
        const QString part = dir.filePath(chunk.hash + QStringLiteral(".part"));
        if (isOwnFile(part))
            total += std::min(QFileInfo(part).size(), chunk.csize);
    }
    return total;
}

InstallJob::InstallJob(Request request, QObject *parent)
    : QObject(parent)
    , m_manifest(std::move(request.manifest))
    , m_oldManifest(std::move(request.oldManifest))
    , m_baseUrls(std::move(request.baseUrls))
    , m_paths(std::move(request.paths))
    , m_downloaderSettings(request.downloaderSettings)
    , m_verifyFirst(request.verifyFirst)
    , m_resumingInterrupted(request.resumingInterrupted)
    , m_recordCommitted(std::move(request.recordCommitted))
    , m_checkDiskSpace(request.checkDiskSpace)
    , m_fileSystem(request.fileSystem)
    , m_progressTimer(new QTimer(this))
    , m_shared(std::make_shared<Shared>())
{
    m_progressTimer->setInterval(ProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &InstallJob::onProgressTick);
}

InstallJob::~InstallJob()
{
    abandon();
    // A commit is not stopped part-way by the flag; it still uses the file system it was
    // handed, which may go with the owner, so it ends first. The wait lasts one commit.
    if (m_state == Committing)
        waitForPoolTasks();
    // Running pool tasks keep the shared record and drop their results; the staging and chunk
    // folders stay so that a later job resumes.
}

void InstallJob::abandon()
{
    m_shared->alive = false;
    m_shared->cancel = true;
    m_progressTimer->stop();
    stopDownloader();
}

void InstallJob::start()
{
    m_elapsed.start();
    m_progressTimer->start();
    // A repair reads every file anyway; its findings decide what is rewritten.
    if (m_verifyFirst)
        runVerify();
    else if (m_resumingInterrupted)
        runHashInstalled();
    else
        plan();
}

void InstallJob::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged(state);
    emit progress();
}

void InstallJob::runVerify()
{
    setState(Verifying);
    if (m_shared->cancel)
        return; // cancelled from a stateChanged handler
    m_shared->bytesDone = 0;
    const std::shared_ptr<Shared> shared = m_shared;
    const Manifest manifest = m_manifest;
    const QString installDir = m_paths.installDir;
    InstallJob *job = this;
    beginTask(shared);
    QThreadPool::globalInstance()->start([shared, manifest, installDir, job] {
        TaskGuard guard(shared);
        const QStringList bad = verifyInstalledFiles(
            manifest, installDir, &shared->cancel, [shared](qint64 n) { shared->bytesDone += n; });
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [shared, job, bad] {
                if (!shared->alive || shared->cancel)
                    return;
                job->m_dirtyPaths = QSet<QString>(bad.cbegin(), bad.cend());
                shared->bytesDone = 0;
                job->plan();
            },
            Qt::QueuedConnection);
    });
}

void InstallJob::runHashInstalled()
{
    setState(Verifying);
    if (m_shared->cancel)
        return;
    m_shared->bytesDone = 0;
    const std::shared_ptr<Shared> shared = m_shared;
    const Manifest manifest = m_manifest;
    const std::optional<Manifest> previous = m_oldManifest;
    const QString installDir = m_paths.installDir;
    InstallJob *job = this;
    beginTask(shared);
    QThreadPool::globalInstance()->start([shared, manifest, previous, installDir, job] {
        TaskGuard guard(shared);
        InstalledDigests digests
            = hashInstalledFiles(manifest, previous, installDir, &shared->cancel,
                                 [shared](qint64 n) { shared->bytesDone += n; });
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [shared, job, digests = std::move(digests)] {
                if (!shared->alive || shared->cancel)
                    return;
                job->m_installedDigests = digests;
                shared->bytesDone = 0;
                job->plan();
            },
            Qt::QueuedConnection);
    });
}

// What the planning task hands back to the job's thread.
struct InstallJob::Planned
{
    UpdatePlan plan;
    qint64 fetched = 0;
    QHash<QString, int> chunkIndex;
    QByteArray chunkStates;
};

namespace {

// The index of every distinct chunk of the build, in the order of the files, and its state for
// the chunk map: 1 local or not needed, 2 already in the chunk folder, 0 still to fetch.
void buildChunkStates(const Manifest &manifest, const UpdatePlan &plan, const QString &chunksDir,
                      QHash<QString, int> &index, QByteArray &states)
{
    for (const ManifestFile &file : manifest.files) {
        for (const ManifestChunk &chunk : file.chunks) {
            if (!index.contains(chunk.hash))
                index.insert(chunk.hash, int(index.size()));
        }
    }
    states = QByteArray(index.size(), char(1));
    const QDir dir(chunksDir);
    for (const ChunkRef &chunk : plan.chunksToDownload) {
        const auto it = index.constFind(chunk.hash);
        if (it != index.cend())
            states[*it] = isOwnFile(dir.filePath(chunk.hash)) ? char(2) : char(0);
    }
}

} // namespace

void InstallJob::plan()
{
    setState(Planning);
    if (m_shared->cancel)
        return;
    // The plan asks for the status of every installed file and the chunk table grows with the
    // build: at 400,000 files that takes the better part of a second, so it is made on the pool
    // from copies, and only the outcome comes back to the job's thread. The task only reads, so
    // cancel need not wait for it; its result is dropped once the job is cancelled or gone.
    const std::shared_ptr<Shared> shared = m_shared;
    const Manifest manifest = m_manifest;
    const std::optional<Manifest> previous = m_oldManifest;
    const QString installDir = m_paths.installDir;
    const QString chunksDir = m_paths.chunksDir;
    const QSet<QString> dirty = m_dirtyPaths;
    const std::optional<InstalledDigests> digests = m_installedDigests;
    InstallJob *job = this;
    QThreadPool::globalInstance()->start(
        [shared, manifest, previous, installDir, chunksDir, dirty, digests, job] {
            auto planned = std::make_shared<Planned>();
            planned->plan
                = planUpdate(manifest, previous, installDir, dirty, digests ? &*digests : nullptr);
            planned->fetched = bytesAlreadyFetched(chunksDir, planned->plan.chunksToDownload);
            buildChunkStates(manifest, planned->plan, chunksDir, planned->chunkIndex,
                             planned->chunkStates);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [shared, job, planned] {
                    if (shared->alive && !shared->cancel && job->m_state == Planning)
                        job->onPlanned(std::move(*planned));
                },
                Qt::QueuedConnection);
        });
}

void InstallJob::onPlanned(Planned planned)
{
    *m_updatePlan = std::move(planned.plan);
    m_chunkIndex = std::move(planned.chunkIndex);
    m_chunkStates = std::move(planned.chunkStates);
    // A plan that writes and fetches nothing needs no space: a clean Verify on a nearly full
    // disk must not fail.
    const bool hasWork
        = !m_updatePlan->filesToWrite.isEmpty() || !m_updatePlan->chunksToDownload.isEmpty();
    if (m_checkDiskSpace && hasWork) {
        const qint64 needed = m_updatePlan->requiredDiskSpace();
        const std::optional<qint64> available
            = availableDiskSpace(m_paths.installDir, m_fileSystem);
        if (available && *available < needed) {
            fail(QStringLiteral("Not enough disk space: %1 MB needed, %2 MB free.")
                     .arg(needed / 1048576)
                     .arg(*available / 1048576));
            return;
        }
    }
    m_downloaded = m_lastDownloaded = planned.fetched;
    if (!m_updatePlan->chunksToDownload.isEmpty())
        startDownloading(m_updatePlan->chunksToDownload);
    else
        runAssemble();
}

void InstallJob::startDownloading(const QList<ChunkRef> &chunks)
{
    setState(Downloading);
    if (m_shared->cancel || m_state != Downloading)
        return;
    stopDownloader();
    m_downloaderThread = new QThread;
    m_downloader = new ChunkDownloader(chunks, m_baseUrls, m_paths.chunksDir, m_downloaderSettings);
    m_downloader->moveToThread(m_downloaderThread);
    connect(m_downloaderThread, &QThread::started, m_downloader, &ChunkDownloader::start);
    connect(m_downloaderThread, &QThread::finished, m_downloader, &QObject::deleteLater);
    connect(m_downloader, &ChunkDownloader::bytesReceived, this,
            [this](qlonglong delta) { m_downloaded += delta; });
    connect(m_downloader, &ChunkDownloader::chunkFinished, this, [this](const QString &hash) {
        const auto it = m_chunkIndex.constFind(hash);
        if (it != m_chunkIndex.cend())
            m_chunkStates[*it] = char(2);
        m_checkedChunks.insert(hash);
    });
    // A downloader's end may already be posted when it is stopped (pause, cancel, a new pass);
    // such a late word belongs to no running pass and must not revive the job.
    const quint64 pass = ++m_downloadPass;
    connect(m_downloader, &ChunkDownloader::finished, this, [this, pass] {
        if (!m_downloader || m_downloadPass != pass)
            return;
        stopDownloader();
        runAssemble();
    });
    connect(m_downloader, &ChunkDownloader::failed, this, [this, pass](const QString &reason) {
        if (m_downloader && m_downloadPass == pass)
            fail(reason);
    });
    m_downloaderThread->start(QThread::InheritPriority);
}

void InstallJob::runAssemble()
{
    setState(Assembling);
    if (m_shared->cancel || m_state != Assembling)
        return; // cancelled or paused from a stateChanged handler
    ++m_assembleAttempts;
    m_shared->bytesDone = 0;
    const std::shared_ptr<Shared> shared = m_shared;
    const Manifest manifest = m_manifest;
    const std::shared_ptr<const UpdatePlan> plan = m_updatePlan;
    const InstallPaths paths = m_paths;
    const QSet<QString> checked = m_checkedChunks;
    InstallJob *job = this;
    beginTask(shared);
    QThreadPool::globalInstance()->start([shared, manifest, plan, paths, checked, job] {
        TaskGuard guard(shared);
        const AssembleResult result = assembleFiles(
            manifest, *plan, paths, &shared->cancel, [shared](qint64 n) { shared->bytesDone += n; },
            &checked);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [shared, job, result] {
                if (shared->alive && !shared->cancel)
                    job->onAssembled(result);
            },
            Qt::QueuedConnection);
    });
}

void InstallJob::onAssembled(const AssembleResult &result)
{
    if (!result.error.isEmpty()) {
        fail(result.error);
        return;
    }
    if (!result.missingChunks.isEmpty()) {
        if (m_assembleAttempts < MaxAssemblies) {
            QList<ChunkRef> again;
            QSet<QString> seen;
            for (const ManifestFile &file : std::as_const(m_manifest.files)) {
                for (const ManifestChunk &chunk : file.chunks) {
                    if (!result.missingChunks.contains(chunk.hash) || seen.contains(chunk.hash))
                        continue;
                    seen.insert(chunk.hash);
                    again.append(ChunkRef { chunk.hash, chunk.size, chunk.csize });
                }
            }
            for (const ChunkRef &chunk : std::as_const(again)) {
                m_updatePlan->downloadBytes += chunk.csize;
                m_updatePlan->localChunks.remove(chunk.hash);
                const auto it = m_chunkIndex.constFind(chunk.hash);
                if (it != m_chunkIndex.cend())
                    m_chunkStates[*it] = char(0);
            }
            startDownloading(again);
            return;
        }
        m_progressTimer->stop();
        stopDownloader();
        m_error = QStringLiteral(
            "Some files could not be rebuilt. Try Verify files, or check the disk.");
        setState(Failed);
        emit failed(m_error);
        return;
    }
    setState(Committing);
    if (m_state != Committing)
        return;
    // The commit, the record and the clean-up wait for the disk (syncs, renames, removals that
    // grow with the file count): they run on the pool, and only their outcome comes back here.
    // Nothing else runs meanwhile, and the job refuses to be cancelled while Committing.
    const std::shared_ptr<Shared> shared = m_shared;
    const Manifest manifest = m_manifest;
    const std::shared_ptr<const UpdatePlan> plan = m_updatePlan;
    const InstallPaths paths = m_paths;
    const std::function<bool(QString *)> recordCommitted = m_recordCommitted;
    platform::FileSystem *fileSystem = m_fileSystem;
    InstallJob *job = this;
    beginTask(shared);
    QThreadPool::globalInstance()->start(
        [shared, manifest, plan, paths, recordCommitted, fileSystem, job] {
            QString error;
            bool committed = false;
            bool recorded = false;
            {
                // Ended before the outcome is posted: a finished job has no task left.
                TaskGuard guard(shared);
                committed = commitStagedFiles(manifest, *plan, paths, &error, fileSystem);
                // The committed build is recorded before anything it could resume from goes: a
                // stop in between finds the record, or the staging and chunk folders, never
                // neither.
                if (committed) {
                    recorded = !recordCommitted || recordCommitted(&error);
                    // Out of the way at once and deleted beside whatever comes next: the chunk
                    // files of a large build are still being written back when they go, and
                    // waiting for that would make the job's end grow faster than the build.
                    if (recorded) {
                        discardFolder(paths.stagingDir);
                        discardFolder(paths.chunksDir);
                    }
                }
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [shared, job, committed, recorded, error] {
                    if (shared->alive)
                        job->onCommitted(committed, recorded, error);
                },
                Qt::QueuedConnection);
        });
}

void InstallJob::onCommitted(bool committed, bool recorded, const QString &error)
{
    if (committed && recorded) {
        m_progressTimer->stop();
        m_downloadSpeed = 0;
        m_writeSpeed = 0;
        setState(Finished);
        emit finished();
        return;
    }
    if (committed) {
        fail(error);
        return;
    }
    m_progressTimer->stop();
    stopDownloader();
    m_error = error;
    setState(Failed);
    emit failed(error);
}

void InstallJob::fail(const QString &reason)
{
    m_progressTimer->stop();
    stopDownloader();
    m_error = reason;
    setState(Failed);
    emit failed(reason);
}

void InstallJob::waitForPoolTasks()
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->idle.wait(lock, [this] { return m_shared->running == 0; });
}

int InstallJob::runningPoolTasks() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

bool InstallJob::cancel()
{
    if (m_state == Committing || m_state == Finished)
        return false;
    m_shared->cancel = true;
    m_progressTimer->stop();
    stopDownloader();
    // A verification or assembly still running reads the flag within one block; let it end
    // before its folders go, so that it does not write into a folder being removed.
    waitForPoolTasks();
    // Out of the way at once, deleted on the pool: a large build's folders hold thousands of files.
    discardFolder(m_paths.stagingDir);
    discardFolder(m_paths.chunksDir);
    m_error = QStringLiteral("cancelled");
    setState(Failed);
    return true;
}

void InstallJob::pause()
{
    if (m_state != Downloading)
        return;
    stopDownloader();
    m_downloadSpeed = 0;
    setState(Paused);
}

void InstallJob::stopDownloader()
{
    if (!m_downloaderThread)
        return;
    if (m_downloader) {
        m_downloader->disconnect(this);
        QMetaObject::invokeMethod(m_downloader, &ChunkDownloader::stop,
                                  Qt::BlockingQueuedConnection);
        m_downloader = nullptr;
    }
    m_downloaderThread->quit();
    m_downloaderThread->wait();
    delete m_downloaderThread;
    m_downloaderThread = nullptr;
}

void InstallJob::onProgressTick()
{
    const double dt = std::max(double(m_elapsed.restart()) / 1000.0, 0.001);
    m_downloadSpeed = double(m_downloaded - m_lastDownloaded) / dt * 0.3 + m_downloadSpeed * 0.7;
    m_lastDownloaded = m_downloaded;
    const qint64 bytesDone = m_shared->bytesDone;
    m_writeSpeed
        = double(std::max<qint64>(bytesDone - m_lastBytesDone, 0)) / dt * 0.3 + m_writeSpeed * 0.7;
    m_lastBytesDone = bytesDone;
    emit progress();
}

void InstallJob::setBytesPerSecondLimit(qint64 limit)
{
    m_downloaderSettings.bytesPerSecondLimit = limit;
    if (m_downloader) {
        QMetaObject::invokeMethod(m_downloader, "setBytesPerSecondLimit", Qt::QueuedConnection,
                                  Q_ARG(qlonglong, limit));
    }
}

qint64 InstallJob::downloaded() const
{
    return std::clamp<qint64>(m_downloaded, 0, std::max<qint64>(m_updatePlan->downloadBytes, 0));
}

qint64 InstallJob::written() const
{
    return std::clamp<qint64>(m_shared->bytesDone, 0,
                              std::max<qint64>(m_updatePlan->writeBytes, 0));
}

qint64 InstallJob::etaSeconds() const
{
    qint64 remaining = 0;
    double speed = 0;
    if (m_state == Downloading) {
        remaining = m_updatePlan->downloadBytes - downloaded();
        speed = m_downloadSpeed;
    } else if (m_state == Assembling) {
        remaining = m_updatePlan->writeBytes - written();
        speed = m_writeSpeed;
    } else {
        return -1;
    }
    if (speed <= 1.0 || remaining <= 0)
        return -1;
    return qint64(std::trunc(double(remaining) / speed));
}

} // namespace ql
