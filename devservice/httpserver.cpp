#include "devservice/httpserver.h"

#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

Q_LOGGING_CATEGORY(lcHttp, "ql.devservice.http", QtInfoMsg)

namespace ql::dev {

namespace {

// Larger heads or bodies are refused rather than buffered without end.
constexpr qsizetype MaxHeadSize = 64 * 1024;
constexpr qint64 MaxBodySize = 256LL * 1024 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Status";
    }
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    static constexpr char Specials[] = "!#$%&'*+-.^_`|~";
    for (const char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c != '\0'
                && std::find(Specials, Specials + sizeof(Specials) - 1, c)
                    != Specials + sizeof(Specials) - 1);
        if (!ok)
            return false;
    }
    return true;
}

bool hasConnectionToken(const HttpHeaders &headers, QByteArrayView token)
{
    for (const auto &[name, value] : headers) {
        if (name.compare("Connection", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &part : value.split(',')) {
            if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<QString> decodeFormPart(const QByteArray &part)
{
    QByteArray bytes;
    bytes.reserve(part.size());
    for (qsizetype i = 0; i < part.size(); ++i) {
        const char c = part.at(i);
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%') {
            const int hi = i + 1 < part.size() ? hexValue(part.at(i + 1)) : -1;
            const int lo = i + 2 < part.size() ? hexValue(part.at(i + 2)) : -1;
            if (hi < 0 || lo < 0)
                return std::nullopt;
            bytes += char(hi * 16 + lo);
            i += 2;
        } else {
            bytes += c;
        }
    }
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes)
        return std::nullopt;
    return text;
}

} // namespace

// ---- HttpRequest ----

QString HttpRequest::path() const
{
    const qsizetype q = target.indexOf('?');
    return QUrl::fromPercentEncoding(q < 0 ? target : target.left(q));
}

QByteArray HttpRequest::rawPath() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QByteArray HttpRequest::rawQuery() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? QByteArray() : target.mid(q + 1);
}

QString HttpRequest::queryValue(const QString &key) const
{
    return QUrlQuery(QString::fromLatin1(rawQuery())).queryItemValue(key, QUrl::FullyDecoded);
}

QByteArray HttpRequest::header(QByteArrayView name) const
{
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

bool HttpRequest::hasHeader(QByteArrayView name) const
{
    return std::any_of(headers.cbegin(), headers.cend(), [name](const auto &h) {
        return h.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

QList<QByteArray> HttpRequest::headerValues(QByteArrayView name) const
{
    QList<QByteArray> values;
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            values.append(v);
    }
    return values;
}

std::optional<QList<std::pair<QString, QString>>> decodeForm(const QByteArray &body, QString *error)
{
    QList<std::pair<QString, QString>> fields;
    for (const QByteArray &item : body.split('&')) {
        if (item.isEmpty())
            continue;
        const qsizetype eq = item.indexOf('=');
        const auto name = decodeFormPart(eq < 0 ? item : item.left(eq));
        const auto value = decodeFormPart(eq < 0 ? QByteArray() : item.mid(eq + 1));
        if (!name || !value) {
            if (error)
                *error
                    = QStringLiteral("The form holds a broken escape or text that is not UTF-8.");
            return std::nullopt;
        }
        fields.append({ *name, *value });
    }
    return fields;
}

// ---- HttpReply ----

HttpReply HttpReply::withStatus(int status, const QByteArray &body, const QByteArray &contentType)
{
    HttpReply reply;
    reply.status = status;
    reply.body = body;
    if (!contentType.isEmpty())
        reply.headers.append({ "Content-Type", contentType });
    return reply;
}

HttpReply HttpReply::json(const QByteArray &json, int status)
{
    return withStatus(status, json, "application/json");
}

HttpReply HttpReply::redirect(const QUrl &location, int status)
{
    HttpReply reply;
    reply.status = status;
    reply.headers.append({ "Location", location.toEncoded() });
    return reply;
}

HttpReply HttpReply::noAnswer()
{
    HttpReply reply;
    reply.status = 0;
    reply.closeWithoutAnswer = true;
    return reply;
}

HttpReply &HttpReply::addHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({ name, value });
    return *this;
}

// ---- HttpConnection ----

// One accepted socket: reads requests one after another and hands each to the server as an
// exchange; the next request is read only when the current answer is complete.
class HttpConnection : public QObject
{
public:
    HttpConnection(HttpServer *server, QTcpSocket *socket, int id)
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

    ~HttpConnection() override
    {
        // Teardown of the server: nobody listens any more.
        m_socket->disconnect(this);
        m_socket->abort();
    }

    QTcpSocket *socket() const { return m_socket; }
    bool isOpen() const { return !m_gone && m_socket->state() == QAbstractSocket::ConnectedState; }

    void readMore()
    {
        if (m_gone)
            return;
        m_buffer += m_socket->readAll();
        if (!m_exchange && !m_closing)
            parseNext();
    }

    // Called by the exchange once its answer is complete.
    void exchangeDone(bool reusable)
    {
        if (m_exchange) {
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

    void closeGracefully()
    {
        if (m_gone || m_closing)
            return;
        m_closing = true;
        m_socket->disconnectFromHost();
    }

    void abortNow()
    {
        if (m_gone)
            return;
        m_socket->abort();
        // abort() reports disconnected() only for a connected socket; make sure we are done.
        onDisconnected();
    }

    bool m_closeAfter = false;

private:
    void failRequest(int status)
    {
        const QByteArray reason = reasonPhrase(status);
        m_socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
                        + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        qCDebug(lcHttp) << "refused a malformed request with" << status;
        m_buffer.clear();
        closeGracefully();
    }

    void parseNext()
    {
        qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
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
            lines.removeLast();
            QByteArray requestLine = lines.value(0);
            if (!requestLine.endsWith('\r')) {
                failRequest(400);
                return;
            }
            requestLine.chop(1);
            const QList<QByteArray> words = requestLine.split(' ');
            if (words.size() != 3 || !isToken(words.at(0)) || words.at(1).isEmpty()) {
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
                if (colon <= 0 || !isToken(line.left(colon))) {
                    failRequest(400);
                    return;
                }
                request.headers.append({ line.left(colon), line.mid(colon + 1).trimmed() });
            }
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
        m_buffer.remove(0, bodyStart + m_pendingLength);

        HttpRequest request = std::move(*m_pending);
        m_pending.reset();
        ++m_nextIndex;
        const bool http10 = request.version == "HTTP/1.0";
        m_closeAfter = http10 ? !hasConnectionToken(request.headers, "keep-alive")
                              : hasConnectionToken(request.headers, "close");
        m_exchange = new HttpExchange(this, std::move(request));
        m_server->dispatch(m_exchange);
    }

    void onDisconnected()
    {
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

    HttpServer *m_server;
    QTcpSocket *m_socket;
    int m_id;
    int m_nextIndex = 0;
    QByteArray m_buffer;
    std::optional<HttpRequest> m_pending;
    qint64 m_pendingLength = 0;
    bool m_continueSent = false;
    QPointer<HttpExchange> m_exchange;
    bool m_closing = false;
    bool m_gone = false;
};

// ---- HttpExchange ----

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
            m_declaredLength = ok && n >= 0 ? n : -2;
        }
        if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
            hasConnection = true;
            if (value.trimmed().compare("close", Qt::CaseInsensitive) == 0)
                m_connection->m_closeAfter = true;
        }
        head += name + ": " + value + "\r\n";
    }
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
    m_bodyBytes += piece.size();
    // The answer to HEAD has the head of a GET and no body.
    if (m_request.method != "HEAD")
        m_connection->socket()->write(piece);
}

void HttpExchange::finish()
{
    if (!isOpen())
        return;
    if (!m_headWritten)
        writeHead(500, { { "Content-Length", "0" } });
    m_finished = true;
    // A body that does not match its declared length leaves the stream unframed: the connection
    // cannot carry another answer.
    const bool reusable = m_declaredLength >= 0 && m_declaredLength == m_bodyBytes;
    m_connection->exchangeDone(reusable);
}

// ---- HttpServer ----

struct HttpServer::Route
{
    QByteArray method; // empty: any
    QString path; // without query; for a prefix route, the prefix
    QByteArray query; // the exact query when exactQuery
    bool exactQuery = false;
    bool prefix = false;
    QList<HttpReply> steps;
    qsizetype step = 0;
    int usedInStep = 0;
    HttpReplyFunction function;
    HttpHandler handler;
    int hits = 0;

    HttpReply nextStep()
    {
        const HttpReply reply = steps.at(step);
        ++usedInStep;
        if (step + 1 < steps.size() && usedInStep >= std::max(1, reply.times)) {
            ++step;
            usedInStep = 0;
        }
        return reply;
    }
};

struct HttpServer::Held
{
    QString tag;
    QPointer<HttpExchange> exchange;
    HttpReply reply;
};

namespace {

void splitRoutePath(const QString &path, QString *plain, QByteArray *query, bool *exact)
{
    const qsizetype q = path.indexOf(QLatin1Char('?'));
    *exact = q >= 0;
    *plain = q < 0 ? path : path.left(q);
    *query = q < 0 ? QByteArray() : path.mid(q + 1).toLatin1();
}

} // namespace

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    qRegisterMetaType<ql::dev::HttpRequest>();
    connect(m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer()
{
    m_held.clear();
    for (const QPointer<HttpConnection> &connection : std::as_const(m_connections))
        delete connection.data();
}

bool HttpServer::listen(quint16 port, QString *error)
{
    if (m_server->isListening())
        return true;
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        if (error)
            *error = QStringLiteral("Cannot listen on 127.0.0.1:%1: %2")
                         .arg(port)
                         .arg(m_server->errorString());
        return false;
    }
    return true;
}

void HttpServer::close()
{
    m_server->close();
    closeAllConnections();
}

bool HttpServer::isListening() const
{
    return m_server->isListening();
}

quint16 HttpServer::port() const
{
    return m_server->serverPort();
}

QUrl HttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QUrl HttpServer::url(const QString &pathWithQuery) const
{
    return QUrl(baseUrl().toString() + pathWithQuery);
}

void HttpServer::addRoute(const QByteArray &method, const QString &path, bool prefix,
                          std::shared_ptr<Route> route)
{
    route->method = method;
    route->prefix = prefix;
    if (prefix) {
        route->path = path;
    } else {
        splitRoutePath(path, &route->path, &route->query, &route->exactQuery);
    }
    for (qsizetype i = 0; i < m_routes.size(); ++i) {
        const Route &r = *m_routes.at(i);
        if (r.method == route->method && r.path == route->path && r.prefix == route->prefix
            && r.exactQuery == route->exactQuery && r.query == route->query) {
            m_routes[i] = std::move(route);
            return;
        }
    }
    m_routes.append(std::move(route));
}

void HttpServer::route(const QByteArray &method, const QString &path, const HttpReply &reply)
{
    routeSequence(method, path, { reply });
}

void HttpServer::routeSequence(const QByteArray &method, const QString &path,
                               const QList<HttpReply> &steps)
{
    auto r = std::make_shared<Route>();
    r->steps = steps.isEmpty() ? QList<HttpReply> { HttpReply() } : steps;
    addRoute(method, path, false, std::move(r));
}

void HttpServer::routeFunction(const QByteArray &method, const QString &path,
                               HttpReplyFunction function)
{
    auto r = std::make_shared<Route>();
    r->function = std::move(function);
    addRoute(method, path, false, std::move(r));
}

void HttpServer::routeHandler(const QByteArray &method, const QString &path, HttpHandler handler)
{
    auto r = std::make_shared<Route>();
    r->handler = std::move(handler);
    addRoute(method, path, false, std::move(r));
}

void HttpServer::routePrefix(const QByteArray &method, const QString &pathPrefix,
                             HttpHandler handler)
{
    auto r = std::make_shared<Route>();
    r->handler = std::move(handler);
    addRoute(method, pathPrefix, true, std::move(r));
}

bool HttpServer::removeRoute(const QByteArray &method, const QString &path)
{
    QString plain;
    QByteArray query;
    bool exact = false;
    splitRoutePath(path, &plain, &query, &exact);
    const qsizetype before = m_routes.size();
    m_routes.removeIf([&](const std::shared_ptr<Route> &r) {
        return r->method == method
            && ((r->prefix && r->path == path)
                || (!r->prefix && r->path == plain && r->exactQuery == exact && r->query == query));
    });
    return m_routes.size() != before;
}

void HttpServer::clearRoutes()
{
    m_routes.clear();
}

int HttpServer::routeHits(const QByteArray &method, const QString &path) const
{
    QString plain;
    QByteArray query;
    bool exact = false;
    splitRoutePath(path, &plain, &query, &exact);
    for (const auto &r : m_routes) {
        if (r->method == method
            && ((r->prefix && r->path == path)
                || (!r->prefix && r->path == plain && r->exactQuery == exact && r->query == query)))
            return r->hits;
    }
    return 0;
}

HttpServer::Route *HttpServer::findRoute(const HttpRequest &request)
{
    const QString path = request.path();
    const QByteArray query = request.rawQuery();
    Route *best = nullptr;
    int bestScore = -1;
    for (const auto &r : std::as_const(m_routes)) {
        if (!r->method.isEmpty() && r->method != request.method)
            continue;
        int score = -1;
        if (r->prefix) {
            if (path.startsWith(r->path))
                score = int(r->path.size()) * 2;
        } else if (r->path == path && (!r->exactQuery || r->query == query)) {
            score = r->exactQuery ? (1 << 28) : (1 << 27);
        }
        if (score < 0)
            continue;
        if (!r->method.isEmpty())
            score += 1;
        if (score > bestScore) {
            bestScore = score;
            best = r.get();
        }
    }
    return best;
}

void HttpServer::dispatch(HttpExchange *exchange)
{
    const HttpRequest &request = exchange->request();
    m_log.append(request);
    qCDebug(lcHttp) << request.method << request.path() << "on connection" << request.connectionId;
    QPointer<HttpExchange> guard(exchange);
    emit requestReceived(request);
    if (!guard)
        return;
    Route *route = findRoute(request);
    if (!route) {
        sendScripted(exchange, HttpReply::withStatus(404));
        return;
    }
    ++route->hits;
    if (route->handler) {
        // Copy: the handler may replace its own route.
        const HttpHandler handler = route->handler;
        handler(exchange);
    } else if (route->function) {
        const HttpReplyFunction function = route->function;
        const HttpReply reply = function(request);
        if (guard)
            sendScripted(exchange, reply);
    } else {
        sendScripted(exchange, route->nextStep());
    }
}

void HttpExchange::reply(const HttpReply &reply)
{
    if (auto *server = m_connection ? qobject_cast<HttpServer *>(m_connection->parent()) : nullptr)
        server->sendScripted(this, reply);
}

void HttpServer::sendScripted(HttpExchange *exchange, const HttpReply &reply)
{
    if (reply.delayMs > 0) {
        HttpReply rest = reply;
        rest.delayMs = 0;
        QPointer<HttpExchange> guard(exchange);
        // The exchange is the timer's context, so a connection that closes cancels it.
        QTimer::singleShot(reply.delayMs, exchange, [this, guard, rest] {
            if (guard)
                sendScripted(guard, rest);
        });
        return;
    }
    if (!reply.holdTag.isEmpty()) {
        auto held = std::make_shared<Held>();
        held->tag = reply.holdTag;
        held->exchange = exchange;
        held->reply = reply;
        held->reply.holdTag.clear();
        m_held.append(held);
        emit replyHeld(reply.holdTag);
        return;
    }
    if (reply.closeWithoutAnswer) {
        exchange->closeConnection();
        return;
    }
    HttpHeaders headers = reply.headers;
    const bool hasLength = std::any_of(headers.cbegin(), headers.cend(), [](const auto &h) {
        return h.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
    });
    if (!hasLength)
        headers.append({ "Content-Length", QByteArray::number(reply.body.size()) });
    exchange->writeHead(reply.status, headers, reply.reason);
    if (reply.truncateAfter >= 0) {
        exchange->writeBody(reply.body.left(reply.truncateAfter));
        exchange->closeConnection();
        return;
    }
    exchange->writeBody(reply.body);
    exchange->finish();
}

int HttpServer::release(const QString &tag)
{
    QList<std::shared_ptr<Held>> ready;
    m_held.removeIf([&](const std::shared_ptr<Held> &h) {
        if (!h->exchange)
            return true;
        if (h->tag != tag)
            return false;
        ready.append(h);
        return true;
    });
    for (const auto &h : std::as_const(ready)) {
        if (h->exchange)
            sendScripted(h->exchange, h->reply);
    }
    return int(ready.size());
}

int HttpServer::releaseAll()
{
    QList<std::shared_ptr<Held>> ready;
    ready.swap(m_held);
    int count = 0;
    for (const auto &h : std::as_const(ready)) {
        if (h->exchange) {
            ++count;
            sendScripted(h->exchange, h->reply);
        }
    }
    return count;
}

int HttpServer::heldCount(const QString &tag) const
{
    return int(std::count_if(m_held.cbegin(), m_held.cend(), [&](const auto &h) {
        return h->exchange && h->exchange->isOpen() && (tag.isEmpty() || h->tag == tag);
    }));
}

QList<HttpRequest> HttpServer::requests(const QString &path) const
{
    QList<HttpRequest> found;
    for (const HttpRequest &r : m_log) {
        if (r.path() == path)
            found.append(r);
    }
    return found;
}

int HttpServer::requestCount(const QString &path) const
{
    if (path.isEmpty())
        return int(m_log.size());
    return int(std::count_if(m_log.cbegin(), m_log.cend(),
                             [&](const HttpRequest &r) { return r.path() == path; }));
}

std::optional<HttpRequest> HttpServer::lastRequest(const QString &path) const
{
    for (auto it = m_log.crbegin(); it != m_log.crend(); ++it) {
        if (path.isEmpty() || it->path() == path)
            return *it;
    }
    return std::nullopt;
}

void HttpServer::clearLog()
{
    m_log.clear();
}

void HttpServer::resetConnectionCounters()
{
    m_maxOpenConnections = m_openConnections;
}

void HttpServer::closeAllConnections()
{
    const auto connections = m_connections;
    for (const QPointer<HttpConnection> &connection : connections) {
        if (connection)
            connection->abortNow();
    }
}

void HttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        ++m_totalConnections;
        auto *connection = new HttpConnection(this, socket, m_totalConnections);
        m_connections.removeIf([](const QPointer<HttpConnection> &c) { return c.isNull(); });
        m_connections.append(connection);
        connectionOpened();
        // Bytes may have arrived with the connection itself.
        if (socket->bytesAvailable() > 0)
            connection->readMore();
    }
}

void HttpServer::connectionOpened()
{
    ++m_openConnections;
    m_maxOpenConnections = std::max(m_maxOpenConnections, m_openConnections);
    emit connectionCountChanged(m_openConnections);
}

void HttpServer::connectionClosed()
{
    --m_openConnections;
    emit connectionCountChanged(m_openConnections);
}

// ---- exchange actions that need the connection ----

void HttpExchange::closeConnection()
{
    if (m_connection)
        m_connection->closeGracefully();
}

void HttpExchange::abort()
{
    if (m_connection)
        m_connection->abortNow();
}

qint64 HttpExchange::bytesToWrite() const
{
    return m_connection ? m_connection->socket()->bytesToWrite() : 0;
}

} // namespace ql::dev
