/*
 * Checks how API calls turn into HTTP requests and callbacks, against a local HTTP server and a
 * real sign-in session. A test builds a SignInRig, restores a session where a token is needed,
 * sets the server's routes, makes a call and waits for its Result; it then looks at both the
 * response and the requests the server saw. Replies arrive through the event loop, so a check made
 * right after a call sees the state before any answer. Scripted token replies must be set after
 * the session is restored, or the restore would use them up.
 */
#include "core/apiclient.h"
#include "core/auth.h"
#include "tests/support/signinrig.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <memory>
#include <optional>

using ql::ApiClient;
using ql::ApiResponse;
using ql::dev::HttpReply;
using ql::dev::HttpServer;
using ql::test::SignInRig;

namespace {

// Collects the responses a call delivers; a call must deliver exactly one.
struct Result
{
    // A list and not a single value, so that a second delivery of the same call shows up as a size
    // of 2.
    QList<ApiResponse> responses;
    // The callback keeps a pointer to this Result. The Result must therefore stay in place,
    // neither moved nor destroyed, for as long as the client may still deliver.
    ApiClient::Callback callback()
    {
        return [this](const ApiResponse &response) {
            responses.append(response);
        };
    }
    // status() and body() read a default-made response while the list is empty, so tests wait for
    // done() before they trust either value.
    bool done() const { return !responses.isEmpty(); }
    int status() const { return responses.value(0).status; }
    QByteArray body() const { return responses.value(0).body; }
};

// The placeholder text keeps "the request never arrived" apart from "it arrived without the
// header", which would both be empty otherwise.
QByteArray bearerOf(const std::optional<ql::dev::HttpRequest> &request)
{
    return request ? request->header("Authorization") : QByteArray("<no request>");
}

} // namespace

class TestApiClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void signedOutCallsBackAtOnce_data();
    void signedOutCallsBackAtOnce();
    void getPublicSendsNoToken();
    void authedReplyDelivered_data();
    void authedReplyDelivered();
    void postSendsJsonBody();
    void pathAppendedUnchanged();
    void retriesOnceAfter401_data();
    void retriesOnceAfter401();
    void second401Delivered();
    void getPublic401NotRetried();
    void retryWithoutFreshToken();
    void waitsForRefresh();
    void refreshWithoutTokenGivesStatusZero();
    void timeoutFlipsOnline();
    void noConnectionGivesStatusZero();
    void redirectToOtherHostNotFollowed_data();
    void redirectToOtherHostNotFollowed();
    void sameOriginRedirectFollowed();
    void publicCallFollowsRedirectToOtherHost_data();
    void publicCallFollowsRedirectToOtherHost();
    void pathLeavingTheBaseRefused();
    void destroyedClientDropsWaitingCall();
};

// The verb travels as an int, so the column needs no registered enum type.
void TestApiClient::signedOutCallsBackAtOnce_data()
{
    QTest::addColumn<int>("verb");
    QTest::addRow("get") << int(ApiClient::Get);
    QTest::addRow("post") << int(ApiClient::Post);
}

// The rig is used without restoring a session, so there is no token and none to wait for. The call
// must answer through its callback with status 0 and leave the server alone.
void TestApiClient::signedOutCallsBackAtOnce()
{
    QFETCH(int, verb);
    SignInRig rig;
    // The empty method lets this one route answer both verbs. It would give a 200, so a request
    // sent by mistake could not pass for the expected status 0.
    rig.server.route({}, QStringLiteral("/v1/library"), HttpReply::json("[]"));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    Result result;
    if (verb == ApiClient::Get)
        client.get(QStringLiteral("/v1/library"), result.callback());
    else
        client.post(QStringLiteral("/v1/library"), "{}", result.callback());
    QCOMPARE(result.responses.size(), 1); // before the call returned
    QCOMPARE(result.status(), 0);
    QVERIFY(result.body().isEmpty());
    QCOMPARE(rig.server.requestCount(), 0);
    QVERIFY(client.isOnline()); // nothing was sent, so nothing was learnt
}

// A session is restored first, so a token does exist and its absence from the request is the
// call's own doing.
void TestApiClient::getPublicSendsNoToken()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.server.route("GET", QStringLiteral("/v1/store/shelf"), HttpReply::json(R"({"items":[]})"));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    Result result;
    client.getPublic(QStringLiteral("/v1/store/shelf"), result.callback());
    // No event has been handled since the call, so a callback by now could not have come from the
    // server.
    QVERIFY(!result.done());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.status(), 200);
    QCOMPARE(result.body(), QByteArray(R"({"items":[]})"));
    const auto request = rig.server.lastRequest(QStringLiteral("/v1/store/shelf"));
    QVERIFY(request);
    QVERIFY(!request->hasHeader("Authorization"));
}

void TestApiClient::authedReplyDelivered_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addRow("200") << 200 << QByteArray(R"({"games":[1,2]})");
    QTest::addRow("204") << 204 << QByteArray();
    QTest::addRow("404") << 404 << QByteArray(R"({"error":"not found"})");
    QTest::addRow("409") << 409 << QByteArray("conflict");
    QTest::addRow("500") << 500 << QByteArray("<html>server error</html>");
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end. The 6 bytes are 00, 01, a space and the letters r, a and w; they must arrive
    // unchanged.
    QTest::addRow("not json") << 200 << QByteArray("\x00\x01 raw", 6);
}

// An error status is still an answer: it reaches the callback once, with its status and body as
// the server sent them, and the client makes no attempt to read the body.
void TestApiClient::authedReplyDelivered()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.server.route("GET", QStringLiteral("/v1/library"), HttpReply::withStatus(status, body));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    QSignalSpy online(&client, &ApiClient::onlineChanged);
    Result result;
    client.get(QStringLiteral("/v1/library"), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.responses.size(), 1);
    QCOMPARE(result.status(), status);
    QCOMPARE(result.body(), body);
    // Success is the range 200 to 299, so the 204 row expects true and the 404 row false.
    QCOMPARE(result.responses.at(0).isSuccess(), status >= 200 && status < 300);
    QCOMPARE(bearerOf(rig.server.lastRequest(QStringLiteral("/v1/library"))),
             "Bearer " + rig.service->lastAccessToken().toLatin1());
    // Even the 500 row must leave the flag alone. The client starts out online and only a call
    // without an answer would change that.
    QVERIFY(online.isEmpty());
    QVERIFY(client.isOnline());
}

void TestApiClient::postSendsJsonBody()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.server.route("POST", QStringLiteral("/v1/claims"), HttpReply::json(R"({"ok":true})", 201));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    // The plus sign and the accented letter would change under form encoding or a wrong text
    // conversion. The server must receive the same bytes that were passed in.
    const QByteArray body = R"({"appId":42,"note":"a+b é"})";
    Result result;
    client.post(QStringLiteral("/v1/claims"), body, result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.status(), 201);
    const auto request = rig.server.lastRequest(QStringLiteral("/v1/claims"));
    QVERIFY(request);
    QCOMPARE(request->method, QByteArray("POST"));
    QCOMPARE(request->body, body);
    QCOMPARE(request->header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request->header("Authorization"),
             "Bearer " + rig.service->lastAccessToken().toLatin1());
}

// The query must reach the server as written, with its "?", "=" and "&" neither escaped nor
// reordered. The route is set by path alone, so the target of the recorded request is what proves
// it.
void TestApiClient::pathAppendedUnchanged()
{
    SignInRig rig;
    rig.server.route("GET", QStringLiteral("/v1/games"), HttpReply::json("[]"));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    Result result;
    client.getPublic(QStringLiteral("/v1/games?platform=windows&arch=x64"), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(rig.server.lastRequest()->target, QByteArray("/v1/games?platform=windows&arch=x64"));
}

void TestApiClient::retriesOnceAfter401_data()
{
    QTest::addColumn<int>("verb");
    QTest::addRow("get") << int(ApiClient::Get);
    QTest::addRow("post") << int(ApiClient::Post);
}

// The path is: request with the first token, 401, one refresh, the same request with the new
// token, 200. The caller sees only the last answer.
void TestApiClient::retriesOnceAfter401()
{
    QFETCH(int, verb);
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    // Read before the call, because the refresh replaces the service's last token.
    const QString firstToken = rig.service->lastAccessToken();
    // The first request gets the 401 and the second the 200. A client that did not repeat the call
    // would deliver the 401 instead.
    rig.server.routeSequence(
        {}, QStringLiteral("/v1/orders"),
        { HttpReply::json(R"({"error":"expired"})", 401), HttpReply::json(R"({"orders":[]})") });
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    // Restoring the session was a refresh too, so the test compares with this count and not with
    // zero.
    const int refreshesBefore = rig.service->refreshGrants();
    Result result;
    if (verb == ApiClient::Get)
        client.get(QStringLiteral("/v1/orders"), result.callback());
    else
        client.post(QStringLiteral("/v1/orders"), R"({"x":1})", result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.responses.size(), 1);
    QCOMPARE(result.status(), 200);
    QCOMPARE(result.body(), QByteArray(R"({"orders":[]})"));
    const auto requests = rig.server.requests(QStringLiteral("/v1/orders"));
    QCOMPARE(requests.size(), 2);
    QCOMPARE(rig.service->refreshGrants(), refreshesBefore + 1);
    QCOMPARE(requests.at(0).header("Authorization"), "Bearer " + firstToken.toLatin1());
    QCOMPARE(requests.at(1).header("Authorization"),
             "Bearer " + rig.service->lastAccessToken().toLatin1());
    QVERIFY(firstToken != rig.service->lastAccessToken());
    // For the post this shows that the body was kept for the second attempt; for the get both
    // bodies are empty.
    QCOMPARE(requests.at(1).body, requests.at(0).body);
    QCOMPARE(requests.at(1).method, requests.at(0).method);
}

// The route answers 401 every time although the refresh in between succeeds. After two requests
// the client must give up and hand over the 401 with its body, or it would go round for ever.
void TestApiClient::second401Delivered()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.server.route({}, QStringLiteral("/v1/orders"), HttpReply::json(R"({"error":"no"})", 401));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    Result result;
    client.get(QStringLiteral("/v1/orders"), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.status(), 401);
    QCOMPARE(result.body(), QByteArray(R"({"error":"no"})"));
    QCOMPARE(rig.server.requestCount(QStringLiteral("/v1/orders")), 2);
    // Nothing signals that a second delivery will not come, so the test gives it 200 ms. qWaitFor
    // returns false when the time runs out, which is the good outcome here.
    QVERIFY(!QTest::qWaitFor([&] { return result.responses.size() > 1; }, 200));
}

// A public call sends no token, so a 401 cannot mean that the token has expired. It is delivered
// as it is, with no second request and no refresh.
void TestApiClient::getPublic401NotRetried()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.server.route({}, QStringLiteral("/v1/version"), HttpReply::withStatus(401));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    // Taken after the restore, which has made a token request of its own.
    const int tokenRequests = rig.tokenRequests();
    Result result;
    client.getPublic(QStringLiteral("/v1/version"), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.status(), 401);
    QCOMPARE(rig.server.requestCount(QStringLiteral("/v1/version")), 1);
    QCOMPARE(rig.tokenRequests(), tokenRequests);
}

// The API says 401 and the refresh that follows fails with 503. There is no token to repeat the
// call with, so the API sees one request only, and the caller gets status 0 with an empty body,
// not the first 401.
void TestApiClient::retryWithoutFreshToken()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.server.route({}, QStringLiteral("/v1/orders"), HttpReply::withStatus(401));
    // Set after the restore, so the session starts with a good token and the 503 meets the refresh
    // caused by the 401.
    rig.service->scriptTokenReplies({ HttpReply::withStatus(503) });
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    Result result;
    client.get(QStringLiteral("/v1/orders"), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.status(), 0);
    QVERIFY(result.body().isEmpty());
    QCOMPARE(rig.server.requestCount(QStringLiteral("/v1/orders")), 1);
}

void TestApiClient::waitsForRefresh()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    // The session stays signed in but has no usable access token, so the calls below have to wait
    // for a refresh.
    rig.auth->invalidateAccessToken();
    rig.server.route({}, QStringLiteral("/v1/a"), HttpReply::json("1"));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    const int tokenRequests = rig.tokenRequests();
    Result a, b, c;
    client.get(QStringLiteral("/v1/a"), a.callback());
    client.get(QStringLiteral("/v1/a"), b.callback());
    client.post(QStringLiteral("/v1/a"), "{}", c.callback());
    QVERIFY(!a.done() && !b.done() && !c.done());
    QTRY_VERIFY(a.done() && b.done() && c.done());
    // Three waiting calls share one token request. A refresh per call would raise the count by 3,
    // and with rotating refresh tokens the later ones could be refused.
    QCOMPARE(rig.tokenRequests(), tokenRequests + 1);
    const auto requests = rig.server.requests(QStringLiteral("/v1/a"));
    QCOMPARE(requests.size(), 3);
    // All three carry the new token. They are checked alike because the order in which they reach
    // the server is not part of the rule.
    for (const auto &request : requests)
        QCOMPARE(request.header("Authorization"),
                 "Bearer " + rig.service->lastAccessToken().toLatin1());
}

// The refresh fails before the API request was ever sent. This differs from a failed refresh after
// a 401, where the server has already seen the call once.
void TestApiClient::refreshWithoutTokenGivesStatusZero()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.auth->invalidateAccessToken();
    rig.service->scriptTokenReplies({ HttpReply::withStatus(500) });
    rig.server.route({}, QStringLiteral("/v1/a"), HttpReply::json("1"));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    Result result;
    client.get(QStringLiteral("/v1/a"), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.status(), 0);
    QCOMPARE(rig.server.requestCount(QStringLiteral("/v1/a")), 0);
    QVERIFY(client.isOnline()); // token requests do not move the online flag
}

// Walks the online flag through its changes: a time-out turns it off, a second time-out leaves it
// and sends no signal, and the next answer turns it on again.
void TestApiClient::timeoutFlipsOnline()
{
    SignInRig rig;
    HttpReply stalled = HttpReply::json("late");
    // The server keeps a reply with this tag back until it is released, so the call can end only
    // by the client's own time-out.
    stalled.holdTag = QStringLiteral("stall");
    rig.server.route({}, QStringLiteral("/v1/slow"), stalled);
    rig.server.route({}, QStringLiteral("/v1/fast"), HttpReply::withStatus(500));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    QCOMPARE(client.transferTimeout(), 30000);
    client.setTransferTimeout(200);
    QSignalSpy online(&client, &ApiClient::onlineChanged);

    Result slow;
    client.getPublic(QStringLiteral("/v1/slow"), slow.callback());
    QTRY_VERIFY(slow.done());
    QCOMPARE(slow.status(), 0);
    QCOMPARE(online.size(), 1);
    // The first index picks the emission, the second its argument, which is the new value of the
    // flag.
    QCOMPARE(online.at(0).at(0).toBool(), false);
    QVERIFY(!client.isOnline());

    Result slow2;
    client.getPublic(QStringLiteral("/v1/slow"), slow2.callback());
    QTRY_VERIFY(slow2.done());
    QCOMPARE(online.size(), 1); // no change, no signal

    // A busy machine may take longer than the short time-out to answer even at once.
    client.setTransferTimeout(30000);
    Result fast;
    client.getPublic(QStringLiteral("/v1/fast"), fast.callback());
    QTRY_VERIFY(fast.done());
    QCOMPARE(fast.status(), 500); // an error status is an answer: online
    QCOMPARE(online.size(), 2);
    QCOMPARE(online.at(1).at(0).toBool(), true);
    QVERIFY(client.isOnline());
    // Lets go of the replies still held for the two calls that timed out.
    rig.server.releaseAll();
}

void TestApiClient::noConnectionGivesStatusZero()
{
    SignInRig rig;
    // A port that was just free: nothing listens on it.
    QTcpServer probe;
    // Port 0 lets the system choose a free port. Closing the probe again leaves a port where a
    // connection is refused, without a fixed number that another program might be using.
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    ApiClient client(QStringLiteral("http://127.0.0.1:%1").arg(port), &rig.network, rig.auth.get());
    QSignalSpy online(&client, &ApiClient::onlineChanged);
    Result result;
    client.getPublic(QStringLiteral("/v1/a"), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.status(), 0);
    // A refused connection counts like a time-out: status 0 and one change of the online flag.
    QCOMPARE(online.size(), 1);
    QVERIFY(!client.isOnline());
}

void TestApiClient::redirectToOtherHostNotFollowed_data()
{
    QTest::addColumn<int>("status");
    QTest::addRow("302") << 302;
    QTest::addRow("307") << 307;
    QTest::addRow("308") << 308;
}

// A call that carries the bearer token must not take it to another origin. What matters is that
// the other server sees no request at all, so the count is checked as well as the status.
void TestApiClient::redirectToOtherHostNotFollowed()
{
    QFETCH(int, status);
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    HttpServer elsewhere; // another port is another origin
    QVERIFY(elsewhere.listen());
    elsewhere.route({}, QStringLiteral("/collect"), HttpReply::json("{}"));
    rig.server.route({}, QStringLiteral("/v1/library"),
                     HttpReply::redirect(elsewhere.url(QStringLiteral("/collect")), status));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    Result result;
    client.get(QStringLiteral("/v1/library"), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.responses.size(), 1);
    // The exact status is left open; it only must not be the 200 that the other server would have
    // given.
    QVERIFY(result.status() != 200);
    QCOMPARE(elsewhere.requestCount(), 0);
}

void TestApiClient::publicCallFollowsRedirectToOtherHost_data()
{
    QTest::addColumn<int>("status");
    QTest::addRow("302") << 302;
    QTest::addRow("307") << 307;
    QTest::addRow("308") << 308;
}

// The counterpart of the case above: a public call carries no token, so the same redirect may be
// followed and the caller gets the final answer, not the redirect.
void TestApiClient::publicCallFollowsRedirectToOtherHost()
{
    QFETCH(int, status);
    SignInRig rig;
    HttpServer elsewhere; // another port is another origin
    QVERIFY(elsewhere.listen());
    elsewhere.route({}, QStringLiteral("/latest"), HttpReply::json(R"({"version":"2.0"})"));
    rig.server.route({}, QStringLiteral("/v1/launcher/latest"),
                     HttpReply::redirect(elsewhere.url(QStringLiteral("/latest")), status));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    Result result;
    client.getPublic(QStringLiteral("/v1/launcher/latest"), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.status(), 200);
    QCOMPARE(result.body(), QByteArray(R"({"version":"2.0"})"));
    QCOMPARE(elsewhere.requestCount(), 1);
    // Nothing of the session went along.
    QVERIFY(!elsewhere.lastRequest()->hasHeader("Authorization"));
}

// Host and port stay the same, so even a call with a token follows. Together with the refusal for
// another port, this pins the rule to the origin and not to redirects as such.
void TestApiClient::sameOriginRedirectFollowed()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.server.route({}, QStringLiteral("/v1/old"),
                     HttpReply::redirect(rig.server.url(QStringLiteral("/v1/new"))));
    rig.server.route({}, QStringLiteral("/v1/new"), HttpReply::json(R"({"moved":true})"));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    Result result;
    client.get(QStringLiteral("/v1/old"), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.status(), 200);
    QCOMPARE(result.body(), QByteArray(R"({"moved":true})"));
}

// A path is joined to the base as text, so it could change which host the whole URL names. Such a
// call must end with status 0 and reach neither server.
void TestApiClient::pathLeavingTheBaseRefused()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    HttpServer elsewhere;
    QVERIFY(elsewhere.listen());
    elsewhere.route({}, QStringLiteral("/x"), HttpReply::json("{}"));
    ApiClient client(rig.server.baseUrl().toString(), &rig.network, rig.auth.get());
    // Restoring the session has already sent requests to this server, so its count does not start
    // at zero.
    const int before = rig.server.requestCount();
    Result result;
    // Without the leading "/", the base's host becomes user information of another host.
    client.get(QStringLiteral("@127.0.0.1:%1/x").arg(elsewhere.port()), result.callback());
    QTRY_VERIFY(result.done());
    QCOMPARE(result.status(), 0);
    // The callback may come before a stray request would arrive, so the other server is watched
    // for another 200 ms.
    QVERIFY(!QTest::qWaitFor([&] { return elsewhere.requestCount() > 0; }, 200));
    QCOMPARE(rig.server.requestCount(), before);
}

void TestApiClient::destroyedClientDropsWaitingCall()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.auth->invalidateAccessToken();
    rig.service->setTokenStall(true);
    rig.server.route({}, QStringLiteral("/v1/a"), HttpReply::json("1"));
    // Held by pointer so that the client can be destroyed in the middle of the test while the
    // session and the network manager live on.
    auto client = std::make_unique<ApiClient>(rig.server.baseUrl().toString(), &rig.network,
                                              rig.auth.get());
    Result result;
    client->get(QStringLiteral("/v1/a"), result.callback());
    // Waits until the refresh has reached the server. Before that, the test could destroy the
    // client without a call truly waiting for a token.
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);
    client.reset();
    // The token now arrives for a client that is gone. The waiting call must be dropped: no
    // callback, and no API request sent with the new token.
    rig.service->setTokenStall(false);
    QVERIFY(!QTest::qWaitFor([&] { return result.done(); }, 300));
    QCOMPARE(rig.server.requestCount(QStringLiteral("/v1/a")), 0);
}

QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_apiclient.moc"
