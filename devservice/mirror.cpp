/*
 * Serves stored chunks over HTTP and spoils the answers on request, so that a client meets bad
 * statuses, wrong bytes, slow bodies and cut connections. A request is checked, counted and given
 * its status, headers and body in handle, which then hands the body to a shared stream. pumpStream
 * writes that stream piece by piece, called again when the socket drains, when a trickle timer
 * ticks or when held answers are released, and endStream closes its accounts. The closures
 * connected to the exchange own the stream, while the list of held ones has weak references. A
 * fault is copied when the request arrives, so a later change does not touch a body already under
 * way.
 */
#include "devservice/mirror.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>
#include <random>
#include <utility>
#include <zstd.h>

Q_LOGGING_CATEGORY(lcMirror, "ql.devservice.mirror")

namespace ql::dev {

namespace {

// Keeps the socket's send buffer small so a large chunk is not copied into memory twice.
constexpr qint64 WriteAhead = 256 * 1024;
constexpr int TrickleIntervalMs = 20;

// Upper-case hex is refused, because chunks are looked up by the exact string and the folder form
// of the name would not match either.
bool isHashName(const QString &name)
{
    if (name.size() != 64)
        return false;
    return std::all_of(name.cbegin(), name.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

// "bytes=N-" (the only form the downloader sends); -1 when the header is not of that form.
qint64 rangeStart(const QByteArray &header)
{
    // "bytes=100-" has 10 characters, so the number is the 10 - 7 = 3 characters after the prefix.
    // "bytes=-" leaves an empty number, which fails to parse, and "bytes=5-9" lacks the final
    // dash; both give -1 and the request is then answered as if it had no range.
    const QByteArray h = header.trimmed();
    if (!h.startsWith("bytes=") || !h.endsWith('-'))
        return -1;
    bool ok = false;
    const qint64 n = h.mid(6, h.size() - 7).toLongLong(&ok);
    return ok && n >= 0 ? n : -1;
}

} // namespace

// The hash is taken over the plain bytes, not over the zstd frame, so it stays the same at each
// compression level. When compression fails the result is an empty chunk, which a caller can tell
// by its empty hash.
MirrorChunk makeMirrorChunk(const QByteArray &plain, int level)
{
    MirrorChunk chunk;
    chunk.plain = plain;
    chunk.hash
        = QString::fromLatin1(QCryptographicHash::hash(plain, QCryptographicHash::Sha256).toHex());
    // The buffer has the worst-case size for this input, so compression cannot fail for lack of
    // room; it is cut to the real length afterwards.
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(plain.size()))), Qt::Uninitialized);
    const size_t n = ZSTD_compress(out.data(), size_t(out.size()), plain.constData(),
                                   size_t(plain.size()), level);
    if (ZSTD_isError(n))
        return {};
    out.truncate(qsizetype(n));
    chunk.compressed = out;
    return chunk;
}

// The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on each platform.
// One draw is spent per byte, of which the low 8 bits are kept.
QByteArray incompressibleBytes(qint64 n, quint32 seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(n, Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        bytes[i] = char(random() & 0xff);
    return bytes;
}

struct ContentMirror::Stream
{
    // Becomes null when the exchange is deleted, which the closures holding this stream can
    // outlive.
    QPointer<HttpExchange> exchange;
    QByteArray body; // bytes to send (already cut to the range)
    qint64 pos = 0;
    bool endless = false;
    // -1 switches a limit off, while 0 is a real limit: the connection closes right after the
    // headers.
    qint64 closeAfter = -1;
    qint64 stallAfter = -1;
    qint64 bytesPerSecond = 0;
    // A child of the exchange, so it is deleted with it and must not be touched once the exchange
    // pointer is null.
    QTimer *timer = nullptr;
    qint64 allowance = 0; // trickle bytes that may go out now
    bool ended = false;
    // A stalled stream is not an ended one: it still counts as active until the client or the
    // server closes the connection.
    bool stalled = false;
    bool held = false;
};

ContentMirror::ContentMirror(HttpServer *server, const QString &basePath, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_basePath(basePath)
{
    // Trailing slashes go first because the route is built by appending to this path and handle
    // cuts request paths by its length.
    while (m_basePath.endsWith(u'/'))
        m_basePath.chop(1);
    server->routePrefix("GET", m_basePath + QStringLiteral("/chunks/"),
                        [this](HttpExchange *exchange) { handle(exchange); });
}

ContentMirror::~ContentMirror()
{
    // The handler captures this object, so its route must go before the object does, unless the
    // server was destroyed first.
    if (m_server)
        m_server->removeRoute("GET", m_basePath + QStringLiteral("/chunks/"));
}

QString ContentMirror::baseUrl() const
{
    return m_server ? m_server->baseUrl().toString() + m_basePath : QString();
}

void ContentMirror::addChunk(const QString &hash, const QByteArray &bytes)
{
    m_chunks.insert(hash, bytes);
}

int ContentMirror::addChunksFromFolder(const QString &folder)
{
    int added = 0;
    const QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Files);
    for (const QString &name : names) {
        if (!isHashName(name))
            continue;
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        m_chunks.insert(name, file.readAll());
        ++added;
    }
    return added;
}

void ContentMirror::removeChunk(const QString &hash)
{
    m_chunks.remove(hash);
}

// The count of failures already given is dropped, so failTimes starts again from zero for this
// chunk.
void ContentMirror::setFault(const QString &hash, const MirrorFault &fault)
{
    m_faults.insert(hash, fault);
    m_failuresGiven.remove(hash);
}

void ContentMirror::setDefaultFault(const MirrorFault &fault)
{
    m_defaultFault = fault;
    m_hasDefaultFault = true;
    m_failuresGiven.clear();
}

void ContentMirror::clearFaults()
{
    m_faults.clear();
    m_defaultFault = {};
    m_hasDefaultFault = false;
    m_failuresGiven.clear();
}

// The list is emptied before pumping starts, so the loop works on its own copy. A weak reference
// that no longer locks belongs to an answer whose exchange is gone.
void ContentMirror::releaseHeld()
{
    const QList<std::weak_ptr<Stream>> held = std::exchange(m_held, {});
    for (const std::weak_ptr<Stream> &weak : held) {
        if (const std::shared_ptr<Stream> stream = weak.lock()) {
            stream->held = false;
            pumpStream(stream);
        }
    }
}

int ContentMirror::requestCount(const QString &hash) const
{
    if (hash.isEmpty())
        return m_requests;
    return int(m_ranges.value(hash).size());
}

QList<QByteArray> ContentMirror::rangeHeaders(const QString &hash) const
{
    return m_ranges.value(hash);
}

void ContentMirror::resetCounters()
{
    m_requests = 0;
    m_bytesServed = 0;
    // Transfers still running count towards the new maximum, so it starts at their number and not
    // at zero.
    m_maxActive = m_active;
    m_ranges.clear();
}

void ContentMirror::handle(HttpExchange *exchange)
{
    const HttpRequest &request = exchange->request();
    // path: {base}/chunks/{hh}/{hash}
    const QString rest = request.path().mid(m_basePath.size() + int(qstrlen("/chunks/")));
    // For "/m1/chunks/ab/ab12..." the rest is "ab/ab12...", which must split into exactly two
    // parts with the first repeating the first two digits of the hash.
    const QStringList parts = rest.split(u'/');
    ++m_requests;
    if (parts.size() != 2 || !isHashName(parts.at(1)) || parts.at(0) != parts.at(1).left(2)) {
        exchange->reply(HttpReply::withStatus(404));
        emit chunkRequested(QString(), 404);
        return;
    }
    const QString hash = parts.at(1);
    const QByteArray rangeHeader = request.header("Range");
    // Noted before the lookup, so requests for a chunk that is not stored are counted under its
    // hash too.
    m_ranges[hash].append(rangeHeader);

    const auto chunk = m_chunks.constFind(hash);
    if (chunk == m_chunks.cend()) {
        exchange->reply(HttpReply::withStatus(404));
        emit chunkRequested(hash, 404);
        return;
    }
    const MirrorFault fault = m_faults.contains(hash) ? m_faults.value(hash)
        : m_hasDefaultFault                           ? m_defaultFault
                                                      : MirrorFault();

    MirrorFault streamFault = fault;
    int status = 200;
    HttpHeaders headers { { "Content-Type", "application/octet-stream" },
                          { "Accept-Ranges", "bytes" } };
    QByteArray body = *chunk;
    // With failTimes 2 the counts 0 and 1 fail, and the third request goes on to the other
    // settings of the same fault.
    if (fault.failTimes > 0 && m_failuresGiven.value(hash) < fault.failTimes) {
        ++m_failuresGiven[hash];
        if (!fault.failEndless) {
            exchange->reply(HttpReply::withStatus(fault.failStatus, "mirror fault"));
            emit chunkRequested(hash, fault.failStatus);
            return;
        }
        // An error page without end: only a client that bounds what it takes survives it.
        status = fault.failStatus;
        headers = { { "Content-Type", "text/html" } };
        body.clear();
        streamFault = MirrorFault();
        streamFault.endless = true;
    }

    if (status == 200 && fault.wrongBytes) {
        for (char &c : body)
            c = char(~c);
    }
    if (status == 200 && fault.extraBytes > 0)
        body.append(QByteArray(fault.extraBytes, '\x5a'));

    const qint64 start = rangeHeader.isEmpty() || status != 200 ? -1 : rangeStart(rangeHeader);
    if (start >= 0 && !fault.ignoreRange) {
        // A start equal to the size is already past the end: 10 bytes have the offsets 0 to 9, so
        // "bytes=10-" gets 416.
        if (start >= body.size()) {
            headers = { { "Content-Range", "bytes */" + QByteArray::number(body.size()) },
                        { "Content-Length", "0" } };
            exchange->writeHead(416, headers);
            exchange->finish();
            emit chunkRequested(hash, 416);
            return;
        }
        status = 206;
        // Built before the body is cut, since it needs the full size. A 1000-byte body from 400
        // gives "bytes 400-999/1000" and then a Content-Length of 600.
        headers.append({ "Content-Range",
                         "bytes " + QByteArray::number(start) + '-'
                             + QByteArray::number(body.size() - 1) + '/'
                             + QByteArray::number(body.size()) });
        body = body.mid(start);
    }
    if (!streamFault.endless)
        headers.append({ "Content-Length", QByteArray::number(body.size()) });
    exchange->writeHead(status, headers);
    emit chunkRequested(hash, status);

    auto stream = std::make_shared<Stream>();
    stream->exchange = exchange;
    stream->body = std::move(body);
    stream->endless = streamFault.endless;
    stream->closeAfter = streamFault.closeAfter;
    stream->stallAfter = streamFault.stallAfter;
    stream->bytesPerSecond = streamFault.bytesPerSecond;
    stream->held = streamFault.hold;
    if (stream->held)
        m_held.append(stream);
    ++m_active;
    m_maxActive = std::max(m_maxActive, m_active);

    // Closing and destruction may both be reported for one exchange; the ended flag makes the
    // second call harmless to the active count.
    connect(exchange, &HttpExchange::closed, this, [this, stream] { endStream(stream); });
    connect(exchange, &QObject::destroyed, this, [this, stream] { endStream(stream); });
    connect(exchange, &HttpExchange::bytesWritten, this, [this, stream] { pumpStream(stream); });
    if (stream->bytesPerSecond > 0) {
        stream->timer = new QTimer(exchange);
        stream->timer->setInterval(TrickleIntervalMs);
        connect(stream->timer, &QTimer::timeout, this, [this, stream] {
            // The allowance is set, not added to, so unspent bytes do not pile up into a burst. At
            // 100000 bytes a second a tick gives 2000; rates below 50 round to 0 and are raised to
            // 1 byte.
            stream->allowance
                = std::max<qint64>(1, stream->bytesPerSecond * TrickleIntervalMs / 1000);
            pumpStream(stream);
        });
        stream->timer->start();
    }
    pumpStream(stream);
}

void ContentMirror::pumpStream(const std::shared_ptr<Stream> &stream)
{
    HttpExchange *exchange = stream->exchange;
    if (stream->ended || stream->stalled || stream->held || !exchange || !exchange->isOpen())
        return;
    // Stops once enough is queued; the bytesWritten signal calls back here to refill.
    while (exchange->bytesToWrite() < WriteAhead) {
        qint64 n = stream->endless ? 65536 : stream->body.size() - stream->pos;
        if (stream->closeAfter >= 0)
            n = std::min(n, stream->closeAfter - stream->pos);
        if (stream->stallAfter >= 0)
            n = std::min(n, stream->stallAfter - stream->pos);
        if (stream->bytesPerSecond > 0)
            n = std::min(n, stream->allowance);
        n = std::min<qint64>(n, 65536);
        if (n > 0) {
            const QByteArray piece
                = stream->endless ? QByteArray(n, '\x33') : stream->body.mid(stream->pos, n);
            exchange->writeBody(piece);
            stream->pos += n;
            m_bytesServed += n;
            if (stream->bytesPerSecond > 0)
                stream->allowance -= n;
        }
        if (stream->closeAfter >= 0 && stream->pos >= stream->closeAfter) {
            exchange->closeConnection();
            endStream(stream);
            return;
        }
        if (stream->stallAfter >= 0 && stream->pos >= stream->stallAfter) {
            // Headers and some bytes went out; the rest never comes.
            stream->stalled = true;
            return;
        }
        if (!stream->endless && stream->pos >= stream->body.size()) {
            // The stream is ended first, so the active count is already lowered when finish runs.
            endStream(stream);
            exchange->finish();
            return;
        }
        if (n <= 0)
            return; // trickling: wait for the next tick
    }
}

void ContentMirror::endStream(const std::shared_ptr<Stream> &stream)
{
    if (stream->ended)
        return;
    stream->ended = true;
    if (stream->timer && stream->exchange)
        stream->timer->stop();
    stream->body.clear();
    --m_active;
}

} // namespace ql::dev
