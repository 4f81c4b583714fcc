#include "delivery/chunkdownloader.h"

#include "delivery/decompress.h"
#include "delivery/digest.h"
#include "delivery/ownfile.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <condition_variable>
#include <mutex>

Q_LOGGING_CATEGORY(lcDownload, "ql.delivery.download")

namespace ql {

namespace {

constexpr qint64 ReadPiece = 262144;
constexpr int RateTickMs = 50;
constexpr qint64 ErrorPageLimit = 65536;

QString partPath(const QString &dir, const QString &hash)
{
    return QDir(dir).filePath(hash + QStringLiteral(".part"));
}

QString finalPath(const QString &dir, const QString &hash)
{
    return QDir(dir).filePath(hash);
}

QUrl chunkUrl(QString base, const QString &hash)
{
    while (base.endsWith(u'/'))
        base.chop(1);
    return QUrl(QStringLiteral("%1/chunks/%2/%3").arg(base, hash.left(2), hash));
}

struct VerifyOutcome
{
    bool ok = false;
    qint64 discarded = 0; // bytes of a part file that was deleted
};

// The end of a check that passed: the part file of `length` bytes takes the chunk's name. A link
// or folder in the final name's place is removed, not followed.
VerifyOutcome storeCheckedPart(const QString &part, const QString &final, qint64 length)
{
    VerifyOutcome out;
    if (!QFile::remove(final))
        QDir().rmdir(final);
    out.ok = QFile::rename(part, final);
    if (!out.ok) {
        out.discarded = length;
        QFile::remove(part);
    }
    return out;
}

// Runs on the pool. A part file of any other length than the chunk's compressed size is refused
// before it is read, and a complete one is streamed through the decompressor, so memory stays at
// one chunk whatever csize the manifest names. Only a regular file counts: a link planted under
// the part file's name is removed, never read.
VerifyOutcome verifyChunkFile(const QString &part, const QString &final, const QString &hash,
                              qint64 size, qint64 csize)
{
    VerifyOutcome out;
    QFile file;
    if (!openOwnFile(file, part, QIODevice::ReadOnly)) {
        QFile::remove(part);
        return out;
    }
    const qint64 length = file.size();
    if (length != csize) {
        file.close();
        out.discarded = std::min(length, csize);
        QFile::remove(part);
        return out;
    }
    QByteArray plain;
    const bool good
        = zstdDecompressExact(file, size, plain) && sha256Hex(QByteArrayView(plain)) == hash;
    file.close();
    if (!good) {
        out.discarded = length;
        QFile::remove(part);
        return out;
    }
    return storeCheckedPart(part, final, length);
}

// Runs on the pool: the check of a part file whose bytes the transfer kept as it wrote them all
// in one attempt, so the file is not read back. The file must still be a regular file of that
// length, or something else has been put in its place.
VerifyOutcome verifyKeptChunk(QByteArrayView bytes, const QString &part, const QString &final,
                              const QString &hash, qint64 size, qint64 csize)
{
    VerifyOutcome out;
    QByteArray plain;
    const bool good = bytes.size() == csize
        && zstdDecompressExact(QByteArrayView(bytes), size, plain)
        && sha256Hex(QByteArrayView(plain)) == hash;
    plain = QByteArray();
    const qint64 length = isOwnFile(part) ? QFileInfo(part).size() : -1;
    if (!good || length != csize) {
        out.discarded = std::clamp<qint64>(length, 0, csize);
        if (length >= 0)
            QFile::remove(part);
        return out;
    }
    return storeCheckedPart(part, final, length);
}

struct OpenedPart
{
    std::shared_ptr<QFile> file; // null when it would not open
    QString error;
    bool trimmed = false; // it held more than the chunk and was emptied
};

// Runs on the downloader's file pool. Never through a link planted under the part file's name:
// that would truncate and fill a file outside the chunk folder. Unbuffered, so that a full disk
// shows at the write.
OpenedPart openPart(const QString &path, qint64 csize)
{
    OpenedPart out;
    auto file = std::make_shared<QFile>();
    QString openError;
    if (!openOwnFile(*file, path, QIODevice::ReadWrite | QIODevice::Unbuffered, &openError)) {
        out.error = QStringLiteral("cannot write %1: %2").arg(path, openError);
        return out;
    }
    if (file->size() > csize) {
        // Left by a mirror that sent too much: nothing in it can be trusted.
        file->resize(0);
        out.trimmed = true;
    }
    out.file = std::move(file);
    return out;
}

} // namespace

// The part file of a chunk fetched whole in one attempt, with the bytes in memory. The
// downloader's thread reads the reply into bytes[filled, ...) and publishes them; one drain task
// at a time writes bytes[flushed, filled) to the file on the file pool. Only the two counters
// and the flags are shared, under the mutex; the regions each side touches never overlap.
struct ChunkDownloader::PartWriter
{
    std::mutex mutex;
    std::condition_variable idle;
    std::shared_ptr<QFile> file;
    QString path;
    QByteArray bytes; // csize bytes, never shared, so never detached
    qint64 filled = 0;
    qint64 flushed = 0;
    bool draining = false;
    bool cancelled = false; // nothing more is written: stopped, failed or given up
    bool failed = false;

    // Waits until no drain runs; true when every published byte is in the file.
    bool waitIdle(bool cancel)
    {
        std::unique_lock lock(mutex);
        if (cancel)
            cancelled = true;
        idle.wait(lock, [this] { return !draining; });
        return !failed && flushed == filled;
    }
};

int ChunkDownloader::checksAtOnce(int maxConnections)
{
    return std::clamp(maxConnections, 1, 8);
}

ChunkDownloader::ChunkDownloader(QList<ChunkRef> chunks, QStringList baseUrls, QString chunksDir,
                                 ChunkDownloaderSettings settings, QObject *parent)
    : QObject(parent)
    , m_pendingChunks(std::move(chunks))
    , m_baseUrls(std::move(baseUrls))
    , m_chunksDir(std::move(chunksDir))
    , m_settings(settings)
{
    // Creating files in one folder is serialised by the file system anyway, and more threads
    // writing at once only contend in the kernel: two keep an open going beside the writes.
    m_filePool.setMaxThreadCount(2);
}

ChunkDownloader::~ChunkDownloader()
{
    // A verification task posts its result before it lets go of the count, so once the count
    // is 0 no task can reach this object any more.
    while (m_inFlight.load() > 0)
        QThread::msleep(1);
    for (const TransferPtr &t : std::as_const(m_transfers)) {
        if (t->reply) {
            t->reply->disconnect(this);
            t->reply->abort();
            delete t->reply;
            t->reply = nullptr;
        }
    }
    m_transfers.clear();
}

void ChunkDownloader::start()
{
    const int managers
        = std::max(1,
                   (std::max(1, m_settings.maxConnections) + ConnectionsPerManager - 1)
                       / ConnectionsPerManager);
    for (int i = 0; i < managers; ++i) {
        auto *network = new QNetworkAccessManager(this);
        network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        m_networks.append(network);
    }
    m_rateTimer = new QTimer(this);
    m_rateTimer->setInterval(RateTickMs);
    connect(m_rateTimer, &QTimer::timeout, this, &ChunkDownloader::onRateTick);
    m_watchdog = new QTimer(this);
    m_watchdog->setInterval(std::clamp(m_settings.transferTimeoutMs / 4, 10, 1000));
    connect(m_watchdog, &QTimer::timeout, this, &ChunkDownloader::onWatchdog);

    if (m_baseUrls.isEmpty()) {
        emit failed(QStringLiteral("the server returned no download locations"));
        return;
    }
    if (!QDir().mkpath(m_chunksDir)) {
        emit failed(QStringLiteral("cannot create %1").arg(m_chunksDir));
        return;
    }
    QList<ChunkRef> missing;
    for (const ChunkRef &chunk : std::as_const(m_pendingChunks)) {
        // Only a regular file is a stored chunk; anything else under its name is fetched anew.
        if (!isOwnFile(finalPath(m_chunksDir, chunk.hash)))
            missing.append(chunk);
    }
    m_pendingChunks = std::move(missing);
    m_running = true;
    if (m_settings.bytesPerSecondLimit > 0)
        m_rateTimer->start();
    m_watchdog->start();
    pump();
}

void ChunkDownloader::stop()
{
    m_running = false;
    if (m_rateTimer)
        m_rateTimer->stop();
    if (m_watchdog)
        m_watchdog->stop();
    for (const TransferPtr &t : snapshot()) {
        if (t->reply) {
            QNetworkReply *reply = t->reply;
            t->reply = nullptr;
            reply->disconnect(this);
            if (!reply->isFinished())
                reply->abort();
            reply->deleteLater();
        }
        // Waits for a write under way: once stop returns, nothing touches the part files.
        settleWriter(t, false);
        if (t->file) {
            t->file->close();
            t->file.reset();
        }
    }
    m_transfers.clear();
    m_checkQueue.clear();
    m_retryReady.clear();
    m_keptBytes = 0;
}

void ChunkDownloader::setBytesPerSecondLimit(qlonglong limit)
{
    m_settings.bytesPerSecondLimit = limit;
    if (!m_rateTimer)
        return;
    if (limit <= 0) {
        m_rateTimer->stop();
        for (const TransferPtr &t : snapshot()) {
            if (!t->reply)
                continue;
            if (t->reply->isFinished())
                onTransferFinished(t->hash);
            else
                checkStatusAndRead(t);
        }
        return;
    }
    m_budget = 0;
    for (const TransferPtr &t : snapshot())
        t->sinceData.restart();
    if (m_running)
        m_rateTimer->start();
}

QList<ChunkDownloader::TransferPtr> ChunkDownloader::snapshot() const
{
    return m_transfers.values();
}

int ChunkDownloader::countStages(std::initializer_list<Stage> stages) const
{
    int n = 0;
    for (const TransferPtr &t : std::as_const(m_transfers)) {
        if (std::find(stages.begin(), stages.end(), t->stage) != stages.end())
            ++n;
    }
    return n;
}

void ChunkDownloader::pump()
{
    if (!m_running)
        return;
    // A chunk being checked holds no connection: the cap counts transfers that use one or keep
    // its place (a complete part waiting for a check), so all connections keep fetching.
    const int cap = std::max(1, m_settings.maxConnections);
    while (m_running && !m_hasFailed
           && countStages({ Stage::Opening, Stage::Fetching, Stage::AwaitingCheck }) < cap) {
        TransferPtr t;
        if (!m_retryReady.isEmpty()) {
            // A chunk that failed its check goes before new ones, as its retry would have.
            t = m_transfers.value(m_retryReady.takeFirst());
            if (!t || t->stage != Stage::Requeued)
                continue;
        } else if (!m_pendingChunks.isEmpty()) {
            const ChunkRef chunk = m_pendingChunks.takeLast();
            t = std::make_shared<Transfer>();
            t->hash = chunk.hash;
            t->size = chunk.size;
            t->csize = chunk.csize;
            t->mirrorIndex = m_mirrorFloor;
            m_transfers.insert(t->hash, t);
        } else {
            break;
        }
        startTransfer(t);
    }
    if (!m_running || m_hasFailed || !m_transfers.isEmpty() || !m_pendingChunks.isEmpty())
        return;
    m_running = false;
    m_rateTimer->stop();
    m_watchdog->stop();
    emit finished();
}

int ChunkDownloader::pickNetwork() const
{
    QList<int> load(m_networks.size(), 0);
    for (const TransferPtr &t : std::as_const(m_transfers)) {
        if (t->reply)
            ++load[t->network];
    }
    return int(std::min_element(load.cbegin(), load.cend()) - load.cbegin());
}

void ChunkDownloader::startTransfer(const TransferPtr &t)
{
    settleWriter(t, true);
    releaseKept(t);
    if (t->file) {
        t->file->close();
        t->file.reset();
    }
    t->stage = Stage::Opening;
    const quint64 attempt = ++t->attempt;
    const QString hash = t->hash;
    const QString path = partPath(m_chunksDir, hash);
    const qint64 csize = t->csize;
    m_inFlight.fetch_add(1);
    ChunkDownloader *raw = this;
    m_filePool.start([raw, hash, attempt, path, csize] {
        const OpenedPart opened = openPart(path, csize);
        QMetaObject::invokeMethod(
            raw,
            [raw, hash, attempt, opened] {
                raw->onPartOpened(hash, attempt, opened.file, opened.error, opened.trimmed);
            },
            Qt::QueuedConnection);
        raw->m_inFlight.fetch_sub(1);
    });
}

void ChunkDownloader::onPartOpened(const QString &hash, quint64 attempt,
                                   const std::shared_ptr<QFile> &file, const QString &error,
                                   bool trimmed)
{
    const TransferPtr t = m_transfers.value(hash);
    if (!m_running || !t || t->attempt != attempt || t->stage != Stage::Opening)
        return; // the file closes with the last reference to it
    t->stage = Stage::Fetching;
    if (!file) {
        handleFailure(t, error);
        return;
    }
    if (trimmed)
        emit bytesReceived(-t->csize);
    const qint64 have = file->size();
    if (have == t->csize) {
        // Complete from an earlier run that stopped before its check.
        file->close();
        queueCheck(t);
        pump();
        return;
    }
    t->file = file;
    t->file->seek(have);
    t->written = have;
    t->resumeOffset = have;
    t->statusChecked = false;
    t->errorPageBytes = 0;
    if (have == 0 && t->csize > 0 && m_keptBytes + t->csize <= KeptBytesLimit) {
        auto writer = std::make_shared<PartWriter>();
        writer->file = file;
        writer->path = partPath(m_chunksDir, hash);
        writer->bytes = QByteArray(qsizetype(t->csize), Qt::Uninitialized);
        t->writer = std::move(writer);
        t->writerSerial = ++m_writerSerial;
        t->reported = 0;
        t->keptReserved = t->csize;
        m_keptBytes += t->csize;
    }
    sendRequest(t);
}

void ChunkDownloader::sendRequest(const TransferPtr &t)
{
    QNetworkRequest request(chunkUrl(m_baseUrls.value(t->mirrorIndex), t->hash));
    request.setRawHeader("Accept-Encoding", "identity");
    if (t->resumeOffset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(t->resumeOffset) + '-');
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    t->network = pickNetwork();
    QNetworkReply *reply = m_networks.at(t->network)->get(request);
    t->reply = reply;
    t->sinceData.start();
    // Bounded whether or not a limit is set: what the network thread may hold for this reply
    // before the downloader reads it, so an endless body cannot fill the memory in the meantime.
    reply->setReadBufferSize(ReadPiece);
    const QString hash = t->hash;
    connect(reply, &QIODevice::readyRead, this, [this, hash] {
        const TransferPtr t = m_transfers.value(hash);
        if (!t)
            return;
        t->sinceData.restart();
        checkStatusAndRead(t);
    });
    connect(reply, &QNetworkReply::finished, this, [this, hash] { onTransferFinished(hash); });
}

void ChunkDownloader::checkStatusAndRead(const TransferPtr &t, qint64 cap)
{
    if (!t->reply || !t->file)
        return;
    if (!t->statusChecked) {
        const int status = t->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 0)
            return;
        t->statusChecked = true;
        if (status == 200 && t->resumeOffset > 0) {
            // The server ignored the range: the chunk starts over.
            t->file->resize(0);
            t->file->seek(0);
            t->written = 0;
            emit bytesReceived(-std::min(t->resumeOffset, t->csize));
            t->resumeOffset = 0;
        }
        // An announced body that cannot fit the chunk is refused before a byte is stored.
        bool ok = false;
        const qint64 length
            = t->reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if ((status == 200 || status == 206) && ok && t->resumeOffset + length > t->csize) {
            abortAttempt(t, QStringLiteral("mirror sent more than %1 bytes").arg(t->csize), true);
            return;
        }
    }
    const int status = t->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200 || status == 206) {
        readAvailable(t, cap);
        return;
    }
    // An error page is read and thrown away as it comes (the reply's buffer is bounded, so an
    // unread page would stop arriving without ending); a long one is not waited for, so a
    // hostile mirror cannot fill the memory or hold the transfer that way.
    t->errorPageBytes += t->reply->skip(t->reply->bytesAvailable());
    if (t->errorPageBytes > ErrorPageLimit)
        abortAttempt(t, QStringLiteral("HTTP %1").arg(status), status == 416);
}

qint64 ChunkDownloader::readAvailable(const TransferPtr &t, qint64 cap)
{
    qint64 total = 0;
    while (t->reply && t->file && t->reply->bytesAvailable() > 0) {
        qint64 n = std::min(t->reply->bytesAvailable(), ReadPiece);
        if (m_settings.bytesPerSecondLimit > 0) {
            if (m_budget <= 0)
                break;
            n = std::min(n, m_budget);
        }
        if (cap >= 0) {
            if (cap - total <= 0)
                break;
            n = std::min(n, cap - total);
        }
        const qint64 room = t->csize - t->written;
        if (n > room) {
            // A mirror's answer is bounded by the chunk's compressed size; anything beyond it
            // would fill the disk and the memory.
            abortAttempt(t, QStringLiteral("mirror sent more than %1 bytes").arg(t->csize), true);
            return total;
        }
        // Straight into the kept bytes when the chunk is kept whole, else through one buffer.
        char *into = nullptr;
        if (t->writer) {
            into = t->writer->bytes.data() + t->written;
        } else {
            if (m_scratch.size() < ReadPiece)
                m_scratch.resize(ReadPiece);
            into = m_scratch.data();
        }
        const qint64 got = t->reply->read(into, n);
        if (got <= 0)
            break;
        if (t->writer) {
            // Written and announced off this thread; the limit counts what is read.
            t->written += got;
            if (m_settings.bytesPerSecondLimit > 0)
                m_budget -= got;
            total += got;
            publish(t, got);
            continue;
        }
        const QByteArrayView data(into, got);
        QString writeError;
        const QString path = partPath(m_chunksDir, t->hash);
        if (!writeAll(*t->file, data, &writeError, path)) {
            onWriteFailed(QStringLiteral("cannot write %1: %2").arg(path, writeError));
            return total;
        }
        const qint64 written = data.size();
        t->written += written;
        if (m_settings.bytesPerSecondLimit > 0)
            m_budget -= written;
        total += written;
        emit bytesReceived(written);
    }
    return total;
}

void ChunkDownloader::onTransferFinished(const QString &hash)
{
    const TransferPtr t = m_transfers.value(hash);
    if (!t || !t->reply)
        return;
    QNetworkReply *reply = t->reply;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const bool okStatus = status == 200 || status == 206;
    if (error == QNetworkReply::NoError && okStatus) {
        checkStatusAndRead(t);
        if (m_hasFailed || t->reply != reply)
            return;
        if (reply->bytesAvailable() > 0)
            return; // held back by the limit; a later tick drains it and calls this again
        t->reply = nullptr;
        reply->disconnect(this);
        reply->deleteLater();
        // A writer's file is closed by the check once the last bytes are in it.
        if (t->file && !t->writer)
            t->file->close();
        t->file.reset();
        queueCheck(t);
        pump();
        return;
    }
    if (okStatus) {
        readAvailable(t);
        if (m_hasFailed || t->reply != reply)
            return;
    }
    const QString errorText = reply->errorString();
    t->reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();
    settleWriter(t, true);
    if (m_hasFailed)
        return;
    if (t->file) {
        t->file->close();
        t->file.reset();
    }
    if (status == 416) {
        // The stored part does not fit the chunk.
        const QString path = partPath(m_chunksDir, hash);
        emit bytesReceived(-std::min(QFileInfo(path).size(), t->csize));
        QFile::remove(path);
    }
    // A status that says "fine" names no reason for a broken transfer; the error text does.
    const QString reason
        = status != 0 && !okStatus ? QStringLiteral("HTTP %1").arg(status) : errorText;
    handleFailure(t, reason);
}

void ChunkDownloader::abortAttempt(const TransferPtr &t, const QString &reason, bool discardPart)
{
    if (QNetworkReply *reply = t->reply) {
        t->reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    settleWriter(t, true);
    if (m_hasFailed)
        return;
    if (t->file) {
        t->file->close();
        t->file.reset();
    }
    if (discardPart) {
        const QString path = partPath(m_chunksDir, t->hash);
        const qint64 had = QFileInfo(path).size();
        if (QFile::remove(path) && had > 0)
            emit bytesReceived(-std::min(had, t->csize));
    }
    qCInfo(lcDownload) << "chunk" << t->hash.left(12) << "attempt failed:" << reason;
    handleFailure(t, reason);
}

void ChunkDownloader::handleFailure(const TransferPtr &t, const QString &reason)
{
    if (!m_running)
        return;
    releaseKept(t);
    ++t->attempts;
    if (t->attempts >= m_settings.attemptsPerMirror) {
        t->attempts = 0;
        ++t->mirrorIndex;
        if (t->mirrorIndex >= m_baseUrls.size()) {
            m_hasFailed = true;
            const QString text
                = QStringLiteral("could not download chunk %1: %2").arg(t->hash.left(12), reason);
            stop();
            emit failed(text);
            return;
        }
        m_mirrorFloor = std::max(m_mirrorFloor, t->mirrorIndex);
    }
    const QString hash = t->hash;
    QTimer::singleShot(m_settings.retryDelayMs, Qt::PreciseTimer, this, [this, hash] {
        if (!m_running)
            return;
        const TransferPtr t = m_transfers.value(hash);
        if (!t)
            return;
        if (t->stage == Stage::Requeued) {
            // Its connection went on to another chunk while it was checked: it waits for one.
            m_retryReady.append(hash);
            pump();
        } else {
            startTransfer(t);
        }
    });
}

void ChunkDownloader::onRateTick()
{
    const qint64 perTick = m_settings.bytesPerSecondLimit * RateTickMs / 1000;
    m_budget = (m_budget > 0 ? perTick : m_budget + perTick) + 1;

    QList<TransferPtr> list;
    for (const TransferPtr &t : snapshot()) {
        if (t->reply)
            list.append(t);
    }
    if (list.isEmpty())
        return;
    // Every transfer gets its share first, starting one further each tick, so that the order of
    // the table does not decide who gets the budget.
    std::rotate(list.begin(), list.begin() + qsizetype(m_tickRotation++ % quint64(list.size())),
                list.end());
    const qint64 share = std::max<qint64>(1, m_budget / list.size());
    QList<bool> wasFinished;
    for (const TransferPtr &t : std::as_const(list)) {
        wasFinished.append(t->reply && t->reply->isFinished());
        if (t->reply && t->reply->bytesAvailable() > 0)
            t->sinceData.restart(); // held back by the limiter, not by the mirror
        checkStatusAndRead(t, share);
    }
    // What is left of the budget goes to whoever still has data, in the same order.
    for (const TransferPtr &t : std::as_const(list)) {
        if (m_budget <= 0 || !m_running)
            break;
        checkStatusAndRead(t);
    }
    for (qsizetype i = 0; i < list.size(); ++i) {
        const TransferPtr &t = list.at(i);
        if (wasFinished.at(i) && t->reply && t->reply->bytesAvailable() == 0)
            onTransferFinished(t->hash);
    }
}

void ChunkDownloader::onWatchdog()
{
    if (!m_running)
        return;
    for (const TransferPtr &t : snapshot()) {
        if (!t->reply || t->reply->isFinished())
            continue;
        if (m_settings.bytesPerSecondLimit > 0 && t->reply->bytesAvailable() > 0) {
            t->sinceData.restart();
            continue;
        }
        if (t->sinceData.isValid() && t->sinceData.elapsed() >= m_settings.transferTimeoutMs)
            abortAttempt(t, QStringLiteral("transfer timed out"), false);
    }
}

void ChunkDownloader::queueCheck(const TransferPtr &t)
{
    t->stage = Stage::AwaitingCheck;
    m_checkQueue.append(t->hash);
    startChecks();
}

void ChunkDownloader::startChecks()
{
    const int cap = checksAtOnce(m_settings.maxConnections);
    while (m_running && !m_checkQueue.isEmpty() && countStages({ Stage::Checking }) < cap) {
        const TransferPtr t = m_transfers.value(m_checkQueue.takeFirst());
        if (t && t->stage == Stage::AwaitingCheck)
            verifyInBackground(t);
    }
}

void ChunkDownloader::releaseKept(const TransferPtr &t)
{
    m_keptBytes -= t->keptReserved;
    t->keptReserved = 0;
}

void ChunkDownloader::publish(const TransferPtr &t, qint64 bytes)
{
    const std::shared_ptr<PartWriter> writer = t->writer;
    {
        std::lock_guard lock(writer->mutex);
        writer->filled += bytes;
        if (writer->draining || writer->cancelled)
            return;
        writer->draining = true;
    }
    const QString hash = t->hash;
    const quint64 serial = t->writerSerial;
    m_inFlight.fetch_add(1);
    ChunkDownloader *raw = this;
    m_filePool.start([raw, hash, serial, writer] {
        for (;;) {
            qint64 from = 0;
            qint64 to = 0;
            {
                std::lock_guard lock(writer->mutex);
                if (writer->cancelled || writer->flushed == writer->filled) {
                    writer->draining = false;
                    writer->idle.notify_all();
                    break;
                }
                from = writer->flushed;
                to = writer->filled;
            }
            QString error;
            const bool ok = writeAll(*writer->file,
                                     QByteArrayView(writer->bytes.constData() + from, to - from),
                                     &error, writer->path);
            // Posted before the writer is seen idle, so that a check waiting for it reports
            // after every byte it wrote.
            if (ok) {
                QMetaObject::invokeMethod(
                    raw, [raw, hash, serial, n = to - from] { raw->onFlushed(hash, serial, n); },
                    Qt::QueuedConnection);
            } else {
                const QString reason
                    = QStringLiteral("cannot write %1: %2").arg(writer->path, error);
                QMetaObject::invokeMethod(
                    raw, [raw, reason] { raw->onWriteFailed(reason); }, Qt::QueuedConnection);
            }
            std::lock_guard lock(writer->mutex);
            if (!ok) {
                writer->failed = true;
                writer->cancelled = true;
                writer->draining = false;
                writer->idle.notify_all();
                break;
            }
            writer->flushed = to;
        }
        raw->m_inFlight.fetch_sub(1);
    });
}

void ChunkDownloader::settleWriter(const TransferPtr &t, bool announce)
{
    if (!t->writer)
        return;
    const std::shared_ptr<PartWriter> writer = std::move(t->writer);
    t->writerSerial = 0;
    writer->waitIdle(true);
    // What reached the file and is not yet announced is announced now; later words of this
    // writer find no serial to match and are dropped.
    const qint64 flushed = writer->flushed;
    if (announce && m_running && flushed > t->reported)
        emit bytesReceived(flushed - t->reported);
    t->reported = 0;
}

void ChunkDownloader::onFlushed(const QString &hash, quint64 serial, qint64 bytes)
{
    if (!m_running)
        return;
    const TransferPtr t = m_transfers.value(hash);
    if (!t || serial == 0 || t->writerSerial != serial)
        return;
    t->reported += bytes;
    emit bytesReceived(bytes);
}

void ChunkDownloader::onWriteFailed(const QString &reason)
{
    if (!m_running || m_hasFailed)
        return;
    // A part file that cannot be written fails the whole download at once, without retry.
    m_hasFailed = true;
    stop();
    emit failed(reason);
}

void ChunkDownloader::verifyInBackground(const TransferPtr &t)
{
    t->stage = Stage::Checking;
    const QString hash = t->hash;
    const QString part = partPath(m_chunksDir, hash);
    const QString final = finalPath(m_chunksDir, hash);
    const qint64 size = t->size;
    const qint64 csize = t->csize;
    // The writer stays with the transfer, so that its last words are still announced; the
    // reservation stays counted until the check ends.
    const std::shared_ptr<PartWriter> writer = t->writer;
    const bool whole = writer && t->written == csize;
    m_inFlight.fetch_add(1);
    ChunkDownloader *raw = this;
    QThreadPool::globalInstance()->start([raw, hash, part, final, size, csize, writer, whole] {
        VerifyOutcome out;
        bool checked = true;
        if (writer) {
            // Stopped or failed before the file was whole: the part stays as it is for a later
            // run, and the result goes nowhere.
            checked = writer->waitIdle(false);
            writer->file->close();
        }
        if (checked) {
            out = whole
                ? verifyKeptChunk(QByteArrayView(writer->bytes), part, final, hash, size, csize)
                : verifyChunkFile(part, final, hash, size, csize);
        }
        QMetaObject::invokeMethod(
            raw, [raw, hash, out] { raw->onChunkVerified(hash, out.ok, out.discarded); },
            Qt::QueuedConnection);
        raw->m_inFlight.fetch_sub(1);
    });
}

void ChunkDownloader::onChunkVerified(const QString &hash, bool ok, qint64 discarded)
{
    const TransferPtr t = m_transfers.value(hash);
    if (!t || t->stage != Stage::Checking)
        return;
    // Every byte the writer wrote has been announced before this (posted ahead of the result).
    t->writer.reset();
    t->writerSerial = 0;
    t->reported = 0;
    releaseKept(t);
    if (ok) {
        m_transfers.remove(hash);
        emit chunkFinished(hash);
    } else {
        if (discarded > 0)
            emit bytesReceived(-discarded);
        t->stage = Stage::Requeued;
        handleFailure(t, QStringLiteral("chunk failed verification"));
    }
    startChecks();
    pump();
}

} // namespace ql
