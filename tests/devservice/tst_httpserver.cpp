/*
 * Drives ql::dev::HttpServer over real loopback connections and checks routing, scripted replies,
 * streaming handlers, connection handling, the request log and the refusal of malformed input; the
 * form decoder is called directly. Each test registers its routes on a fresh server, sends
 * requests and then compares both what the client got and what the server counted.
 * QNetworkAccessManager serves where ordinary client behaviour is enough, RawClient where exact
 * bytes, pipelining or the moment of closing matter. Client and server share the test's event
 * loop, so a test has to wait through a spy or a QTRY macro to let the server work.
 */
#include "devservice/httpserver.h"
#include "tests/support/rawclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>

using ql::dev::HttpExchange;
using ql::dev::HttpHeaders;
using ql::dev::HttpReply;
using ql::dev::HttpRequest;
using ql::dev::HttpServer;
using ql::test::parseResponses;
using ql::test::RawClient;
using ql::test::RawResponse;

class TestHttpServer : public QObject
{
    Q_OBJECT

private:
    // Both objects are rebuilt by init() for each test function and each data row, so request
    // counts, connection ids and routes start from nothing.
    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<QNetworkAccessManager> m_nam;

    // The reply belongs to m_nam. Tests that do not call deleteLater() leave it to cleanup(),
    // where the manager takes its replies with it.
    QNetworkReply *get(const QString &pathWithQuery, const HttpHeaders &headers = {})
    {
        QNetworkRequest request(m_server->url(pathWithQuery));
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        return m_nam->get(request);
    }

    static bool waitFinished(QNetworkReply *reply, int timeoutMs = 10000)
    {
        // A reply that has already finished will not emit the signal again, so a spy made now
        // would wait until the timeout and report a failure.
        if (reply->isFinished())
            return true;
        QSignalSpy spy(reply, &QNetworkReply::finished);
        return spy.wait(timeoutMs);
    }

    // Gives 0 when no status line ever arrived, because the attribute is then unset. The tests for
    // dropped connections rely on this.
    static int statusOf(QNetworkReply *reply)
    {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        m_server = std::make_unique<HttpServer>();
        QString error;
        // Port 0 lets the system choose a free port, so test programs running side by side do not
        // collide. Tests must therefore build addresses with url() or port().
        QVERIFY2(m_server->listen(0, &error), qPrintable(error));
        m_nam = std::make_unique<QNetworkAccessManager>();
    }

    void cleanup()
    {
        // The manager goes before the server, so its replies and open connections are gone by the
        // time the server is torn down.
        m_nam.reset();
        m_server.reset();
    }

    void listensOnLoopback()
    {
        QVERIFY(m_server->isListening());
        QVERIFY(m_server->port() > 0);
        QCOMPARE(m_server->baseUrl(),
                 QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server->port())));
        QCOMPARE(m_server->url(QStringLiteral("/a?b=1")).toString(),
                 QStringLiteral("http://127.0.0.1:%1/a?b=1").arg(m_server->port()));
        // A second server cannot take the same port and says why.
        HttpServer other;
        // The message has to name the port, so that a failed start can be traced to the port that
        // was taken.
        QString error;
        QVERIFY(!other.listen(m_server->port(), &error));
        QVERIFY(error.contains(QString::number(m_server->port())));
    }

    // The rows fix the order in which routes are chosen: an exact query before the plain path, a
    // specific method before any method, a plain route before a prefix, and a longer prefix before
    // a shorter one. Bodies and statuses differ between rivals, so a row shows which route
    // answered.
    void routes_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        QTest::addRow("plain route")
            << QByteArray("GET") << QStringLiteral("/plain") << 200 << QByteArray("plain body");
        QTest::addRow("plain route ignores the query")
            << QByteArray("GET") << QStringLiteral("/plain?x=1") << 200 << QByteArray("plain body");
        QTest::addRow("exact query wins")
            << QByteArray("GET") << QStringLiteral("/q?platform=windows&arch=x64") << 201
            << QByteArray("exact");
        // Only the arch value differs from the registered query. That is enough to miss the exact
        // route, and "/q" without a query takes over with 200 instead of 201.
        QTest::addRow("other query falls back to the plain route")
            << QByteArray("GET") << QStringLiteral("/q?platform=windows&arch=arm64") << 200
            << QByteArray("any query");
        QTest::addRow("exact-query route without plain route")
            << QByteArray("GET") << QStringLiteral("/only?k=v") << 202 << QByteArray("only");
        // A route registered with a query does not stand in for its bare path, so the server's own
        // 404 with an empty body comes back.
        QTest::addRow("exact-query route needs its query")
            << QByteArray("GET") << QStringLiteral("/only") << 404 << QByteArray();
        QTest::addRow("method must match")
            << QByteArray("POST") << QStringLiteral("/plain") << 404 << QByteArray();
        QTest::addRow("any method")
            << QByteArray("POST") << QStringLiteral("/any") << 200 << QByteArray("any");
        QTest::addRow("specific method beats any")
            << QByteArray("GET") << QStringLiteral("/any") << 203 << QByteArray("get");
        QTest::addRow("unknown path")
            << QByteArray("GET") << QStringLiteral("/nothing") << 404 << QByteArray();
        QTest::addRow("prefix") << QByteArray("GET") << QStringLiteral("/chunks/ab/abc") << 200
                                << QByteArray("prefix /chunks/");
        QTest::addRow("longer prefix wins")
            << QByteArray("GET") << QStringLiteral("/chunks/special/x") << 200
            << QByteArray("prefix /chunks/special/");
        QTest::addRow("plain route beats prefix")
            << QByteArray("GET") << QStringLiteral("/chunks/exact") << 200
            << QByteArray("exact chunk");
        // Routes are registered with the decoded path, here "/with space", while the request
        // carries %20. The server has to decode before it compares.
        QTest::addRow("percent-encoded path")
            << QByteArray("GET") << QStringLiteral("/with%20space") << 200 << QByteArray("spaced");
        QTest::addRow("error status with body")
            << QByteArray("GET") << QStringLiteral("/error") << 500 << QByteArray("{\"error\":1}");
    }

    void routes()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        // The full set is registered for every row, so each lookup has to choose among the rivals
        // rather than find a single candidate.
        m_server->route("GET", QStringLiteral("/plain"), HttpReply::withStatus(200, "plain body"));
        m_server->route("GET", QStringLiteral("/q"), HttpReply::withStatus(200, "any query"));
        m_server->route("GET", QStringLiteral("/q?platform=windows&arch=x64"),
                        HttpReply::withStatus(201, "exact"));
        m_server->route("GET", QStringLiteral("/only?k=v"), HttpReply::withStatus(202, "only"));
        // An empty method stands for any method. It is registered before the GET route for the
        // same path, so taking the first match would give 200 instead of 203.
        m_server->route({}, QStringLiteral("/any"), HttpReply::withStatus(200, "any"));
        m_server->route("GET", QStringLiteral("/any"), HttpReply::withStatus(203, "get"));
        m_server->route("GET", QStringLiteral("/with space"), HttpReply::withStatus(200, "spaced"));
        m_server->route("GET", QStringLiteral("/error"), HttpReply::json("{\"error\":1}", 500));
        // The returned handler keeps its own copy of the name, so it stays valid after this
        // factory call has ended.
        const auto prefixHandler = [](const QByteArray &name) {
            return [name](HttpExchange *exchange) {
                exchange->reply(HttpReply::withStatus(200, name));
            };
        };
        // The shorter prefix is registered first on purpose: "/chunks/special/x" matches both, and
        // a lookup that stopped at the first match would answer "prefix /chunks/".
        m_server->routePrefix("GET", QStringLiteral("/chunks/"), prefixHandler("prefix /chunks/"));
        m_server->routePrefix("GET", QStringLiteral("/chunks/special/"),
                              prefixHandler("prefix /chunks/special/"));
        m_server->route("GET", QStringLiteral("/chunks/exact"),
                        HttpReply::withStatus(200, "exact chunk"));

        QNetworkRequest request(m_server->url(target));
        // QNetworkAccessManager warns about a POST without a content type and picks one itself.
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
        QNetworkReply *reply
            = method == "GET" ? m_nam->get(request) : m_nam->post(request, QByteArray("x"));
        QVERIFY(waitFinished(reply));
        QCOMPARE(statusOf(reply), status);
        QCOMPARE(reply->readAll(), body);
        // The request is counted whether or not a route matched, so the 404 rows expect 1 as well.
        QCOMPARE(m_server->requestCount(), 1);
        reply->deleteLater();
    }

    void replacedAndRemovedRoutes()
    {
        m_server->route("GET", QStringLiteral("/r"), HttpReply::withStatus(200, "one"));
        // Registering the same method and path again replaces the earlier reply instead of
        // queueing behind it; for answers in turn there is routeSequence().
        m_server->route("GET", QStringLiteral("/r"), HttpReply::withStatus(200, "two"));
        QNetworkReply *reply = get(QStringLiteral("/r"));
        QVERIFY(waitFinished(reply));
        QCOMPARE(reply->readAll(), QByteArray("two"));
        QCOMPARE(m_server->routeHits("GET", QStringLiteral("/r")), 1);
        QVERIFY(m_server->removeRoute("GET", QStringLiteral("/r")));
        // The return value tells whether there was something to remove, so the second call gives
        // false. The path then falls back to 404.
        QVERIFY(!m_server->removeRoute("GET", QStringLiteral("/r")));
        reply = get(QStringLiteral("/r"));
        QVERIFY(waitFinished(reply));
        QCOMPARE(statusOf(reply), 404);
    }

    void replyHeaders()
    {
        HttpReply scripted = HttpReply::json("{}");
        // addHeader() returns the reply, so calls can be chained. Content-Type comes from json(),
        // and Content-Length is worked out from the two bytes of "{}".
        scripted.addHeader("X-Custom", "value 1").addHeader("ETag", "\"abc\"");
        m_server->route("GET", QStringLiteral("/h"), scripted);
        QNetworkReply *reply = get(QStringLiteral("/h"));
        QVERIFY(waitFinished(reply));
        QCOMPARE(reply->rawHeader("X-Custom"), QByteArray("value 1"));
        QCOMPARE(reply->rawHeader("ETag"), QByteArray("\"abc\""));
        QCOMPARE(reply->rawHeader("Content-Type"), QByteArray("application/json"));
        QCOMPARE(reply->rawHeader("Content-Length"), QByteArray("2"));
    }

    void redirectReply()
    {
        // The code holds an encoded plus. The Location header must keep it as %2B, since a bare
        // "+" in a query is read as a space by form decoders.
        const QUrl target(QStringLiteral("http://127.0.0.1:1/cb?code=a%2Bb&state=s"));
        m_server->route("GET", QStringLiteral("/go"), HttpReply::redirect(target));
        QNetworkRequest request(m_server->url(QStringLiteral("/go")));
        // Without the manual policy the manager would follow the redirect to port 1, and the 302
        // itself could not be examined.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = m_nam->get(request);
        QVERIFY(waitFinished(reply));
        QCOMPARE(statusOf(reply), 302);
        QCOMPARE(reply->rawHeader("Location"), target.toEncoded());
    }

    // timesPerStep says how often each step answers before the next takes over; the last step goes
    // on answering after its count is used up. With { 1, 2, 1 } the answers are 503 once, 200
    // twice, then 404 for the fourth request and again for the fifth.
    void sequence_data()
    {
        QTest::addColumn<QList<int>>("timesPerStep");
        QTest::addColumn<QList<int>>("expected");
        QTest::addRow("one failure then success")
            << QList<int> { 1, 1 } << QList<int> { 503, 200, 200, 200 };
        QTest::addRow("two failures then success")
            << QList<int> { 2, 1 } << QList<int> { 503, 503, 200, 200 };
        QTest::addRow("three steps")
            << QList<int> { 1, 2, 1 } << QList<int> { 503, 200, 200, 404, 404 };
    }

    void sequence()
    {
        QFETCH(QList<int>, timesPerStep);
        QFETCH(QList<int>, expected);
        // Step i gets status i of this list, so rows with two steps never reach 404.
        const QList<int> statuses { 503, 200, 404 };
        QList<HttpReply> steps;
        for (qsizetype i = 0; i < timesPerStep.size(); ++i) {
            HttpReply step = HttpReply::withStatus(statuses.at(i));
            step.times = timesPerStep.at(i);
            steps.append(step);
        }
        m_server->routeSequence("GET", QStringLiteral("/seq"), steps);
        // The requests go out one after the other, since the order of arrival decides which step
        // answers.
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QNetworkReply *reply = get(QStringLiteral("/seq"));
            QVERIFY(waitFinished(reply));
            QCOMPARE(statusOf(reply), expected.at(i));
            reply->deleteLater();
        }
    }

    void dynamicFunction()
    {
        // The reply is computed from each request. Body, header and query value are joined with
        // "|", so one comparison covers all three: "payload|t1|a+b". The lower-case name finds
        // "X-Tag", and queryValue() returns %2B decoded.
        m_server->routeFunction("POST", QStringLiteral("/echo"), [](const HttpRequest &request) {
            return HttpReply::withStatus(200,
                                         request.body + '|' + request.header("x-tag") + '|'
                                             + request.queryValue(QStringLiteral("n")).toUtf8());
        });
        QNetworkRequest request(m_server->url(QStringLiteral("/echo?n=a%2Bb")));
        request.setRawHeader("X-Tag", "t1");
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
        QNetworkReply *reply = m_nam->post(request, QByteArray("payload"));
        QVERIFY(waitFinished(reply));
        QCOMPARE(reply->readAll(), QByteArray("payload|t1|a+b"));
    }

    void delay()
    {
        HttpReply slow = HttpReply::withStatus(200, "late");
        slow.delayMs = 300;
        m_server->route("GET", QStringLiteral("/slow"), slow);
        QElapsedTimer timer;
        timer.start();
        QNetworkReply *reply = get(QStringLiteral("/slow"));
        QVERIFY(waitFinished(reply));
        // The limit is 10 ms below the scripted delay, because a timer may fire slightly early.
        // There is no upper limit, so a slow machine does not fail the test.
        QVERIFY2(timer.elapsed() >= 290, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(reply->readAll(), QByteArray("late"));
    }

    void holdUntilReleased()
    {
        HttpReply held = HttpReply::withStatus(200, "released");
        // A reply with a hold tag is parked on the server until release() is called with that tag.
        // This lets a test look at the state in between without relying on timing.
        held.holdTag = QStringLiteral("gate");
        m_server->route("GET", QStringLiteral("/held"), held);
        QSignalSpy heldSpy(m_server.get(), &HttpServer::replyHeld);
        QNetworkReply *first = get(QStringLiteral("/held"));
        QNetworkReply *second = get(QStringLiteral("/held"));
        // Both requests must have reached the server before anything is released; a reply parked
        // after release() would stay parked and its client would wait in vain.
        QTRY_COMPARE(m_server->heldCount(QStringLiteral("gate")), 2);
        QCOMPARE(heldSpy.size(), 2);
        QCOMPARE(heldSpy.at(0).at(0).toString(), QStringLiteral("gate"));
        QCOMPARE(m_server->heldCount(QStringLiteral("other")), 0);
        QVERIFY(!first->isFinished());
        // release() returns how many replies it let go. A tag nobody uses gives 0 and leaves the
        // "gate" replies parked.
        QCOMPARE(m_server->release(QStringLiteral("other")), 0);
        QCOMPARE(m_server->release(QStringLiteral("gate")), 2);
        QVERIFY(waitFinished(first));
        QVERIFY(waitFinished(second));
        QCOMPARE(first->readAll(), QByteArray("released"));
        QCOMPARE(second->readAll(), QByteArray("released"));
        QCOMPARE(m_server->heldCount(), 0);
    }

    void heldAnswerOfClosedConnectionIsDropped()
    {
        HttpReply held = HttpReply::withStatus(200, "never");
        held.holdTag = QStringLiteral("gate");
        m_server->route("GET", QStringLiteral("/held"), held);
        // Held by pointer so that reset() can destroy the client, and with it the socket, in the
        // middle of the test.
        auto client = std::make_unique<RawClient>(m_server->port());
        QVERIFY(client->waitConnected());
        client->socket.write("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
        QTRY_COMPARE(m_server->heldCount(), 1);
        client.reset();
        // The server learns of the closed socket only through the event loop, hence the wait. By
        // the time the connection count is 0 the parked reply must be gone too, so release() finds
        // nothing to send.
        QTRY_COMPARE(m_server->openConnections(), 0);
        QCOMPARE(m_server->heldCount(), 0);
        QCOMPARE(m_server->release(QStringLiteral("gate")), 0);
    }

    void closeWithoutAnswer()
    {
        m_server->route("GET", QStringLiteral("/drop"), HttpReply::noAnswer());
        QSignalSpy replied(m_server.get(), &HttpServer::replied);
        QNetworkReply *reply = get(QStringLiteral("/drop"));
        QVERIFY(waitFinished(reply));
        QCOMPARE(statusOf(reply), 0);
        QVERIFY(reply->error() != QNetworkReply::NoError);
        // The network manager tries a GET again once when the connection closes on it.
        QVERIFY(m_server->requestCount() >= 1);
        // The replied signal is emitted once per request even when nothing is sent, with 0 as the
        // status in its second argument. Comparing with requestCount() instead of 1 allows for the
        // repeated GET.
        QCOMPARE(replied.size(), m_server->requestCount());
        for (const QList<QVariant> &signal : std::as_const(replied))
            QCOMPARE(signal.at(1).toInt(), 0);

        // The manager only shows that the request failed. The raw client shows that the server
        // closed without sending a single byte, not even a status line.
        RawClient client(m_server->port());
        QVERIFY(client.waitConnected());
        client.socket.write("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n");
        QTRY_VERIFY(client.closed);
        QVERIFY(client.received.isEmpty());
    }

    void truncatedBody()
    {
        HttpReply cut = HttpReply::withStatus(200, QByteArray(1000, 'a'));
        // The head still announces all 1000 bytes, but only 100 follow before the connection
        // closes. Only that mismatch lets a client notice the loss.
        cut.truncateAfter = 100;
        m_server->route("GET", QStringLiteral("/cut"), cut);
        RawClient client(m_server->port());
        QVERIFY(client.waitConnected());
        client.socket.write("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
        QTRY_VERIFY(client.closed);
        QVERIFY(client.received.contains("Content-Length: 1000\r\n"));
        QVERIFY(client.received.endsWith("\r\n\r\n" + QByteArray(100, 'a')));

        QNetworkReply *reply = get(QStringLiteral("/cut"));
        QVERIFY(waitFinished(reply));
        // The manager received a status line and part of the body, yet must report an error
        // because the body ended before its announced length.
        QVERIFY(reply->error() != QNetworkReply::NoError);
    }

    void keepAliveReusesOneConnection()
    {
        m_server->route("GET", QStringLiteral("/k"), HttpReply::withStatus(200, "k"));
        // Each request waits for the one before it, so the connection is idle again and the
        // manager can reuse it. Requests sent together would open several connections.
        for (int i = 0; i < 3; ++i) {
            QNetworkReply *reply = get(QStringLiteral("/k"));
            QVERIFY(waitFinished(reply));
            QCOMPARE(reply->readAll(), QByteArray("k"));
            reply->deleteLater();
        }
        QCOMPARE(m_server->totalConnections(), 1);
        const QList<HttpRequest> log = m_server->requests();
        QCOMPARE(log.size(), 3);
        for (int i = 0; i < 3; ++i) {
            // Connection ids start at 1 and the index on a connection at 0, so the three entries
            // read 1/0, 1/1 and 1/2.
            QCOMPARE(log.at(i).connectionId, 1);
            QCOMPARE(log.at(i).indexOnConnection, i);
        }
    }

    void pipelinedRequestsAnswerInOrder()
    {
        HttpReply slow = HttpReply::withStatus(200, "first");
        // The delay makes the second and third answers ready before the first. HTTP/1.1 has no
        // request ids, so a client matches answers by order alone and the server must hold the
        // later ones back.
        slow.delayMs = 100;
        m_server->route("GET", QStringLiteral("/1"), slow);
        m_server->route("GET", QStringLiteral("/2"), HttpReply::withStatus(201, "second"));
        m_server->route("POST", QStringLiteral("/3"), HttpReply::withStatus(202, "third"));
        RawClient client(m_server->port());
        QVERIFY(client.waitConnected());
        // All three requests go out in one write, so the server has to find where each ends. The
        // last body is delimited by its Content-Length of 5.
        client.socket.write("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
                            "POST /3 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
        QTRY_COMPARE(client.responses().size(), 3);
        const QList<RawResponse> responses = client.responses();
        QCOMPARE(responses.at(0).body, QByteArray("first"));
        QCOMPARE(responses.at(1).status, 201);
        QCOMPARE(responses.at(2).status, 202);
        QCOMPARE(m_server->lastRequest()->body, QByteArray("hello"));
        QVERIFY(!client.closed);
    }

    void requestArrivingInPieces()
    {
        m_server->routeFunction("POST", QStringLiteral("/p"), [](const HttpRequest &request) {
            return HttpReply::withStatus(200, request.body);
        });
        RawClient client(m_server->port());
        QVERIFY(client.waitConnected());
        const QByteArray whole
            = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789";
        QSignalSpy received(m_server.get(), &HttpServer::requestReceived);
        // The request is 59 bytes long: a head of 49 and a body of 10. Steps of 7 cut through the
        // request line and the header names; the seventh piece ends exactly with the head, the
        // eighth brings seven body bytes and the ninth the last three.
        for (qsizetype i = 0; i < whole.size(); i += 7) {
            client.socket.write(whole.mid(i, 7));
            QVERIFY(client.socket.waitForBytesWritten(1000));
            // Let the server read what has come so far.
            QCoreApplication::processEvents();
            // Until the last piece no request may be reported, not even when the head is complete
            // and only the body is still short.
            if (i + 7 < whole.size())
                QCOMPARE(received.size(), 0);
        }
        QTRY_COMPARE(client.responses().size(), 1);
        QCOMPARE(client.responses().at(0).body, QByteArray("0123456789"));
    }

    // Each row is one malformed or unsupported request and the status it must be refused with.
    void badRequests_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addRow("request line with two words") << QByteArray("GET /\r\n\r\n") << 400;
        QTest::addRow("unknown protocol") << QByteArray("GET / FTP/1.0\r\n\r\n") << 400;
        QTest::addRow("newer HTTP version") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505;
        QTest::addRow("header without colon")
            << QByteArray("GET / HTTP/1.1\r\nBroken header\r\n\r\n") << 400;
        QTest::addRow("space in header name")
            << QByteArray("GET / HTTP/1.1\r\nBad Name: x\r\n\r\n") << 400;
        QTest::addRow("bare line feed") << QByteArray("GET / HTTP/1.1\nHost: x\r\n\r\n") << 400;
        QTest::addRow("negative length")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n") << 400;
        QTest::addRow("length not a number")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n") << 400;
        // With two lengths that disagree, the end of the body is ambiguous, so the request is
        // refused rather than one of the values chosen.
        QTest::addRow("two different lengths")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
            << 400;
        // No body follows. The refusal has to come from the announced length alone, before any of
        // it is received.
        QTest::addRow("body too large")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n") << 413;
        QTest::addRow("chunked request body")
            << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n") << 501;
        // The header never ends, so the server must give up at a size limit instead of collecting
        // bytes until a blank line arrives. 70 * 1024 bytes are enough to pass that limit.
        QTest::addRow("endless head")
            << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(70 * 1024, 'a')) << 431;
    }

    void badRequests()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        // The route accepts any method on "/", so a request that got past the parser would be
        // answered with 200 and the row would fail.
        m_server->route({}, QStringLiteral("/"), HttpReply::withStatus(200));
        RawClient client(m_server->port());
        QVERIFY(client.waitConnected());
        client.socket.write(bytes);
        // The server closes after a refusal, since it cannot tell where a next request would begin
        // in what it could not parse.
        QTRY_VERIFY(client.closed);
        QCOMPARE(client.responses().size(), 1);
        QCOMPARE(client.responses().at(0).status, status);
        // Refused requests never enter the log; only fully parsed ones count.
        QCOMPARE(m_server->requestCount(), 0);
        QTRY_COMPARE(m_server->openConnections(), 0);
    }

    // HTTP/1.1 keeps a connection open unless told otherwise, HTTP/1.0 closes it unless asked to
    // keep it. The Connection header is a comma-separated list compared without regard to case, so
    // "TE, Close" closes as well.
    void connectionClose_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("closes");
        QTest::addRow("1.1 default keeps")
            << QByteArray("GET /c HTTP/1.1\r\nHost: x\r\n\r\n") << false;
        QTest::addRow("1.1 close")
            << QByteArray("GET /c HTTP/1.1\r\nConnection: close\r\n\r\n") << true;
        QTest::addRow("1.1 close among tokens")
            << QByteArray("GET /c HTTP/1.1\r\nConnection: TE, Close\r\n\r\n") << true;
        QTest::addRow("1.0 default closes") << QByteArray("GET /c HTTP/1.0\r\n\r\n") << true;
        QTest::addRow("1.0 keep-alive")
            << QByteArray("GET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << false;
    }

    void connectionClose()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, closes);
        m_server->route("GET", QStringLiteral("/c"), HttpReply::withStatus(200, "c"));
        RawClient client(m_server->port());
        QVERIFY(client.waitConnected());
        client.socket.write(request);
        QTRY_COMPARE(client.responses().size(), 1);
        if (closes) {
            QTRY_VERIFY(client.closed);
            // The client is also told in the answer itself, so that it does not send another
            // request into a closing connection.
            QCOMPARE(client.responses().at(0).header("Connection").toLower(), QByteArray("close"));
        } else {
            // A second request on the same connection still gets its answer.
            client.socket.write(request);
            QTRY_COMPARE(client.responses().size(), 2);
            QVERIFY(!client.closed);
            QCOMPARE(m_server->totalConnections(), 1);
        }
    }

    void requestLog()
    {
        m_server->route("POST", QStringLiteral("/log"), HttpReply::withStatus(204));
        QSignalSpy received(m_server.get(), &HttpServer::requestReceived);
        QNetworkRequest request(m_server->url(QStringLiteral("/log?a=1&b=%2B")));
        request.setRawHeader("Authorization", "Bearer abc");
        request.setRawHeader("X-Mixed-Case", "Value");
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = m_nam->post(request, QByteArray("{\"k\":1}"));
        QVERIFY(waitFinished(reply));
        QCOMPARE(received.size(), 1);
        // The spy stores the signal's argument as a QVariant, and value() takes the request back
        // out of it.
        const HttpRequest logged = received.at(0).at(0).value<HttpRequest>();
        QCOMPARE(logged.method, QByteArray("POST"));
        QCOMPARE(logged.path(), QStringLiteral("/log"));
        // The target is logged as it was sent, with %2B still encoded. Only queryValue() decodes,
        // giving "+" for b.
        QCOMPARE(logged.pathWithQuery(), QStringLiteral("/log?a=1&b=%2B"));
        QCOMPARE(logged.rawQuery(), QByteArray("a=1&b=%2B"));
        QCOMPARE(logged.queryValue(QStringLiteral("b")), QStringLiteral("+"));
        QCOMPARE(logged.header("authorization"), QByteArray("Bearer abc"));
        QCOMPARE(logged.header("x-mixed-case"), QByteArray("Value"));
        // Names are looked up in lower and upper case here to show that the spelling used by the
        // client does not matter.
        QCOMPARE(logged.header("CONTENT-TYPE"), QByteArray("application/json"));
        QVERIFY(!logged.hasHeader("X-Absent"));
        QCOMPARE(logged.body, QByteArray("{\"k\":1}"));
        QCOMPARE(m_server->requests(QStringLiteral("/log")).size(), 1);
        QCOMPARE(m_server->requestCount(QStringLiteral("/other")), 0);
        // With no matching entry lastRequest() returns an empty optional, so callers have to check
        // it before reading.
        QVERIFY(!m_server->lastRequest(QStringLiteral("/other")).has_value());
        m_server->clearLog();
        QCOMPARE(m_server->requestCount(), 0);
    }

    void connectionCounter()
    {
        QSignalSpy changes(m_server.get(), &HttpServer::connectionCountChanged);
        // Owned by pointer so that pop_back() destroys a client and thereby closes its connection.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<RawClient>(m_server->port()));
            QVERIFY(clients.back()->waitConnected());
        }
        // waitConnected() only covers the client's side; the server may take the connection in a
        // moment later, so the count is polled.
        QTRY_COMPARE(m_server->openConnections(), 3);
        QCOMPARE(m_server->maxOpenConnections(), 3);
        clients.pop_back();
        clients.pop_back();
        QTRY_COMPARE(m_server->openConnections(), 1);
        QCOMPARE(m_server->maxOpenConnections(), 3);
        QCOMPARE(m_server->totalConnections(), 3);
        m_server->resetConnectionCounters();
        // Resetting sets the peak to the number open now, which is 1, and not to 0. Otherwise the
        // maximum could lie below the current count.
        QCOMPARE(m_server->maxOpenConnections(), 1);
        // Three connections opened and two closed make five signals. The reset adds none, as it
        // does not change how many are open.
        QCOMPARE(changes.size(), 5);
        m_server->closeAllConnections();
        QTRY_VERIFY(clients.front()->closed);
        QCOMPARE(m_server->openConnections(), 0);
    }

    void parallelRequestsOpenParallelConnections()
    {
        HttpReply held = HttpReply::withStatus(200, "p");
        // Holding the answers keeps each connection busy, so the manager cannot reuse one and has
        // to open another for each request. Six is also the most it opens to one host by default.
        held.holdTag = QStringLiteral("p");
        m_server->route("GET", QStringLiteral("/p"), held);
        QList<QNetworkReply *> replies;
        for (int i = 0; i < 6; ++i)
            replies.append(get(QStringLiteral("/p")));
        QTRY_COMPARE(m_server->heldCount(QStringLiteral("p")), 6);
        QCOMPARE(m_server->openConnections(), 6);
        QCOMPARE(m_server->maxOpenConnections(), 6);
        QCOMPARE(m_server->release(QStringLiteral("p")), 6);
        for (QNetworkReply *reply : std::as_const(replies)) {
            QVERIFY(waitFinished(reply));
            QCOMPARE(reply->readAll(), QByteArray("p"));
        }
        QCOMPARE(m_server->maxOpenConnections(), 6);
    }

    void largeBody()
    {
        QByteArray big(16 * 1024 * 1024, '\0');
        // The bytes depend on their position, so a body shifted by one byte does not compare
        // equal. The index has to be a 64-bit type: near the end the product is about 1.3e11, far
        // beyond an int.
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = char((i * 7919) >> 5);
        m_server->route("GET", QStringLiteral("/big"), HttpReply::withStatus(200, big));
        // The upload is answered with its size and checksum instead of the data, so the 16 MiB
        // cross the connection only once. GET and POST routes on the same path do not disturb each
        // other.
        m_server->routeFunction("POST", QStringLiteral("/big"), [](const HttpRequest &request) {
            return HttpReply::withStatus(200,
                                         QByteArray::number(request.body.size()) + ' '
                                             + QByteArray::number(qChecksum(request.body)));
        });
        QNetworkReply *down = get(QStringLiteral("/big"));
        // 16 MiB may take longer than the usual 10 seconds on a loaded machine.
        QVERIFY(waitFinished(down, 60000));
        QCOMPARE(down->readAll(), big);
        QNetworkRequest request(m_server->url(QStringLiteral("/big")));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("application/octet-stream"));
        QNetworkReply *up = m_nam->post(request, big);
        QVERIFY(waitFinished(up, 60000));
        QCOMPARE(up->readAll(),
                 QByteArray::number(big.size()) + ' ' + QByteArray::number(qChecksum(big)));
    }

    void streamingHandler()
    {
        // Writes the body in four pieces from a timer, as a slow mirror does.
        m_server->routeHandler("GET", QStringLiteral("/stream"), [](HttpExchange *exchange) {
            // The length is promised before any of the body exists, so the handler has to write
            // exactly 400 bytes for the connection to stay usable.
            exchange->writeHead(200, { { "Content-Length", "400" } });
            // The timer is a child of the exchange, and the exchange is also the context of the
            // connection. If the client leaves early, both go with it and the lambda is not called
            // on a dead object.
            auto *timer = new QTimer(exchange);
            QObject::connect(timer, &QTimer::timeout, exchange, [exchange, timer] {
                exchange->writeBody(QByteArray(100, 'x'));
                // Each tick adds 100 bytes, so the fourth reaches 400 and ends the answer. The
                // timer stops first, so that no further tick writes after finish().
                if (exchange->bodyBytesWritten() == 400) {
                    timer->stop();
                    exchange->finish();
                }
            });
            timer->start(10);
        });
        // The second round shows that finish() handed the connection back in order: both answers
        // arrive over a single connection.
        for (int i = 0; i < 2; ++i) {
            QNetworkReply *reply = get(QStringLiteral("/stream"));
            QVERIFY(waitFinished(reply));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->readAll(), QByteArray(400, 'x'));
            reply->deleteLater();
        }
        QCOMPARE(m_server->totalConnections(), 1);
    }

    // None of the rows expects reuse. After a body that is cut, too long or without a length, the
    // client could not tell where the next answer starts, so closing is the only clear ending.
    void streamingFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("connectionReused");
        QTest::addRow("close mid-body") << QStringLiteral("close") << false;
        QTest::addRow("abort mid-body") << QStringLiteral("abort") << false;
        QTest::addRow("too many bytes") << QStringLiteral("long") << false;
        QTest::addRow("too few bytes") << QStringLiteral("short") << false;
        QTest::addRow("no length, ends at close") << QStringLiteral("unframed") << false;
    }

    void streamingFaults()
    {
        QFETCH(QString, fault);
        QFETCH(bool, connectionReused);
        m_server->routeHandler("GET", QStringLiteral("/f"), [fault](HttpExchange *exchange) {
            if (fault == QLatin1String("unframed")) {
                // Without a Content-Length the end of the body is marked by the close alone. The
                // server has to announce this with "Connection: close", which is checked below.
                exchange->writeHead(200);
                exchange->writeBody("all of it");
                exchange->finish();
                return;
            }
            exchange->writeHead(200, { { "Content-Length", "10" } });
            if (fault == QLatin1String("close")) {
                exchange->writeBody("abc");
                exchange->closeConnection();
            } else if (fault == QLatin1String("abort")) {
                exchange->writeBody("abc");
                // The abort comes 50 ms later, leaving the event loop time to send the first
                // bytes. By then the exchange may be gone, and the guard turns null in that case.
                QPointer<HttpExchange> guard(exchange);
                QTimer::singleShot(50, exchange, [guard] {
                    if (guard)
                        guard->abort();
                });
            } else if (fault == QLatin1String("long")) {
                // 15 bytes against the 10 announced. The extra ones are passed on as written, and
                // the connection is closed afterwards.
                exchange->writeBody("0123456789EXTRA");
                exchange->finish();
            } else {
                // Only 3 of the 10 bytes are written. finish() must close here, or the client
                // would wait for the other 7.
                exchange->writeBody("012");
                exchange->finish();
            }
        });
        RawClient client(m_server->port());
        QVERIFY(client.waitConnected());
        client.socket.write("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
        QTRY_VERIFY(client.closed);
        QCOMPARE(!client.closed, connectionReused);
        if (fault == QLatin1String("unframed")) {
            QVERIFY(client.received.contains("Connection: close\r\n"));
            QVERIFY(client.received.endsWith("\r\n\r\nall of it"));
        }
        if (fault == QLatin1String("long"))
            QVERIFY(client.received.endsWith("0123456789EXTRA"));
        QTRY_COMPARE(m_server->openConnections(), 0);
    }

    void stallingHandlerSeesTheClientLeave()
    {
        QPointer<HttpExchange> kept;
        QSignalSpy *closedSpy = nullptr;
        std::unique_ptr<QSignalSpy> spyOwner;
        // The handler neither answers nor finishes, it only keeps hold of the exchange. It
        // captures locals by reference, so the one request of this test has to arrive while the
        // function is still running.
        m_server->routeHandler("GET", QStringLiteral("/stall"), [&](HttpExchange *exchange) {
            kept = exchange;
            // The spy can only be made here, because the exchange does not exist before the
            // request arrives.
            spyOwner = std::make_unique<QSignalSpy>(exchange, &HttpExchange::closed);
            closedSpy = spyOwner.get();
        });
        auto client = std::make_unique<RawClient>(m_server->port());
        QVERIFY(client->waitConnected());
        client->socket.write("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
        QTRY_VERIFY(kept);
        // Nothing has been written yet, so the exchange is open with its head unsent when the
        // client goes away.
        QVERIFY(kept->isOpen());
        QVERIFY(!kept->headWritten());
        client.reset();
        // The closed signal must come exactly once, even though the handler never touched the
        // exchange.
        QTRY_VERIFY(closedSpy && closedSpy->size() == 1);
        // Writing after the peer has gone does nothing and does not crash.
        if (kept) {
            // The exchange may still exist for a while after its connection has closed; handlers
            // are expected to ask isOpen() rather than rely on the pointer.
            QVERIFY(!kept->isOpen());
            kept->writeHead(200);
            kept->writeBody("late");
            kept->finish();
        }
        spyOwner.reset();
        // The QPointer turns null when the server deletes the exchange, which shows that an
        // abandoned one does not linger.
        QTRY_VERIFY(!kept);
    }

    void handlerAnswersLater()
    {
        m_server->routeHandler("GET", QStringLiteral("/later"), [](HttpExchange *exchange) {
            // A handler may return without answering; the exchange stays open until somebody
            // replies. Whoever replies later needs a guard, since the client can leave in the
            // meantime.
            QPointer<HttpExchange> guard(exchange);
            QTimer::singleShot(20, exchange, [guard] {
                if (guard)
                    guard->reply(HttpReply::withStatus(200, "later"));
            });
        });
        QNetworkReply *reply = get(QStringLiteral("/later"));
        QVERIFY(waitFinished(reply));
        QCOMPARE(reply->readAll(), QByteArray("later"));
    }

    void closingTheServer()
    {
        HttpReply held = HttpReply::withStatus(200);
        held.holdTag = QStringLiteral("h");
        m_server->route("GET", QStringLiteral("/h"), held);
        QNetworkReply *reply = get(QStringLiteral("/h"));
        QTRY_COMPARE(m_server->heldCount(), 1);
        // Closing must also end connections whose answer is parked. Otherwise the client would
        // wait for a release that can no longer come.
        m_server->close();
        QVERIFY(waitFinished(reply));
        QCOMPARE(statusOf(reply), 0);
        QVERIFY(!m_server->isListening());
        QCOMPARE(m_server->openConnections(), 0);
    }

    void headGetsNoBody()
    {
        m_server->route({}, QStringLiteral("/h"), HttpReply::withStatus(200, "body bytes"));
        RawClient client(m_server->port());
        QVERIFY(client.waitConnected());
        // Both requests go out together, so a body wrongly sent for HEAD would stand in front of
        // the second answer and raise the count of "body bytes" to 2.
        client.socket.write(
            "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /h HTTP/1.1\r\nHost: x\r\n\r\n");
        QTRY_VERIFY(client.received.endsWith("body bytes"));
        // The first answer has the length of the body but not the body; the connection goes on.
        QCOMPARE(client.received.count("Content-Length: 10\r\n"), 2);
        QCOMPARE(client.received.count("body bytes"), 1);
        QVERIFY(!client.closed);
    }

    void expectContinue()
    {
        m_server->routeFunction("POST", QStringLiteral("/up"), [](const HttpRequest &request) {
            return HttpReply::withStatus(200, QByteArray::number(request.body.size()));
        });
        RawClient client(m_server->port());
        QVERIFY(client.waitConnected());
        // Only the head is sent at first. A client that expects 100 Continue holds its body back,
        // so the server must answer before the four announced bytes arrive.
        client.socket.write("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                            "Content-Length: 4\r\n\r\n");
        QTRY_VERIFY(client.received.startsWith("HTTP/1.1 100 Continue\r\n\r\n"));
        // The interim answer is dropped from the buffer, so that responses() sees only the final
        // one.
        client.received.clear();
        client.socket.write("data");
        QTRY_COMPARE(client.responses().size(), 1);
        QCOMPARE(client.responses().at(0).body, QByteArray("4"));
    }

    void decodeForm_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("valid");
        // The expected fields are a flat list in which names and values alternate, so two fields
        // take four entries.
        QTest::addColumn<QStringList>("fields");
        QTest::addRow("plain") << QByteArray("a=1&b=two") << true
                               << QStringList { "a", "1", "b", "two" };
        QTest::addRow("plus is a space")
            << QByteArray("t=a+b") << true << QStringList { "t", "a b" };
        // "%2B" becomes a plus and must not then be turned into a space, so plus signs have to be
        // replaced before the escapes are decoded. The lower-case "%2f" shows that hex digits work
        // in either case.
        QTest::addRow("encoded plus")
            << QByteArray("t=a%2Bb%2f") << true << QStringList { "t", "a+b/" };
        // A name with an empty value and a name without an equals sign give the same result.
        QTest::addRow("empty value and no equals")
            << QByteArray("a=&b") << true << QStringList { "a", "", "b", "" };
        QTest::addRow("empty items skipped")
            << QByteArray("&&a=1&") << true << QStringList { "a", "1" };
        QTest::addRow("utf-8") << QByteArray("n=%C3%A9") << true
                               << QStringList { "n", QString::fromUtf8("\xc3\xa9") };
        // Only the first equals sign separates name and value.
        QTest::addRow("equals in value")
            << QByteArray("a=b=c") << true << QStringList { "a", "b=c" };
        QTest::addRow("broken escape") << QByteArray("a=%G1") << false << QStringList();
        QTest::addRow("cut escape") << QByteArray("a=%4") << false << QStringList();
        QTest::addRow("escape at the end") << QByteArray("a=%") << false << QStringList();
        // The escape itself is well formed, but the byte 0xFF never occurs in UTF-8, so the whole
        // body is refused.
        QTest::addRow("not utf-8") << QByteArray("a=%FF") << false << QStringList();
    }

    void decodeForm()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, valid);
        QFETCH(QStringList, fields);
        QString error;
        const auto decoded = ql::dev::decodeForm(body, &error);
        QCOMPARE(decoded.has_value(), valid);
        if (!valid) {
            // A refused body gives no fields at all and must come with a reason.
            QVERIFY(!error.isEmpty());
            return;
        }
        // The pairs are flattened in the order they were decoded, so the comparison also covers
        // the order of the fields.
        QStringList flat;
        for (const auto &[name, value] : *decoded)
            flat << name << value;
        QCOMPARE(flat, fields);
    }
};

// Runs on a QCoreApplication, which supplies the event loop for sockets and timers without needing
// a display.
QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
