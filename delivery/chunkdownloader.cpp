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
    // A link or folder in the final name's place is removed, not followed.
    if (!QFile::remove(final))
        QDir().rmdir(final);
    out.ok = QFile::rename(part, final);
    if (!out.ok) {
        out.discarded = length;
        QFile::remove(part);
    }
    return out;
}

} // namespace

ChunkDownloader::ChunkDownloader(QList<ChunkRef> chunks, QStringList baseUrls, QString chunksDir,
                                 ChunkDownloaderSettings settings, QObject *parent)
    : QObject(parent)
    , m_pendingChunks(std::move(chunks))
    , m_baseUrls(std::move(baseUrls))
    , m_chunksDir(std::move(chunksDir))
    , m_settings(settings)
{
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
        if (t->file) {
            t->file->close();
            t->file.reset();
        }
    }
    m_transfers.clear();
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

void ChunkDownloader::pump()
{
    if (!m_running)
        return;
    for (;;) {
        if (m_transfers.size() >= m_settings.maxConnections || m_pendingChunks.isEmpty()
            || m_hasFailed) {
            if (!m_transfers.isEmpty() || !m_pendingChunks.isEmpty() || m_hasFailed)
                return;
            m_running = false;
            m_rateTimer->stop();
            m_watchdog->stop();
            emit finished();
            return;
        }
        const ChunkRef chunk = m_pendingChunks.takeLast();
        auto t = std::make_shared<Transfer>();
        t->hash = chunk.hash;
        t->size = chunk.size;
        t->csize = chunk.csize;
        t->mirrorIndex = m_mirrorFloor;
        m_transfers.insert(t->hash, t);
        startTransfer(t);
    }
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
    const QString path = partPath(m_chunksDir, t->hash);
    t->file = std::make_unique<QFile>();
    // Never through a link planted under the part file's name: that would truncate and fill a
    // file outside the chunk folder. Unbuffered, so that a full disk shows at the write.
    QString openError;
    if (!openOwnFile(*t->file, path, QIODevice::ReadWrite | QIODevice::Unbuffered, &openError)) {
        const QString reason = QStringLiteral("cannot write %1: %2").arg(path, openError);
        t->file.reset();
        handleFailure(t, reason);
        return;
    }
    qint64 have = t->file->size();
    if (have > t->csize) {
        // Left by a mirror that sent too much: nothing in it can be trusted.
        t->file->resize(0);
        emit bytesReceived(-t->csize);
        have = 0;
    }
    if (have == t->csize) {
        // Complete from an earlier run that stopped before its check.
        t->file->close();
        t->file.reset();
        verifyInBackground(t->hash);
        return;
    }
    t->file->seek(have);
    t->resumeOffset = have;
    t->statusChecked = false;
    t->errorPageBytes = 0;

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
        const qint64 room = t->csize - t->file->pos();
        if (n > room) {
            // A mirror's answer is bounded by the chunk's compressed size; anything beyond it
            // would fill the disk and the memory.
            abortAttempt(t, QStringLiteral("mirror sent more than %1 bytes").arg(t->csize), true);
            return total;
        }
        const QByteArray data = t->reply->read(n);
        if (data.isEmpty())
            break;
        QString writeError;
        const QString path = partPath(m_chunksDir, t->hash);
        if (!writeAll(*t->file, data, &writeError, path)) {
            m_hasFailed = true;
            const QString reason = QStringLiteral("cannot write %1: %2").arg(path, writeError);
            stop();
            emit failed(reason);
            return total;
        }
        const qint64 written = data.size();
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
        if (t->file) {
            t->file->close();
            t->file.reset();
        }
        verifyInBackground(hash);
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
        if (const TransferPtr t = m_transfers.value(hash))
            startTransfer(t);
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

void ChunkDownloader::verifyInBackground(const QString &hash)
{
    const TransferPtr t = m_transfers.value(hash);
    if (!t)
        return;
    const QString part = partPath(m_chunksDir, hash);
    const QString final = finalPath(m_chunksDir, hash);
    const qint64 size = t->size;
    const qint64 csize = t->csize;
    m_inFlight.fetch_add(1);
    ChunkDownloader *raw = this;
    QThreadPool::globalInstance()->start([raw, hash, part, final, size, csize] {
        const VerifyOutcome out = verifyChunkFile(part, final, hash, size, csize);
        QMetaObject::invokeMethod(
            raw, [raw, hash, out] { raw->onChunkVerified(hash, out.ok, out.discarded); },
            Qt::QueuedConnection);
        raw->m_inFlight.fetch_sub(1);
    });
}

void ChunkDownloader::onChunkVerified(const QString &hash, bool ok, qint64 discarded)
{
    const TransferPtr t = m_transfers.value(hash);
    if (!t)
        return;
    if (ok) {
        m_transfers.remove(hash);
        emit chunkFinished(hash);
        pump();
        return;
    }
    if (discarded > 0)
        emit bytesReceived(-discarded);
    handleFailure(t, QStringLiteral("chunk failed verification"));
}

} // namespace ql
