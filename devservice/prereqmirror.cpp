/*
 * Serves whole files by name and can redirect, refuse, alter, slow down or cut short an answer
 * according to the fault set for that name. handle settles the full body and its headers, then
 * pump sends the body up to a stop position, at once or in timed pieces. What happens at the stop
 * position depends on the fault: finish, close or fall silent. The closure of the next timer shot
 * carries the stream from piece to piece.
 */
#include "devservice/prereqmirror.h"

#include <QTimer>
#include <algorithm>

namespace ql::dev {

struct SingleFileHost::Stream
{
    QPointer<HttpExchange> exchange;
    QByteArray body;
    qint64 sent = 0;
    // May lie before the end of the body while Content-Length announces the whole of it, which is
    // how a cut or stalled download is made.
    qint64 stopAt = 0;
    qint64 bytesPerSecond = 0;
    bool stall = false;
};

SingleFileHost::SingleFileHost(HttpServer *server, const QString &basePath, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_basePath(basePath)
{
    server->routePrefix("GET", m_basePath + u'/',
                        [this](HttpExchange *exchange) { handle(exchange); });
}

SingleFileHost::~SingleFileHost()
{
    if (m_server)
        m_server->removeRoute("GET", m_basePath + u'/');
}

QString SingleFileHost::baseUrl() const
{
    return m_server->url(m_basePath).toString();
}

QString SingleFileHost::fileUrl(const QString &name) const
{
    return baseUrl() + u'/' + name;
}

void SingleFileHost::addFile(const QString &name, const QByteArray &bytes)
{
    m_files.insert(name, bytes);
}

void SingleFileHost::removeFile(const QString &name)
{
    m_files.remove(name);
}

void SingleFileHost::setFault(const QString &name, const SingleFileFault &fault)
{
    m_faults.insert(name, fault);
}

void SingleFileHost::clearFaults()
{
    m_faults.clear();
}

int SingleFileHost::requestCount(const QString &name) const
{
    return name.isEmpty() ? m_total : m_requests.value(name);
}

void SingleFileHost::handle(HttpExchange *exchange)
{
    // The extra 1 skips the slash after the base path: "/m1/prereqs/a.exe" gives "a.exe".
    const QString name = exchange->request().path().mid(m_basePath.size() + 1);
    ++m_total;
    ++m_requests[name];
    const auto file = m_files.constFind(name);
    if (file == m_files.constEnd()) {
        exchange->reply(HttpReply::withStatus(404));
        return;
    }
    const SingleFileFault fault = m_faults.value(name);
    // A redirect wins over a status, and either one wins over the faults that shape the body.
    if (fault.redirectTo.isValid()) {
        exchange->reply(HttpReply::redirect(fault.redirectTo));
        return;
    }
    if (fault.status > 0) {
        exchange->reply(HttpReply::withStatus(fault.status));
        return;
    }
    QByteArray body = file.value();
    if (fault.wrongBytes && !body.isEmpty())
        body[body.size() - 1] = char(body.at(body.size() - 1) ^ 0x5a);
    if (fault.extraBytes > 0)
        body.append(QByteArray(fault.extraBytes, 'x'));
    auto stream = std::make_shared<Stream>();
    stream->exchange = exchange;
    stream->body = body;
    stream->stopAt = fault.truncateAfter >= 0 ? std::min<qint64>(fault.truncateAfter, body.size())
                                              : body.size();
    // A stall replaces the stop position of a truncation when both are set, and the connection
    // then stays open.
    if (fault.stallAfter >= 0) {
        stream->stopAt = std::min<qint64>(fault.stallAfter, body.size());
        stream->stall = true;
    }
    stream->bytesPerSecond = fault.bytesPerSecond;
    exchange->writeHead(200,
                        { { "Content-Type", "application/octet-stream" },
                          { "Content-Length", QByteArray::number(body.size()) } });
    pump(stream);
}

void SingleFileHost::pump(const std::shared_ptr<Stream> &stream)
{
    HttpExchange *exchange = stream->exchange;
    if (!exchange || !exchange->isOpen())
        return;
    // Pieces of a tenth of the rate every 100 ms when slow, else everything at once.
    const qint64 piece = stream->bytesPerSecond > 0
        ? std::max<qint64>(1, stream->bytesPerSecond / 10)
        : stream->stopAt - stream->sent;
    // At 1000 bytes a second a piece is 100 bytes. Rates below 10 are raised to one byte per shot,
    // and the last piece is cut at the stop position.
    const qint64 n = std::min(piece, stream->stopAt - stream->sent);
    if (n > 0) {
        exchange->writeBody(stream->body.mid(stream->sent, n));
        stream->sent += n;
    }
    if (stream->sent >= stream->stopAt) {
        if (stream->stall)
            return; // the connection stays open and silent until the client gives up
        if (stream->stopAt < stream->body.size())
            exchange->closeConnection();
        else
            exchange->finish();
        return;
    }
    // The exchange is the timer's context, so a shot still waiting is dropped when the exchange is
    // destroyed, and the stream goes with it.
    QTimer::singleShot(100, exchange, [stream] { pump(stream); });
}

// The base class works under "/prereqs", while the URL kept here is that of the mirror above it.
PrereqMirror::PrereqMirror(HttpServer *server, const QString &mirrorPath, QObject *parent)
    : SingleFileHost(server, mirrorPath + QStringLiteral("/prereqs"), parent)
    , m_mirrorUrl(server->url(mirrorPath).toString())
{
}

} // namespace ql::dev
