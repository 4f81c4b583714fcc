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
#include <deque>
#include <numeric>
#include <utility>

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
    , m_stageBesideDownloadFrom(request.stageBesideDownloadFrom)
    , m_stagedRoundBytes(request.stagedRoundBytes)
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
    stopEarlyStaging();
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

struct EarlyStagingLayout;

// What the planning task hands back to the job's thread.
struct InstallJob::Planned
{
    UpdatePlan plan;
    qint64 fetched = 0;
    QHash<QString, int> chunkIndex;
    QByteArray chunkStates;
    std::shared_ptr<EarlyStagingLayout> early;
};

// What staging files beside the download needs to know of the plan; made on the pool with it.
struct EarlyStagingLayout
{
    QList<int> files; // the manifest index of each content still to stage
    QStringList hashes; // of each chunk index
    std::vector<int> remaining; // of each content: its chunks that are still to arrive
    std::vector<int> waitersStart; // of each chunk index: where its contents start in waiters
    std::vector<int> waiters; // the contents that wait for each chunk, chunk by chunk
    std::vector<int> chunksStart; // of each content: where its store chunks start in chunks
    std::vector<int> chunks; // the distinct chunks of each content that this job fetches
    // Of each chunk index: the contents not yet staged that read it once fetched.
    std::unique_ptr<std::atomic<int>[]> users;
    QSet<QString> trusted; // the chunks this job fetches, which its downloaders check
    QList<ChunkRef> downloadOrder; // the chunks to download, the first to fetch last
};

// Stages the files of a plan while the rest of the download goes on: each content is built as
// soon as every chunk of it is at hand, and once every content that needs a stored chunk is
// staged, the chunk's file goes, before the disk has to write it back. What it cannot build is
// left to the assembly after the download, which builds it again and tells what went wrong. Its
// tasks count as the job's, so that a cancel waits for them. Job's thread but for its tasks.
class EarlyStaging : public std::enable_shared_from_this<EarlyStaging>
{
public:
    // Beside the downloader's own work on the pool (its checks), a few files at a time.
    static constexpr int MaxWorkers = 4;

    EarlyStaging(std::shared_ptr<InstallJob::Shared> shared, Manifest manifest,
                 std::shared_ptr<const UpdatePlan> plan, InstallPaths paths,
                 std::shared_ptr<EarlyStagingLayout> layout, qint64 roundBytes)
        : m_shared(std::move(shared))
        , m_manifest(std::move(manifest))
        , m_plan(std::move(plan))
        , m_paths(std::move(paths))
        , m_layout(std::move(layout))
        , m_batch(
              [this](int item, const QString &error) {
                  if (error.isEmpty())
                      release(item);
              },
              &m_stop, roundBytes)
    {
    }

    const QList<ChunkRef> &downloadOrder() const { return m_layout->downloadOrder; }

    // Queues every content whose chunks are all at hand already (in an update, most of them),
    // in one go.
    void begin()
    {
        std::vector<int> ready;
        const std::vector<int> &remaining = m_layout->remaining;
        for (int item = 0; item < int(remaining.size()); ++item) {
            if (remaining[std::size_t(item)] == 0)
                ready.push_back(item);
        }
        add(ready);
    }

    // A chunk arrived in the store: queues the contents it was the last one missing of.
    void chunkStored(int chunk)
    {
        if (chunk < 0 || std::size_t(chunk) + 1 >= m_layout->waitersStart.size())
            return;
        const int end = m_layout->waitersStart[std::size_t(chunk) + 1];
        for (int i = m_layout->waitersStart[std::size_t(chunk)]; i < end; ++i) {
            const int item = m_layout->waiters[std::size_t(i)];
            if (--m_layout->remaining[std::size_t(item)] == 0)
                add({ item });
        }
    }

    // No more contents are taken, and those under way stop within a chunk; what they wrote
    // stays under part names, which a later run never takes, so their chunks stay too.
    void stop()
    {
        m_stop = true;
        std::lock_guard lock(m_mutex);
        m_queue.clear();
    }

    // Waits for every content queued, then syncs and names what is left. Pool thread.
    void finish()
    {
        {
            std::unique_lock lock(m_mutex);
            m_idle.wait(lock, [this] { return m_active == 0; });
        }
        if (!m_stop && !m_shared->cancel)
            m_batch.flush();
    }

private:
    void add(const std::vector<int> &items)
    {
        std::lock_guard lock(m_mutex);
        if (m_stop || items.empty())
            return;
        m_queue.insert(m_queue.end(), items.cbegin(), items.cend());
        for (std::size_t i = 0; i < items.size() && m_active < MaxWorkers; ++i) {
            ++m_active;
            beginTask(m_shared);
            QThreadPool::globalInstance()->start([self = shared_from_this()] {
                TaskGuard guard(self->m_shared);
                self->work();
            });
        }
    }

    void work()
    {
        StagingWorker worker(m_paths.installDir);
        // Made here rather than by the job's thread; without it the contents are left to the
        // assembly, which reports the folder it cannot make.
        if (!QDir().mkpath(m_paths.stagingDir))
            stop();
        for (;;) {
            int item = 0;
            {
                std::lock_guard lock(m_mutex);
                if (m_queue.empty() || m_stop || m_shared->cancel) {
                    m_queue.clear();
                    --m_active;
                    m_idle.notify_all();
                    return;
                }
                item = m_queue.front();
                m_queue.pop_front();
            }
            const ManifestFile &file = m_manifest.files.at(m_layout->files.at(item));
            qint64 counted = 0;
            const StagedFile staged = stageFile(file, *m_plan, m_paths, &m_stop, &m_layout->trusted,
                                                worker, {}, counted);
            if (staged.outcome == StagedFile::Built)
                m_batch.add({ item, staged.partPath, staged.stagedPath }, file.size);
            else if (staged.outcome == StagedFile::AlreadyStaged)
                release(item);
        }
    }

    // A content is staged and on the disk: the stored chunks that no other content still needs
    // go. A chunk still in use elsewhere, or one that comes from an installed file, stays.
    void release(int item)
    {
        const QDir store(m_paths.chunksDir);
        const int end = m_layout->chunksStart[std::size_t(item) + 1];
        for (int i = m_layout->chunksStart[std::size_t(item)]; i < end; ++i) {
            const int chunk = m_layout->chunks[std::size_t(i)];
            if (m_layout->users[std::size_t(chunk)].fetch_sub(1) == 1)
                QFile::remove(store.filePath(m_layout->hashes.at(chunk)));
        }
    }

    std::shared_ptr<InstallJob::Shared> m_shared;
    const Manifest m_manifest;
    const std::shared_ptr<const UpdatePlan> m_plan;
    const InstallPaths m_paths;
    // Its remaining counts are the job's thread's; its users are shared with the tasks.
    const std::shared_ptr<EarlyStagingLayout> m_layout;
    std::atomic<bool> m_stop { false };
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::deque<int> m_queue;
    int m_active = 0;
    StagedBatch m_batch;
};

namespace {

// Leaves out of the download the chunks that only contents already staged need: a staged file
// is whole, checked and on the disk, and the run that staged it may have deleted its chunks.
void dropChunksOfStagedFiles(const Manifest &manifest, UpdatePlan &plan, const QString &stagingDir)
{
    if (plan.chunksToDownload.isEmpty())
        return;
    const QHash<QString, qint64> staged = listStagedFiles(stagingDir);
    if (staged.isEmpty())
        return;
    QSet<QString> needed;
    for (int index : std::as_const(plan.filesToWrite)) {
        const ManifestFile &file = manifest.files.at(index);
        if (staged.value(file.sha256, -1) == file.size)
            continue;
        for (const ManifestChunk &chunk : file.chunks)
            needed.insert(chunk.hash);
    }
    QList<ChunkRef> kept;
    qint64 bytes = 0;
    for (const ChunkRef &chunk : std::as_const(plan.chunksToDownload)) {
        if (!needed.contains(chunk.hash))
            continue;
        kept.append(chunk);
        bytes += chunk.csize;
    }
    plan.chunksToDownload = std::move(kept);
    plan.downloadBytes = bytes;
}

// The index of every distinct chunk of the build, in the order of the files, and its state for
// the chunk map: 1 local or not needed, 2 already in the chunk folder, 0 still to fetch.
void buildChunkStates(const Manifest &manifest, const UpdatePlan &plan, const QString &chunksDir,
                      QHash<QString, int> &index, QByteArray &states, QStringList &hashes)
{
    for (const ManifestFile &file : manifest.files) {
        for (const ManifestChunk &chunk : file.chunks) {
            if (!index.contains(chunk.hash)) {
                index.insert(chunk.hash, int(index.size()));
                hashes.append(chunk.hash);
            }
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

// Which content waits for which chunk, and which stored chunks each content reads.
std::shared_ptr<EarlyStagingLayout> layOutEarlyStaging(const Manifest &manifest,
                                                       const UpdatePlan &plan,
                                                       const QHash<QString, int> &index,
                                                       const QByteArray &states, QStringList hashes)
{
    auto layout = std::make_shared<EarlyStagingLayout>();
    layout->hashes = std::move(hashes);
    const std::size_t chunkCount = std::size_t(states.size());
    layout->users = std::make_unique<std::atomic<int>[]>(chunkCount);
    std::vector<int> waiting(chunkCount, 0);
    std::vector<std::vector<int>> toFetch; // of each content
    QSet<QString> contents;
    std::vector<int> distinct;
    layout->chunksStart.push_back(0);
    for (int fileIndex : plan.filesToWrite) {
        const ManifestFile &file = manifest.files.at(fileIndex);
        if (contents.contains(file.sha256))
            continue;
        contents.insert(file.sha256);
        distinct.clear();
        for (const ManifestChunk &chunk : file.chunks) {
            const auto it = index.constFind(chunk.hash);
            if (it != index.cend())
                distinct.push_back(*it);
        }
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::vector<int> fetch;
        // Only a chunk this job fetches is released: one read from an installed file stays
        // where it is, and one an earlier run stored may still be looked for by the downloader,
        // which sorts out what is stored when it starts.
        for (int chunk : distinct) {
            if (states.at(chunk) != char(0))
                continue;
            layout->chunks.push_back(chunk);
            ++layout->users[std::size_t(chunk)];
            fetch.push_back(chunk);
            ++waiting[std::size_t(chunk)];
        }
        layout->chunksStart.push_back(int(layout->chunks.size()));
        layout->files.append(fileIndex);
        layout->remaining.push_back(int(fetch.size()));
        toFetch.push_back(std::move(fetch));
    }
    layout->waitersStart.assign(chunkCount + 1, 0);
    for (std::size_t c = 0; c < chunkCount; ++c)
        layout->waitersStart[c + 1] = layout->waitersStart[c] + waiting[c];
    layout->waiters.assign(std::size_t(layout->waitersStart[chunkCount]), 0);
    std::vector<int> fill(layout->waitersStart.begin(), layout->waitersStart.end() - 1);
    for (std::size_t item = 0; item < toFetch.size(); ++item) {
        for (int chunk : toFetch[item])
            layout->waiters[std::size_t(fill[std::size_t(chunk)]++)] = int(item);
    }
    for (std::size_t c = 0; c < chunkCount; ++c) {
        if (states.at(qsizetype(c)) == char(0))
            layout->trusted.insert(layout->hashes.at(qsizetype(c)));
    }

    // The largest contents are fetched first, so that the longest builds begin while the rest
    // still arrives; each content's chunks in its own order, and after them what no content
    // waits for (chunks an earlier run stored, which the downloader passes over).
    std::vector<int> bySize(toFetch.size());
    std::iota(bySize.begin(), bySize.end(), 0);
    std::stable_sort(bySize.begin(), bySize.end(), [&](int a, int b) {
        return manifest.files.at(layout->files.at(a)).size
            > manifest.files.at(layout->files.at(b)).size;
    });
    std::vector<int> position(chunkCount, -1);
    for (int i = 0; i < int(plan.chunksToDownload.size()); ++i) {
        const auto it = index.constFind(plan.chunksToDownload.at(i).hash);
        if (it != index.cend())
            position[std::size_t(*it)] = i;
    }
    std::vector<bool> taken(std::size_t(plan.chunksToDownload.size()), false);
    layout->downloadOrder.reserve(plan.chunksToDownload.size());
    for (int item : bySize) {
        for (int chunk : toFetch[std::size_t(item)]) {
            const int at = position[std::size_t(chunk)];
            if (at < 0 || taken[std::size_t(at)])
                continue;
            taken[std::size_t(at)] = true;
            layout->downloadOrder.append(plan.chunksToDownload.at(at));
        }
    }
    for (int i = 0; i < int(plan.chunksToDownload.size()); ++i) {
        if (!taken[std::size_t(i)])
            layout->downloadOrder.append(plan.chunksToDownload.at(i));
    }
    // The downloader takes its chunks from the end of its list.
    std::reverse(layout->downloadOrder.begin(), layout->downloadOrder.end());
    return layout;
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
    const QString stagingDir = m_paths.stagingDir;
    const QSet<QString> dirty = m_dirtyPaths;
    const std::optional<InstalledDigests> digests = m_installedDigests;
    const qint64 stageFrom = m_stageBesideDownloadFrom;
    InstallJob *job = this;
    QThreadPool::globalInstance()->start([shared, manifest, previous, installDir, chunksDir,
                                          stagingDir, dirty, digests, stageFrom, job] {
        auto planned = std::make_shared<Planned>();
        planned->plan
            = planUpdate(manifest, previous, installDir, dirty, digests ? &*digests : nullptr);
        dropChunksOfStagedFiles(manifest, planned->plan, stagingDir);
        planned->fetched = bytesAlreadyFetched(chunksDir, planned->plan.chunksToDownload);
        QStringList hashes;
        buildChunkStates(manifest, planned->plan, chunksDir, planned->chunkIndex,
                         planned->chunkStates, hashes);
        qint64 toFetch = 0;
        for (const ChunkRef &chunk : std::as_const(planned->plan.chunksToDownload)) {
            const auto it = planned->chunkIndex.constFind(chunk.hash);
            if (it != planned->chunkIndex.cend() && planned->chunkStates.at(*it) == char(0))
                toFetch += chunk.csize;
        }
        if (!planned->plan.chunksToDownload.isEmpty() && toFetch >= stageFrom) {
            planned->early = layOutEarlyStaging(manifest, planned->plan, planned->chunkIndex,
                                                planned->chunkStates, std::move(hashes));
        }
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
    if (m_updatePlan->chunksToDownload.isEmpty()) {
        runAssemble();
        return;
    }
    if (planned.early) {
        m_early = std::make_shared<EarlyStaging>(m_shared, m_manifest, m_updatePlan, m_paths,
                                                 std::move(planned.early), m_stagedRoundBytes);
    }
    startDownloading(m_early ? m_early->downloadOrder() : m_updatePlan->chunksToDownload);
    if (m_early && m_state == Downloading)
        m_early->begin();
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
        if (it != m_chunkIndex.cend()) {
            const bool arrived = m_chunkStates.at(*it) == char(0);
            m_chunkStates[*it] = char(2);
            if (arrived && m_early)
                m_early->chunkStored(*it);
        }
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
    // What was staged beside the download is finished first; the assembly then takes it as
    // staged and builds only the rest.
    const std::shared_ptr<EarlyStaging> early = std::exchange(m_early, nullptr);
    InstallJob *job = this;
    beginTask(shared);
    QThreadPool::globalInstance()->start([shared, manifest, plan, paths, checked, early, job] {
        TaskGuard guard(shared);
        if (early)
            early->finish();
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
    stopEarlyStaging();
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
    stopEarlyStaging();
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
    stopEarlyStaging();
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

void InstallJob::stopEarlyStaging()
{
    if (m_early)
        m_early->stop();
    m_early = nullptr;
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
