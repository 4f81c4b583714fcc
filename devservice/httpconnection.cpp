/*
 * Reads HTTP requests from one socket and passes them to the server one at a time. Incoming bytes
 * collect in m_buffer; parseNext() cuts a complete request out of it, wraps it in an exchange and
 * dispatches it. The exchange reports back through exchangeDone(), which either closes the
 * connection or schedules the next parse. m_closing blocks new requests while written data drains,
 * and m_gone marks the end, after which the object deletes itself.
 */
#include "devservice/httpconnection.h"

#include "devservice/httpexchange.h"
#include "devservice/httpserver.h"

#include <QTimer>
#include <algorithm>

Q_LOGGING_CATEGORY(lcHttp, "ql.devservice.http", QtInfoMsg)

namespace ql::dev {

namespace {

// Larger heads or bodies are refused rather than buffered without end.
constexpr qsizetype MaxHeadSize = 64 * 1024;
constexpr qint64 MaxBodySize = 256LL * 1024 * 1024;

} // namespace

// The server must be the parent: an exchange finds it by walking up the parent chain.
HttpConnection::HttpConnection(HttpServer *server, QTcpSocket *socket, int id)
    : QObject(server)
    , m_server(server)
    , m_socket(socket)
    , m_id(id)
{
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::readMore);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnection::onDisconnected);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this](qint64 bytes) {
        if (m_exchange)
            emit m_exchange->bytesWritten(bytes);
    });
}

HttpConnection::~HttpConnection()
{
    // Teardown of the server: nobody listens any more.
    m_socket->disconnect(this);
    // The signals had to be cut first, since abort() can emit disconnected() and would run
    // onDisconnected() during destruction.
    m_socket->abort();
}

void HttpConnection::readMore()
{
    if (m_gone)
        return;
    m_buffer += m_socket->readAll();
    // Bytes that arrive during an answer just stay in the buffer until exchangeDone() resumes
    // parsing.
    if (!m_exchange && !m_closing)
        parseNext();
}

void HttpConnection::exchangeDone(bool reusable)
{
    if (m_exchange) {
        // Deleted later because the call comes from the exchange's own finish(), which is still on
        // the stack.
        m_exchange->deleteLater();
        m_exchange = nullptr;
    }
    if (!reusable || m_closeAfter) {
        closeGracefully();
        return;
    }
    // Parse the next request from the event loop: a handler that finishes inside dispatch
    // must not recurse through a long row of pipelined requests.
    QTimer::singleShot(0, this, [this] {
        if (!m_exchange && !m_closing && !m_gone)
            parseNext();
    });
}

void HttpConnection::closeGracefully()
{
    if (m_gone || m_closing)
        return;
    m_closing = true;
    // Qt sends pending data before it disconnects; cleanup then follows in onDisconnected().
    m_socket->disconnectFromHost();
}

void HttpConnection::abortNow()
{
    if (m_gone)
        return;
    m_socket->abort();
    // abort() reports disconnected() only for a connected socket; make sure we are done.
    onDisconnected();
}

// Answers directly on the socket, without an exchange. The buffer is dropped because the start of
// a next request can no longer be told.
void HttpConnection::failRequest(int status)
{
    const QByteArray reason = reasonPhrase(status);
    m_socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
                    + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    qCDebug(lcHttp) << "refused a malformed request with" << status;
    m_buffer.clear();
    closeGracefully();
}

// Must run only while no exchange is active. The head stays in the buffer until the body is
// complete, so later calls find it again but skip parsing it, as m_pending is already set.
void HttpConnection::parseNext()
{
    qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        // Without this limit a client that never sends the blank line would make the buffer grow
        // on and on.
        if (m_buffer.size() > MaxHeadSize)
            failRequest(431);
        return;
    }
    if (headEnd > MaxHeadSize) {
        failRequest(431);
        return;
    }
    if (!m_pending) {
        HttpRequest request;
        // Every line of the head, the last one included, ends in CRLF.
        QList<QByteArray> lines = m_buffer.left(headEnd + 2).split('\n');
        // The text ends in a line feed, so split() yields an empty last element that is not a
        // header line.
        lines.removeLast();
        QByteArray requestLine = lines.value(0);
        if (!requestLine.endsWith('\r')) {
            failRequest(400);
            return;
        }
        requestLine.chop(1);
        const QList<QByteArray> words = requestLine.split(' ');
        // A double space yields an empty fourth word and is refused too.
        if (words.size() != 3 || !isHttpToken(words.at(0)) || words.at(1).isEmpty()) {
            failRequest(400);
            return;
        }
        if (words.at(2) != "HTTP/1.1" && words.at(2) != "HTTP/1.0") {
            failRequest(words.at(2).startsWith("HTTP/") ? 505 : 400);
            return;
        }
        request.method = words.at(0);
        request.target = words.at(1);
        request.version = words.at(2);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QByteArray line = lines.at(i);
            if (!line.endsWith('\r')) {
                failRequest(400);
                return;
            }
            line.chop(1);
            const qsizetype colon = line.indexOf(':');
            // Covers both a missing colon (-1) and an empty name (0).
            if (colon <= 0 || !isHttpToken(line.left(colon))) {
                failRequest(400);
                return;
            }
            request.headers.append({ line.left(colon), line.mid(colon + 1).trimmed() });
        }
        // Bodies are framed by Content-Length alone, so a request with another framing could not
        // be delimited.
        if (request.hasHeader("Transfer-Encoding")) {
            failRequest(501);
            return;
        }
        qint64 length = 0;
        const QList<QByteArray> lengths = request.headerValues("Content-Length");
        for (const QByteArray &value : lengths) {
            bool ok = false;
            const qint64 n = value.toLongLong(&ok);
            const bool digits = !value.isEmpty()
                && std::all_of(value.cbegin(), value.cend(),
                               [](char c) { return c >= '0' && c <= '9'; });
            // Repeated lengths must match as text: "5" and "5" pass, "5" and "05" do not. The
            // digit check refuses "+5", which toLongLong() accepts.
            if (!ok || !digits || (value != lengths.first())) {
                failRequest(400);
                return;
            }
            length = n;
        }
        if (length > MaxBodySize) {
            failRequest(413);
            return;
        }
        request.connectionId = m_id;
        request.indexOnConnection = m_nextIndex;
        m_pending = std::move(request);
        m_pendingLength = length;
        m_continueSent = false;
    }
    const qsizetype bodyStart = headEnd + 4;
    if (m_buffer.size() - bodyStart < m_pendingLength) {
        // Clients that ask first (curl does for larger bodies) wait for this before sending.
        if (!m_continueSent
            && m_pending->header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
            m_continueSent = true;
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        return;
    }
    m_pending->body = m_buffer.mid(bodyStart, m_pendingLength);
    // Whatever remains belongs to the next pipelined request.
    m_buffer.remove(0, bodyStart + m_pendingLength);

    HttpRequest request = std::move(*m_pending);
    m_pending.reset();
    ++m_nextIndex;
    // HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is.
    const bool http10 = request.version == "HTTP/1.0";
    m_closeAfter = http10 ? !hasConnectionToken(request.headers, "keep-alive")
                          : hasConnectionToken(request.headers, "close");
    // m_exchange must be set before dispatch, as a handler may finish inside it and call
    // exchangeDone().
    m_exchange = new HttpExchange(this, std::move(request));
    m_server->dispatch(m_exchange);
}

void HttpConnection::onDisconnected()
{
    // abortNow() can get here twice, through the signal and directly, but the server must be told
    // only once.
    if (m_gone)
        return;
    m_gone = true;
    if (m_exchange) {
        HttpExchange *exchange = m_exchange;
        m_exchange = nullptr;
        exchange->detach();
        exchange->deleteLater();
    }
    m_server->connectionClosed();
    deleteLater();
}

} // namespace ql::dev
