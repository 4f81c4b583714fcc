/*
 * Accepts loopback connections, matches each request to a route and plays out its answer. Each
 * accepted socket gets an HttpConnection; a request enters at dispatch, which logs it, finds the
 * best route and runs its handler, its reply function or its next scripted step. Replies from
 * functions and steps go through sendScripted, which may stop at a delay or a hold and is called
 * again later with that part removed. Signals and callbacks can change routes or end an exchange
 * in between, so waiting exchanges are kept through a QPointer and checked before use.
 */
#include "devservice/httpserver.h"

#include "devservice/httpconnection.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

namespace ql::dev {

// One of handler, function and steps supplies the answer, and dispatch tests them in that order.
// The first five fields are the key by which addRoute recognises a route to replace; the others
// hold its progress.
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

    // Steps must not be empty, which routeSequence sees to. With two steps whose times are 2 and
    // 1, requests one and two get the first step, and the third and all later ones get the second.
    HttpReply nextStep()
    {
        const HttpReply reply = steps.at(step);
        ++usedInStep;
        // Moves on only while another step follows, so the last one repeats without end. A times
        // of 0 or less counts as 1.
        if (step + 1 < steps.size() && usedInStep >= std::max(1, reply.times)) {
            ++step;
            usedInStep = 0;
        }
        return reply;
    }
};

// An answer parked until its tag is released. The entry does not keep the exchange alive: when
// that is deleted the pointer turns null and the next release drops the entry.
struct HttpServer::Held
{
    QString tag;
    QPointer<HttpExchange> exchange;
    HttpReply reply;
};

namespace {

// "/a?x=1" gives the path "/a" and the exact query "x=1". "/a?" is exact with an empty query, so
// it matches requests that carry no query text, while "/a" matches whatever the query.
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
    // Makes the type known to Qt's meta-object system, so that signals carrying a request can also
    // be delivered through queued connections.
    qRegisterMetaType<ql::dev::HttpRequest>();
    connect(m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer()
{
    // Connections are deleted here, while the server's members still exist; the QObject destructor
    // runs only after those are gone. Entries already null are harmless, as deleting null does
    // nothing.
    m_held.clear();
    for (const QPointer<HttpConnection> &connection : std::as_const(m_connections))
        delete connection.data();
}

bool HttpServer::listen(quint16 port, QString *error)
{
    // A second call succeeds and keeps the present port, even if it asks for another one.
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
    // Listening ends first, so that no new connection is accepted while the open ones are aborted.
    // Routes and the request log stay as they are.
    m_server->close();
    closeAllConnections();
}

bool HttpServer::isListening() const
{
    return m_server->isListening();
}

// After listen(0) this is the port the system chose; it is 0 while the server is not listening.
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
        // A prefix is kept whole, without splitting at "?", and is later compared with the decoded
        // path alone.
        route->path = path;
    } else {
        splitRoutePath(path, &route->path, &route->query, &route->exactQuery);
    }
    for (qsizetype i = 0; i < m_routes.size(); ++i) {
        const Route &r = *m_routes.at(i);
        if (r.method == route->method && r.path == route->path && r.prefix == route->prefix
            && r.exactQuery == route->exactQuery && r.query == route->query) {
            // The old route's hit count and its place in the script go with it: the new one starts
            // from zero.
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
    // nextStep reads an element without checking, so an empty list becomes one default reply, an
    // empty 200.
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
        // The method is compared literally: an empty one removes only a route made for any method.
        // A prefix route and a plain route with the same path and method are both removed.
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

// Scores each matching route and returns the highest, or null when none matches. Prefix lengths
// are doubled so that the extra point for a named method never outweighs a longer prefix:
// "/chunks/" with GET scores 8 * 2 + 1 = 17, "/chunks/a" for any method 9 * 2 = 18. The pointer is
// valid only until that route is replaced or removed.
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
            // Both values lie far above what a prefix of ordinary length can reach, and an exact
            // query beats a plain path even when only the plain route names a method.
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
    // Logged before the route is looked up, so requests that end in 404 are in the log as well.
    m_log.append(request);
    qCDebug(lcHttp) << request.method << request.path() << "on connection" << request.connectionId;
    // A slot on the signal below may close the connection and so delete the exchange, along with
    // the request it owns.
    QPointer<HttpExchange> guard(exchange);
    emit requestReceived(request);
    if (!guard)
        return;
    // Looked up only after the signal, so a slot may still add or change the route that answers
    // this very request.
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
        // Copied like the handler, since the function may replace its own route. Route is not
        // touched after the call, and the exchange only if it still exists.
        const HttpReplyFunction function = route->function;
        const HttpReply reply = function(request);
        if (guard)
            sendScripted(exchange, reply);
    } else {
        sendScripted(exchange, route->nextStep());
    }
}

// Works through delay, hold, close and answer in that order. A reply with a delay of 200 and a tag
// takes three passes: the first starts the timer, the second parks it, and the third, after the
// release, writes. Each pass removes the part it has dealt with, or the reply would wait for ever.
void HttpServer::sendScripted(HttpExchange *exchange, const HttpReply &reply)
{
    if (reply.delayMs > 0) {
        // The timer needs its own copy, because the caller's reply may be gone when it fires.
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
        // Without this, releasing the reply would only park it again.
        held->reply.holdTag.clear();
        // Stored before the signal, so a slot may call release() with this tag at once.
        m_held.append(held);
        emit replyHeld(reply.holdTag);
        return;
    }
    if (reply.closeWithoutAnswer) {
        exchange->closeConnection();
        return;
    }
    HttpHeaders headers = reply.headers;
    // A Content-Length given by the script is passed on unchanged, even when it differs from the
    // body's size.
    const bool hasLength = std::any_of(headers.cbegin(), headers.cend(), [](const auto &h) {
        return h.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
    });
    if (!hasLength)
        headers.append({ "Content-Length", QByteArray::number(reply.body.size()) });
    exchange->writeHead(reply.status, headers, reply.reason);
    // With a body of 10 bytes and a value of 4, the head announces 10, four bytes follow and the
    // connection closes. A value of 0 sends the head alone; one beyond the body's size sends it
    // all and still closes.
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
    // Matches are taken out of m_held before any is sent, because sending can run other code that
    // holds or releases replies. Entries whose exchange has gone are swept out along the way,
    // whatever their tag.
    QList<std::shared_ptr<Held>> ready;
    m_held.removeIf([&](const std::shared_ptr<Held> &h) {
        if (!h->exchange)
            return true;
        if (h->tag != tag)
            return false;
        ready.append(h);
        return true;
    });
    // Checked again, as sending one answer may end the exchange of another. The returned count
    // still includes such an entry.
    for (const auto &h : std::as_const(ready)) {
        if (h->exchange)
            sendScripted(h->exchange, h->reply);
    }
    return int(ready.size());
}

int HttpServer::releaseAll()
{
    QList<std::shared_ptr<Held>> ready;
    // The swap leaves m_held empty, so replies held during the loop land in the new list and wait
    // for a later release.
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
    // An exchange may still exist after its connection has closed, so isOpen() is asked too; its
    // entry may remain in the list but no longer counts as waiting.
    return int(std::count_if(m_held.cbegin(), m_held.cend(), [&](const auto &h) {
        return h->exchange && h->exchange->isOpen() && (tag.isEmpty() || h->tag == tag);
    }));
}

QList<HttpRequest> HttpServer::requests(const QString &path) const
{
    QList<HttpRequest> found;
    for (const HttpRequest &r : m_log) {
        // Compares the decoded path: a request for "/a%20b" is found under "/a b". An empty path
        // has no special meaning here, unlike in requestCount and lastRequest.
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
    // Walks from the newest entry back, so the first match is the latest request.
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
    // Set to the present number and not to 0, since connections still open count towards the new
    // maximum.
    m_maxOpenConnections = m_openConnections;
}

void HttpServer::closeAllConnections()
{
    // Iterates over a copy, because aborting may run slots that lead to changes in m_connections.
    const auto connections = m_connections;
    for (const QPointer<HttpConnection> &connection : connections) {
        if (connection)
            connection->abortNow();
    }
}

void HttpServer::onNewConnection()
{
    // One signal may stand for several waiting sockets, so the queue is drained.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // Raised before use, so the first connection gets the id 1.
        ++m_totalConnections;
        auto *connection = new HttpConnection(this, socket, m_totalConnections);
        // Dead entries are swept out here, which keeps the list from growing with every connection
        // ever made.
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
    // Updated before the signal, so that a slot reading either count sees the new values.
    m_maxOpenConnections = std::max(m_maxOpenConnections, m_openConnections);
    emit connectionCountChanged(m_openConnections);
}

// Must run exactly once for each connectionOpened(), or the open count drifts. The maximum is left
// alone.
void HttpServer::connectionClosed()
{
    --m_openConnections;
    emit connectionCountChanged(m_openConnections);
}

} // namespace ql::dev
