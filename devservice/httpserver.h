#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QTcpServer;

namespace ql::dev {

class HttpConnection;

// Header fields in the order they were sent or are to be written; names keep their case.
using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// One parsed request as it arrived on the wire.
struct HttpRequest
{
    QByteArray method; // "GET", "POST", ...
    QByteArray target; // the request line's target: path with query, undecoded
    QByteArray version; // "HTTP/1.1" or "HTTP/1.0"
    HttpHeaders headers; // as sent, in order
    QByteArray body; // exactly Content-Length bytes (empty without one)
    int connectionId = 0; // 1 for the server's first connection, 2 for the next, ...
    int indexOnConnection = 0; // 0 for a connection's first request, 1 for its second, ...

    // The path without the query, percent-decoded ("/chunks/ab/abcd").
    QString path() const;
    // The path without the query, as sent (undecoded).
    QByteArray rawPath() const;
    // The query without "?", undecoded; empty when there is none.
    QByteArray rawQuery() const;
    bool hasQuery() const { return target.contains('?'); }
    // The path with the query as sent ("/v1/games?platform=windows&arch=x64").
    QString pathWithQuery() const { return QString::fromLatin1(target); }
    // One query value, fully decoded ("+" stays "+", as in a URL); empty when missing.
    QString queryValue(const QString &key) const;
    // The first value of a header, names compared without regard to case; empty when missing.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    QList<QByteArray> headerValues(QByteArrayView name) const;
};

// Decodes an application/x-www-form-urlencoded body: "+" is a space and %XX an octet, both in
// names and values. Returns nothing and fills error on a broken escape or non-UTF-8 text.
std::optional<QList<std::pair<QString, QString>>> decodeForm(const QByteArray &body,
                                                             QString *error = nullptr);

// A scripted answer. The defaults give "200 OK" with an empty body, at once.
struct HttpReply
{
    int status = 200;
    QByteArray reason; // empty: the standard reason phrase of the status
    HttpHeaders headers; // Content-Length is added from the body unless given here
    QByteArray body;
    int delayMs = 0; // wait this long before writing anything
    QString holdTag; // not empty: after the delay, wait until release(holdTag)
    bool closeWithoutAnswer = false; // close the connection instead of answering
    qint64 truncateAfter = -1; // >= 0: the full head, this many body bytes, then close
    int times = 1; // in a sequence: how many requests this step answers

    static HttpReply withStatus(int status, const QByteArray &body = {},
                                const QByteArray &contentType = {});
    static HttpReply json(const QByteArray &json, int status = 200);
    static HttpReply redirect(const QUrl &location, int status = 302);
    static HttpReply noAnswer();
    HttpReply &addHeader(const QByteArray &name, const QByteArray &value);
};

class HttpServer;

// One request and its answer on one connection. A handler gets it, may keep a QPointer to it and
// answer over time (from timers or signals, never by waiting). The connection serves its next
// request only after finish(); the object is deleted once the answer is done or the connection
// has gone.
class HttpExchange : public QObject
{
    Q_OBJECT

public:
    const HttpRequest &request() const { return m_request; }
    // False once the connection has closed (either side) or was aborted.
    bool isOpen() const;
    bool headWritten() const { return m_headWritten; }
    bool isFinished() const { return m_finished; }

    // Writes the status line and the headers. With a Content-Length header the body is framed by
    // it; without one the body runs until the connection closes, and the connection is not reused.
    void writeHead(int status, const HttpHeaders &headers = {}, const QByteArray &reason = {});
    // Writes one piece of the body (after writeHead). For a HEAD request the piece is counted
    // but not sent.
    void writeBody(const QByteArray &piece);
    // Marks the answer complete: the connection reads its next request, or closes when the
    // request asked for it or the body had no length.
    void finish();
    // Sends a whole scripted answer with its delay, hold and faults, then finishes.
    void reply(const HttpReply &reply);
    // Closes the connection gracefully now: with no answer, or in the middle of a body.
    void closeConnection();
    // Resets the connection at once.
    void abort();
    // Bytes handed to the socket and not yet sent; a streaming handler waits for bytesWritten
    // when this grows large.
    qint64 bytesToWrite() const;
    // Body bytes written so far.
    qint64 bodyBytesWritten() const { return m_bodyBytes; }

signals:
    void bytesWritten(qint64 bytes);
    // The connection has gone: stop writing.
    void closed();

private:
    friend class HttpConnection;
    friend class HttpServer;
    HttpExchange(HttpConnection *connection, HttpRequest request);
    void detach();

    QPointer<HttpConnection> m_connection;
    HttpRequest m_request;
    bool m_headWritten = false;
    bool m_finished = false;
    qint64 m_declaredLength = -1; // the Content-Length written, -1 when none
    qint64 m_bodyBytes = 0;
    int m_status = 0;
};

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

Q_DECLARE_METATYPE(ql::dev::HttpRequest)
