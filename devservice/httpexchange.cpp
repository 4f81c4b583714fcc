/*
 * Writes the answer to one request and decides whether its connection can carry another. The order
 * is writeHead(), any number of writeBody() calls, then finish(), which compares the bytes counted
 * with the declared length and reports to the connection. Once the connection is lost, detach()
 * clears the pointer to it and the writing calls do nothing.
 */
#include "devservice/httpexchange.h"

#include "devservice/httpconnection.h"
#include "devservice/httpserver.h"

namespace ql::dev {

HttpExchange::HttpExchange(HttpConnection *connection, HttpRequest request)
    : QObject(connection)
    , m_connection(connection)
    , m_request(std::move(request))
{
}

bool HttpExchange::isOpen() const
{
    return m_connection && !m_finished && m_connection->isOpen();
}

// The server is reached through the grandparent because m_connection is already cleared. A status
// of 0 reports a request that ended before any head was written.
void HttpExchange::detach()
{
    const bool answered = m_headWritten;
    m_connection = nullptr;
    if (auto *server = qobject_cast<HttpServer *>(parent() ? parent()->parent() : nullptr)) {
        if (!answered)
            emit server->replied(m_request, 0);
    }
    emit closed();
}

void HttpExchange::writeHead(int status, const HttpHeaders &headers, const QByteArray &reason)
{
    if (!isOpen() || m_headWritten)
        return;
    m_headWritten = true;
    m_status = status;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' '
        + (reason.isEmpty() ? reasonPhrase(status) : reason) + "\r\n";
    bool hasConnection = false;
    for (const auto &[name, value] : headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const qint64 n = value.trimmed().toLongLong(&ok);
            // An unusable length becomes -2, which counts as undeclared below.
            m_declaredLength = ok && n >= 0 ? n : -2;
        }
        if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
            hasConnection = true;
            if (value.trimmed().compare("close", Qt::CaseInsensitive) == 0)
                m_connection->m_closeAfter = true;
        }
        head += name + ": " + value + "\r\n";
    }
    // Without a length the client can recognise the end of the body only by the connection
    // closing.
    if (m_declaredLength < 0)
        m_connection->m_closeAfter = true;
    if (!hasConnection) {
        if (m_connection->m_closeAfter)
            head += "Connection: close\r\n";
        else if (m_request.version == "HTTP/1.0")
            head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    m_connection->socket()->write(head);
    if (auto *server = qobject_cast<HttpServer *>(m_connection->parent()))
        emit server->replied(m_request, status);
}

void HttpExchange::writeBody(const QByteArray &piece)
{
    if (!isOpen() || !m_headWritten || piece.isEmpty())
        return;
    // Counted for HEAD as well, so that the length comparison in finish() works the same as for
    // GET.
    m_bodyBytes += piece.size();
    // The answer to HEAD has the head of a GET and no body.
    if (m_request.method != "HEAD")
        m_connection->socket()->write(piece);
}

void HttpExchange::finish()
{
    if (!isOpen())
        return;
    // A handler that finishes without answering still gives the client a complete, empty 500.
    if (!m_headWritten)
        writeHead(500, { { "Content-Length", "0" } });
    m_finished = true;
    // A body that does not match its declared length leaves the stream unframed: the connection
    // cannot carry another answer.
    const bool reusable = m_declaredLength >= 0 && m_declaredLength == m_bodyBytes;
    m_connection->exchangeDone(reusable);
}

void HttpExchange::reply(const HttpReply &reply)
{
    if (auto *server = m_connection ? qobject_cast<HttpServer *>(m_connection->parent()) : nullptr)
        server->sendScripted(this, reply);
}

void HttpExchange::closeConnection()
{
    if (m_connection)
        m_connection->closeGracefully();
}

void HttpExchange::abort()
{
    // For an exchange still being answered this runs detach(), so closed() is emitted before the
    // call returns.
    if (m_connection)
        m_connection->abortNow();
}

qint64 HttpExchange::bytesToWrite() const
{
    return m_connection ? m_connection->socket()->bytesToWrite() : 0;
}

} // namespace ql::dev
