#pragma once

#include "devservice/httpexchange.h"
#include "devservice/httpmessage.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <optional>

class QTcpServer;

namespace ql::dev {

class HttpConnection;

// A low-level handler: answers through the exchange, now or later.
using HttpHandler = std::function<void(HttpExchange *exchange)>;
// A dynamic scripted answer built from the request.
using HttpReplyFunction = std::function<HttpReply(const HttpRequest &request)>;

// An HTTP/1.1 server on 127.0.0.1 for tests and the local service. Routes are keyed by method
// (empty: any method) and path; a path holding "?" matches only that exact query, any other path
// matches whatever the query. Exact-query routes win over plain ones, plain ones over prefixes, a
// longer prefix over a shorter one. Requests without a route get 404. Keep-alive, several
// requests in sequence on one connection, Content-Length request bodies and "Expect:
// 100-continue" are handled; request bodies with Transfer-Encoding are refused with 501, heads
// over 64 KiB with 431, bodies over 256 MiB with 413. Lives on the thread that created it.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;

    // Listens on 127.0.0.1; port 0 lets the system choose. Fills error when the port is taken.
    bool listen(quint16 port = 0, QString *error = nullptr);
    // Stops listening and closes every open connection.
    void close();
    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:N"
    QUrl baseUrl() const;
    // baseUrl() with a path (and query) appended: url("/v1/games?x=1").
    QUrl url(const QString &pathWithQuery) const;

    // Every request takes the same answer. Replaces a route with the same method and path.
    void route(const QByteArray &method, const QString &path, const HttpReply &reply);
    // Answers step by step (each step for its `times` requests); the last step then repeats.
    void routeSequence(const QByteArray &method, const QString &path,
                       const QList<HttpReply> &steps);
    void routeFunction(const QByteArray &method, const QString &path, HttpReplyFunction function);
    void routeHandler(const QByteArray &method, const QString &path, HttpHandler handler);
    // Every path that begins with pathPrefix ("/chunks/").
    void routePrefix(const QByteArray &method, const QString &pathPrefix, HttpHandler handler);
    bool removeRoute(const QByteArray &method, const QString &path);
    void clearRoutes();
    // How many requests a route has answered (or begun to answer).
    int routeHits(const QByteArray &method, const QString &path) const;

    // Lets held answers with this tag go on; returns how many were waiting.
    int release(const QString &tag);
    int releaseAll();
    // Answers waiting now (all tags when tag is empty).
    int heldCount(const QString &tag = {}) const;

    // The request log, oldest first.
    QList<HttpRequest> requests() const { return m_log; }
    // The requests whose path (without query) is path.
    QList<HttpRequest> requests(const QString &path) const;
    int requestCount(const QString &path = {}) const;
    std::optional<HttpRequest> lastRequest(const QString &path = {}) const;
    void clearLog();

    int openConnections() const { return m_openConnections; }
    int maxOpenConnections() const { return m_maxOpenConnections; }
    int totalConnections() const { return m_totalConnections; }
    // Starts counting the most open at once from the connections open now.
    void resetConnectionCounters();
    void closeAllConnections();

signals:
    void requestReceived(const ql::dev::HttpRequest &request);
    // The answer's head went out (status), or the connection closed without one (status 0).
    void replied(const ql::dev::HttpRequest &request, int status);
    void connectionCountChanged(int open);
    void replyHeld(const QString &tag);

private:
    friend class HttpConnection;
    friend class HttpExchange;
    struct Route;
    struct Held;

    void onNewConnection();
    void dispatch(HttpExchange *exchange);
    Route *findRoute(const HttpRequest &request);
    void addRoute(const QByteArray &method, const QString &path, bool prefix,
                  std::shared_ptr<Route> route);
    void sendScripted(HttpExchange *exchange, const HttpReply &reply);
    void connectionOpened();
    void connectionClosed();

    QTcpServer *m_server = nullptr;
    QList<std::shared_ptr<Route>> m_routes;
    QList<std::shared_ptr<Held>> m_held;
    QList<HttpRequest> m_log;
    QList<QPointer<HttpConnection>> m_connections;
    int m_openConnections = 0;
    int m_maxOpenConnections = 0;
    int m_totalConnections = 0;
};

} // namespace ql::dev
