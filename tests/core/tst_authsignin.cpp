// The sign-in through the browser: the authorisation URL, the loopback listener and what it
// answers, the code exchange, timeouts and cancels.
#include "core/auth.h"
#include "core/credentialstore.h"
#include "tests/support/signinrig.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>
#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using ql::Auth;
using ql::dev::HttpReply;
using ql::dev::SignInService;
using ql::test::closedThrice;
using ql::test::RawAnswer;
using ql::test::SignInRig;
using ql::test::tokenFormValue;
using ql::test::tokenJson;

namespace {

// The page constants are compared byte for byte with what the listener sends, so a change of
// wording there has to be made here as well.
const QByteArray cancelledPage = "<!doctype html><title>QuorLaunch</title><p>Sign-in was "
                                 "cancelled. You can close this tab.</p>";
const QByteArray signedInPage = "<!doctype html><title>QuorLaunch</title><p>You are signed in. "
                                "You can close this tab and return to QuorLaunch.</p>";
const QByteArray notValidPage
    = "<!doctype html><title>QuorLaunch</title><p>This sign-in link is not valid.</p>";

// Rebuilds the listener's whole answer, so the comparison covers the status line, the header order
// and the body at once. Content-Length is taken from the body: an empty body, as in the 404 rows,
// gives "Content-Length: 0" and nothing after the blank line.
QByteArray exactReply(int status, const QByteArray &reason, const QByteArray &body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
        + "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Takes the redirect address out of the authorisation URL and swaps its path and query, keeping
// scheme, host and port. "/auth/callback?state=abc" is cut at the first "?" into the path
// "/auth/callback" and the query "state=abc"; "/" has no "?" and so gets a null query, which
// leaves the URL without one. Several tests pass "/" just to read the listener's port.
QUrl callbackUrl(const QUrl &authorizeUrl, const QString &pathAndQuery)
{
    const QUrl redirect(
        QUrlQuery(authorizeUrl).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
    QUrl url = redirect;
    const qsizetype q = pathAndQuery.indexOf(QLatin1Char('?'));
    url.setPath(q < 0 ? pathAndQuery : pathAndQuery.left(q));
    url.setQuery(q < 0 ? QString() : pathAndQuery.mid(q + 1));
    return url;
}

// Reads the state of one particular attempt; another signIn() makes a new value, so the result
// belongs to the URL it was taken from.
QString stateOf(const QUrl &authorizeUrl)
{
    return QUrlQuery(authorizeUrl).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
}

} // namespace

// Each sign-in test builds its own SignInRig, so no session, vault or listener carries over from
// one test to the next. The usual course is startSignIn(), which yields the authorisation URL,
// then authorize(), which turns it into the callback location, then visit(), which requests that
// location from the listener and so sets off the code exchange. Stalls and scripted token answers
// therefore have to be in place before visit().
class TestAuthSignIn : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test. Test mode points the standard writable locations at
    // separate test directories, so a run does not touch the user's own settings or data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void randomUrlSafe_data();
    void randomUrlSafe();
    void decodeJwtPayload_data();
    void decodeJwtPayload();

    void authorizeUrl();
    void listenerCannotOpen();
    void fullSignIn();
    void signInStoresCredentials();
    void signedInPageIsExact();
    void listenerAnswers_data();
    void listenerAnswers();
    void stateIsGoodForOneCallback();
    void callbackWithoutCode();
    void deniedInTheBrowser();
    void listenerClosesLongRequestLine_data();
    void listenerClosesLongRequestLine();
    void listenerClosesIdleConnection();
    void connectionOutlivingItsSignInIsRefused_data();
    void connectionOutlivingItsSignInIsRefused();
    void listenerClosesTricklingConnection();
    void signInTimesOut();
    void cancelSignIn();
    void exchangeFailure_data();
    void exchangeFailure();
    void exchangeTimesOut();
    void exchangeOutlastingTheBrowserWait();
    void exchangeAnswerAfterCancelIsDropped_data();
    void exchangeAnswerAfterCancelIsDropped();
    void newSignInEndsPreviousListener();
    void credentialWriteFailureKeepsSessionInMemory();
};

void TestAuthSignIn::randomUrlSafe_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("length");
    // Base64 carries 6 bits per character: 48 bytes are 384 bits and give 64 characters, 24 bytes
    // give 32. Four bytes are 32 bits, which need 6 characters; padding would make it 8, so this
    // row also shows that padding is left off.
    QTest::addRow("verifier") << 48 << 64;
    QTest::addRow("state") << 24 << 32;
    QTest::addRow("small") << 4 << 6;
}

void TestAuthSignIn::randomUrlSafe()
{
    QFETCH(int, bytes);
    QFETCH(int, length);
    const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]+$"));
    const QString a = Auth::randomUrlSafe(bytes);
    const QString b = Auth::randomUrlSafe(bytes);
    QCOMPARE(a.size(), length);
    QVERIFY(alphabet.match(a).hasMatch());
    // Two draws must differ. Even in the 4-byte row, evenly spread values coincide only about once
    // in 4.3 billion runs.
    QVERIFY(a != b);
}

void TestAuthSignIn::decodeJwtPayload_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QJsonObject>("expected");

    // The name mixes a two-byte UTF-8 character with "~" and "?", whose low six bits are 62 and
    // 63. Those are the two values that the URL-safe alphabet writes as "-" and "_", so they are
    // what tells it from plain base64 when such a byte ends a group of three.
    const QJsonObject claims { { QStringLiteral("sub"), QStringLiteral("u1") },
                               { QStringLiteral("name"), QStringLiteral("Zoë ~?>") } };
    const QByteArray json = tokenJson(claims);
    const QString unpadded = QString::fromLatin1(
        json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QString padded = QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding));

    QTest::addRow("three parts") << QStringLiteral("e30.%1.sig").arg(unpadded) << claims;
    QTest::addRow("padded") << QStringLiteral("e30.%1.").arg(padded) << claims;
    // The signature part is not needed for decoding: with it, with it empty or without it, the
    // claims come out the same.
    QTest::addRow("two parts") << QStringLiteral("h.%1").arg(unpadded) << claims;
    QTest::addRow("via service") << SignInService::unsignedJwt(claims) << claims;
    // From here on the token is malformed. The rule is an empty object for each of these,
    // including a payload that is valid JSON but not an object.
    QTest::addRow("no dot") << unpadded << QJsonObject();
    QTest::addRow("empty") << QString() << QJsonObject();
    QTest::addRow("payload not json") << QStringLiteral("a.bm90IGpzb24.c") << QJsonObject();
    QTest::addRow("payload an array") << QStringLiteral("a.WzEsMl0.c") << QJsonObject();
}

void TestAuthSignIn::decodeJwtPayload()
{
    QFETCH(QString, token);
    QFETCH(QJsonObject, expected);
    QCOMPARE(Auth::decodeJwtPayload(token), expected);
}

// Pins down the request the browser is sent to: endpoint, parameter names and their order, and the
// shape of each value. The random values can only be checked by length, and by being different in
// a second attempt.
void TestAuthSignIn::authorizeUrl()
{
    SignInRig rig;
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    const QUrl url = rig.startSignIn();
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
    QCOMPARE(changed.size(), 1);

    QCOMPARE(url.adjusted(QUrl::RemoveQuery), rig.server.url(QStringLiteral("/connect/authorize")));
    const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    QStringList names;
    for (const auto &item : items)
        names.append(item.first);
    // QUrlQuery keeps the items in the order they stand in the URL, so this fails on a missing,
    // extra, repeated or reordered parameter.
    QCOMPARE(names,
             (QStringList { "client_id", "response_type", "redirect_uri", "scope", "code_challenge",
                            "code_challenge_method", "state" }));
    const QUrlQuery query(url);
    const auto value = [&](const char *key) {
        return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
    };
    QCOMPARE(value("client_id"), QStringLiteral("quorlaunch"));
    QCOMPARE(value("response_type"), QStringLiteral("code"));
    QVERIFY(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:[0-9]+/auth/callback$"))
                .match(value("redirect_uri"))
                .hasMatch());
    QCOMPARE(value("scope"), QStringLiteral("openid email profile offline_access"));
    // An S256 challenge is a SHA-256 digest in unpadded base64url: 32 bytes are 256 bits, which
    // take 43 characters.
    QCOMPARE(value("code_challenge").size(), 43);
    QCOMPARE(value("code_challenge_method"), QStringLiteral("S256"));
    // 32 characters match the 24 random bytes of the "state" row in randomUrlSafe_data().
    QCOMPARE(value("state").size(), 32);

    // The listener is really there.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(QUrl(value("redirect_uri")).port()));
    QVERIFY(probe.waitForConnected(5000));

    // A second attempt changes nothing of the state but makes new values.
    const QUrl second = rig.startSignIn();
    // The state was SigningIn already, so the count stays at the one change made by the first
    // attempt.
    QCOMPARE(changed.size(), 1);
    QVERIFY(stateOf(second) != stateOf(url));
}

// Uses up the process's file descriptors so that signIn() cannot create its listening socket, then
// checks that the failure is reported without passing through SigningIn and without opening a
// browser.
void TestAuthSignIn::listenerCannotOpen()
{
    SignInRig rig;
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    QSignalSpy browser(rig.auth.get(), &Auth::browserRequested);
    // Every descriptor below the limit in use: the same failure as a refused local port.
    rlimit old {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    // The soft limit can be very high; lowering it to at most 4096 keeps the filling loop short. A
    // limit that is lower already stays as it is.
    tight.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler;
    // dup() returns the lowest free descriptor and -1 once the limit is reached, which ends the
    // loop. It relies on standard input being open: with descriptor 0 closed the first call would
    // fail and nothing would be filled.
    for (int fd = dup(0); fd >= 0; fd = dup(0))
        filler.push_back(fd);
    rig.auth->signIn();
    // The descriptors and the old limit are given back before the results are checked, because a
    // failing QCOMPARE returns from the function at once and would leave the later tests without
    // descriptors.
    for (const int fd : filler)
        close(fd);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &old), 0);

    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("QuorLaunch could not open a local port for sign-in. Restart "
                            "QuorLaunch and try again."));
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QVERIFY(changed.isEmpty());
    QVERIFY(browser.isEmpty());
    // QTRY_VERIFY runs the event loop while it waits, so a server object that is removed by a
    // deferred delete also counts as gone.
    QTRY_VERIFY(rig.auth->findChildren<QTcpServer *>().isEmpty());

    // Once descriptors are available again, a sign-in starts normally.
    QVERIFY(rig.startSignIn().isValid());
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
}

// Follows one sign-in from end to end: the state changes, the form sent to the token endpoint, the
// token handed out afterwards and the closing of the listener.
void TestAuthSignIn::fullSignIn()
{
    SignInRig rig;
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    QVERIFY(rig.signInThroughBrowser());
    QCOMPARE(rig.auth->displayName(), QStringLiteral("Test Player"));
    QCOMPARE(rig.service->codeGrants(), 1); // the service checked the PKCE verifier
    QVERIFY(failed.isEmpty());
    // SigningIn, the display name, SignedIn.
    QCOMPARE(changed.size(), 3);

    // The code exchange carries exactly the form of the grant, percent-encoded.
    const auto request = rig.server.lastRequest(QStringLiteral("/connect/token"));
    // Stops here when no token request was recorded, as the lines below dereference the result.
    QVERIFY(request);
    QCOMPARE(request->header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(tokenFormValue(*request, QStringLiteral("grant_type")),
             QStringLiteral("authorization_code"));
    // 64 characters are the 48 random bytes of the "verifier" row in randomUrlSafe_data().
    QCOMPARE(tokenFormValue(*request, QStringLiteral("code_verifier")).size(), 64);

    QString token;
    // The comparison follows without running the event loop, so a token that is still good has to
    // be handed to the callback within the call itself.
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QCOMPARE(token, rig.service->lastAccessToken());

    // The listener is gone once the sign-in has ended.
    QTcpSocket probe;
    // The port comes from the redirect_uri in the exchange form, which repeats the address the
    // listener was opened on.
    probe.connectToHost(
        QHostAddress::LocalHost,
        quint16(QUrl(tokenFormValue(*request, QStringLiteral("redirect_uri"))).port()));
    QVERIFY(!probe.waitForConnected(2000));
}

// After a sign-in the vault must hold the refresh token the service issued last, not an earlier
// one, together with the account id. credentialWriteFailureKeepsSessionInMemory() covers the vault
// that refuses to write.
void TestAuthSignIn::signInStoresCredentials()
{
    SignInRig rig;
    QVERIFY(rig.signInThroughBrowser());
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), rig.service->lastRefreshToken());
    QCOMPARE(rig.storedSecret(QStringLiteral("account-id")), QStringLiteral("a1b2c3"));
}

void TestAuthSignIn::signedInPageIsExact()
{
    SignInRig rig;
    const QUrl location = rig.authorize(rig.startSignIn());
    QVERIFY(location.isValid());
    const RawAnswer page = rig.visit(location);
    QCOMPARE(page.bytes, exactReply(200, "OK", signedInPage));
    QVERIFY(page.closed);
    // The page is sent when the callback arrives and does not wait for the code exchange, so
    // SignedIn may come a little later and is polled for.
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
}

// The path is judged before the state: a request for another path gets 404 even with the right
// state, while the callback path with a wrong, missing or empty state gets 400.
void TestAuthSignIn::listenerAnswers_data()
{
    QTest::addColumn<QString>("request"); // {state}: the right value, {swapped}: its case swapped
    QTest::addColumn<QByteArray>("expected");

    const QByteArray notFound = exactReply(404, "Not Found", {});
    const QByteArray notValid = exactReply(400, "Bad Request", notValidPage);
    QTest::addRow("other path") << "GET /favicon.ico HTTP/1.1" << notFound;
    QTest::addRow("trailing slash")
        << "GET /auth/callback/?state={state}&code=c HTTP/1.1" << notFound;
    QTest::addRow("no target") << "GET" << notFound;
    QTest::addRow("root") << "GET / HTTP/1.1" << notFound;
    QTest::addRow("wrong state") << "GET /auth/callback?state=nope&code=c HTTP/1.1" << notValid;
    // Only the case of the letters differs from the right value, so this row fails if the state is
    // compared without regard to case.
    QTest::addRow("state other case")
        << "GET /auth/callback?state={swapped}&code=c HTTP/1.1" << notValid;
    QTest::addRow("no state") << "GET /auth/callback?code=c HTTP/1.1" << notValid;
    QTest::addRow("empty state") << "GET /auth/callback?state=&code=c HTTP/1.1" << notValid;
    // "%63" is an encoded "c". The path is decoded before it is compared, so this counts as the
    // callback path and gets 400 for its state, not 404.
    QTest::addRow("encoded path") << "GET /auth/%63allback?state=nope HTTP/1.1" << notValid;
}

// Sends one unsuitable request line to a running sign-in, compares the whole answer, then
// completes the same sign-in to show that the bad request neither ended it nor used up its state.
void TestAuthSignIn::listenerAnswers()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, expected);

    SignInRig rig;
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl url = rig.startSignIn();
    const QString state = stateOf(url);
    QString swapped = state;
    // Swaps the case of each letter; digits, "-" and "_" have none and stay, so "aB3-" becomes
    // "Ab3-".
    for (QChar &c : swapped)
        c = c.isUpper() ? c.toLower() : c.toUpper();
    // Without a single letter the swapped value would be the right state, and the row that expects
    // a refusal would make no sense.
    if (swapped == state)
        QSKIP("state value without letters");
    const quint16 port = quint16(callbackUrl(url, QStringLiteral("/")).port());
    QString filled = request;
    filled.replace(QStringLiteral("{state}"), state).replace(QStringLiteral("{swapped}"), swapped);
    const QByteArray line = filled.toLatin1();
    // The bytes go out as written, since an HTTP client would not send a line such as a bare
    // "GET".
    const RawAnswer answer = ql::test::rawExchange(port, line + "\r\nHost: x\r\n\r\n");
    QCOMPARE(answer.bytes, expected);

    // The sign-in goes on and the right callback still works.
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
    QVERIFY(failed.isEmpty());
    const RawAnswer good = rig.visit(rig.authorize(url));
    QCOMPARE(good.status(), 200);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
}

// The first callback uses up the state. The same location visited again gets the "not valid" page,
// although the exchange is still running and the right values are in it.
void TestAuthSignIn::stateIsGoodForOneCallback()
{
    SignInRig rig;
    const QUrl location = rig.authorize(rig.startSignIn());
    // Hold the exchange so that the listener is still open for the replay.
    rig.service->setTokenStall(true);
    QCOMPARE(rig.visit(location).status(), 200);
    // Waits until the exchange has really reached the service, so the replay falls within it and
    // not before it.
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);
    const RawAnswer replay = rig.visit(location);
    QCOMPARE(replay.bytes, exactReply(400, "Bad Request", notValidPage));
    rig.service->setTokenStall(false);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
    // A single grant shows that the replay did not start a second exchange.
    QCOMPARE(rig.service->codeGrants(), 1);
}

// A callback with the right state but neither a code nor an error counts as cancelled by the user:
// the browser still gets a 200 page, the sign-in ends with a message, and the token endpoint is
// never asked.
void TestAuthSignIn::callbackWithoutCode()
{
    SignInRig rig;
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl url = rig.startSignIn();
    const RawAnswer page
        = rig.visit(callbackUrl(url, QStringLiteral("/auth/callback?state=%1").arg(stateOf(url))));
    QCOMPARE(page.bytes, exactReply(200, "OK", cancelledPage));
    // Read straight after the page and without polling: with no exchange to wait for, the sign-in
    // has to be over by the time the page has been received.
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Sign-in was cancelled."));
    QCOMPARE(rig.tokenRequests(), 0);
}

void TestAuthSignIn::deniedInTheBrowser()
{
    SignInRig rig;
    rig.service->setDeny(true);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl location = rig.authorize(rig.startSignIn());
    // Makes sure the service really sent a refusal; otherwise the test would only repeat
    // callbackWithoutCode().
    QVERIFY(QUrlQuery(location).hasQueryItem(QStringLiteral("error")));
    QCOMPARE(rig.visit(location).body(), cancelledPage);
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Sign-in was cancelled."));
    // The listener has closed.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(location.port()));
    QVERIFY(!probe.waitForConnected(2000));
}

void TestAuthSignIn::listenerClosesLongRequestLine_data()
{
    QTest::addColumn<int>("targetLength");
    QTest::addColumn<bool>("withNewline");
    QTest::addColumn<bool>("answered");

    // "GET " + target + " HTTP/1.1" is the line; 8192 bytes are allowed.
    const int overhead = 4 + 9;
    // The overhead is 13 bytes, so a target of 8179 characters makes a line of exactly 8192, which
    // is answered, and 8180 makes 8193, which is not. The line ending does not count towards the
    // limit.
    QTest::addRow("at the limit") << 8192 - overhead << true << true;
    QTest::addRow("one over") << 8193 - overhead << true << false;
    // With no line end in sight the listener has to go by the amount received so far; waiting for
    // the newline would let the line grow without bound.
    QTest::addRow("far over, no newline yet") << 20000 << false << false;
    QTest::addRow("far over") << 100000 << true << false;
}

void TestAuthSignIn::listenerClosesLongRequestLine()
{
    QFETCH(int, targetLength);
    QFETCH(bool, withNewline);
    QFETCH(bool, answered);

    SignInRig rig;
    const QUrl url = rig.startSignIn();
    const quint16 port = quint16(callbackUrl(url, QStringLiteral("/")).port());
    QByteArray target = "/x?pad=";
    // The prefix takes 7 characters, so a target of 8179 gets 8172 times "a". The row's length
    // must be at least 7.
    target.append(QByteArray(targetLength - target.size(), 'a'));
    QByteArray bytes = "GET " + target + " HTTP/1.1";
    if (withNewline)
        bytes += "\r\nHost: x\r\n\r\n";
    const RawAnswer answer = ql::test::rawExchange(port, bytes);
    QVERIFY(answer.closed);
    // The path is unknown to the listener, hence 404 for a line within the limit. 0 stands for a
    // connection closed without any status line.
    QCOMPARE(answer.status(), answered ? 404 : 0);
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
}

// A connection that falls silent is closed without an answer, and only that connection: the
// sign-in and its listener go on.
void TestAuthSignIn::listenerClosesIdleConnection()
{
    SignInRig rig;
    rig.auth->setCallbackIdleTimeout(200);
    const QUrl url = rig.startSignIn();
    const quint16 port = quint16(callbackUrl(url, QStringLiteral("/")).port());
    // Connects and sends only half a line, then nothing.
    const RawAnswer answer = ql::test::rawExchange(port, "GET /auth/call", 5000);
    QVERIFY(answer.closed);
    QVERIFY(answer.bytes.isEmpty());
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
    // The listener itself still serves the browser (with a quiet spell that a busy machine
    // cannot reach by accident between connect and request).
    rig.auth->setCallbackIdleTimeout(ql::Auth::DefaultCallbackIdleTimeoutMs);
    QCOMPARE(rig.visit(rig.authorize(url)).status(), 200);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
}

void TestAuthSignIn::connectionOutlivingItsSignInIsRefused_data()
{
    QTest::addColumn<int>("how"); // 0 cancelSignIn, 1 time-out, 2 a new signIn
    QTest::addRow("cancelled") << 0;
    QTest::addRow("timed out") << 1;
    QTest::addRow("new sign-in") << 2;
}

// Connects during a sign-in, ends that sign-in in one of three ways, and only then sends the
// request. The state and code in it are the right ones, so the refusal must come from the sign-in
// being over.
void TestAuthSignIn::connectionOutlivingItsSignInIsRefused()
{
    QFETCH(int, how);
    SignInRig rig;
    // Three seconds leave time to authorise and connect first; with a much shorter wait the
    // sign-in could end before the socket is accepted.
    if (how == 1)
        rig.auth->setSignInTimeout(3000);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl location = rig.authorize(rig.startSignIn());
    // The browser has connected but not sent its request yet when the sign-in ends.
    QTcpSocket socket;
    QByteArray received;
    connect(&socket, &QTcpSocket::readyRead, this, [&] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, quint16(location.port()));
    QVERIFY(socket.waitForConnected(5000));
    // waitForConnected() only shows that the system completed the connection. A socket among the
    // children of Auth shows that Auth has taken it over, which the test needs before the listener
    // goes away.
    QTRY_COMPARE(rig.auth->findChildren<QTcpSocket *>().size(), 1);
    if (how == 0) {
        rig.auth->cancelSignIn();
    } else if (how == 1) {
        QVERIFY(failed.wait(10000));
        QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    } else {
        rig.startSignIn();
    }
    // The spy is made before the request is written, so a quick close is not missed.
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    // Without scheme and authority the URL shrinks to path and query, which is the target a
    // browser puts in its request line.
    socket.write(location.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                     .prepend("GET ")
                     .append(" HTTP/1.1\r\nHost: x\r\n\r\n"));
    QVERIFY(disconnected.wait(5000));
    QVERIFY(received.startsWith("HTTP/1.1 400 Bad Request\r\n"));
    // qWaitFor() returns true as soon as a token request shows up; the negation therefore watches
    // for 200 ms that none does.
    QVERIFY(!QTest::qWaitFor([&] { return rig.tokenRequests() > 0; }, 200));
    // Not compared with SignedOut, because the row with a new signIn() is in SigningIn here.
    QVERIFY(rig.auth->state() != ql::SignedIn);
}

// The limit set by setCallbackIdleTimeout() is not pushed back by each byte that arrives;
// otherwise a slow sender could hold its connection open for as long as it liked.
void TestAuthSignIn::listenerClosesTricklingConnection()
{
    SignInRig rig;
    rig.auth->setCallbackIdleTimeout(1000);
    const QUrl url = rig.startSignIn();
    const quint16 port = quint16(callbackUrl(url, QStringLiteral("/")).port());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(5000));
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    QElapsedTimer trickling;
    trickling.start();
    // A byte comes every 100 ms, far more often than the spell; the line stays incomplete and is
    // never answered. The connection is closed while it still trickles.
    while (disconnected.isEmpty() && trickling.elapsed() < 20000) {
        socket.write("G");
        disconnected.wait(100);
    }
    QCOMPARE(disconnected.size(), 1);
    QVERIFY(socket.readAll().isEmpty());
}

// With no callback within the set time the sign-in ends by itself, with its own message, and the
// port is closed.
void TestAuthSignIn::signInTimesOut()
{
    SignInRig rig;
    rig.auth->setSignInTimeout(150);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl url = rig.startSignIn();
    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("Sign-in timed out. Select Sign in to try again."));
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost,
                        quint16(callbackUrl(url, QStringLiteral("/")).port()));
    QVERIFY(!probe.waitForConnected(2000));
}

// Starts from a restored session to show that cancelling drops the attempt but leaves the stored
// refresh token alone.
void TestAuthSignIn::cancelSignIn()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    const QString stored = rig.storedSecret(QStringLiteral("refresh-token"));
    const QUrl url = rig.startSignIn();
    // Both spies are made after startSignIn(), so they count only what the cancel itself causes.
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    rig.auth->cancelSignIn();
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(changed.size(), 1);
    // Cancelling from within the program is silent, unlike a refusal in the browser, which reports
    // "Sign-in was cancelled."
    QVERIFY(failed.isEmpty());
    // Tokens and stored credentials stay.
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), stored);
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost,
                        quint16(callbackUrl(url, QStringLiteral("/")).port()));
    QVERIFY(!probe.waitForConnected(2000));
    // A second cancel changes nothing.
    rig.auth->cancelSignIn();
    QCOMPARE(changed.size(), 1);
}

void TestAuthSignIn::exchangeFailure_data()
{
    QTest::addColumn<HttpReply>("answer");
    QTest::addRow("invalid_grant") << HttpReply::json(R"({"error":"invalid_grant"})", 400);
    QTest::addRow("server error") << HttpReply::withStatus(500);
    // Status 200 alone is not a success: an answer without an access token, or one that is not
    // JSON, fails like an error status.
    QTest::addRow("ok without token") << HttpReply::json(R"({"token_type":"Bearer"})");
    QTest::addRow("ok not json") << HttpReply::withStatus(200, "<html>");
    // Several times: the network layer may send a request again once when the connection closes.
    QTest::addRow("closed") << closedThrice();
}

// Whatever goes wrong in the exchange, the outcome is the same: one message, SignedOut, an empty
// vault and no token. The browser has had its 200 page by then, so the failure shows only in the
// program.
void TestAuthSignIn::exchangeFailure()
{
    QFETCH(HttpReply, answer);
    SignInRig rig;
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl location = rig.authorize(rig.startSignIn());
    // Scripted before visit(), since the visit sets off the exchange that takes this answer.
    rig.service->scriptTokenReplies({ answer });
    QCOMPARE(rig.visit(location).status(), 200);
    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("Quorware Account did not complete the sign-in. Try again."));
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(rig.vault.size(), std::size_t(0));
    // The starting value shows that the callback really ran: if it were never called, "unset"
    // would remain and the comparison would fail.
    QString token = QStringLiteral("unset");
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QCOMPARE(token, QString());
}

void TestAuthSignIn::exchangeTimesOut()
{
    SignInRig rig;
    rig.auth->setTokenRequestTimeout(200);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl location = rig.authorize(rig.startSignIn());
    // The service holds its answer back, so only the 200 ms limit on the token request can end the
    // sign-in.
    rig.service->setTokenStall(true);
    QCOMPARE(rig.visit(location).status(), 200);
    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("Quorware Account did not complete the sign-in. Try again."));
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
}

void TestAuthSignIn::exchangeOutlastingTheBrowserWait()
{
    SignInRig rig;
    // The browser's answer comes in time; the exchange then takes longer than the browser wait.
    rig.auth->setSignInTimeout(3000);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl location = rig.authorize(rig.startSignIn());
    rig.service->setTokenStall(true);
    QCOMPARE(rig.visit(location).status(), 200);
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);
    // 4000 ms is longer than the whole browser wait of 3000, so a wait timer still running after
    // the callback would fire within it and fail the test.
    QVERIFY(!failed.wait(4000));
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
    rig.service->setTokenStall(false);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
    QVERIFY(failed.isEmpty());
}

void TestAuthSignIn::exchangeAnswerAfterCancelIsDropped_data()
{
    QTest::addColumn<int>("how"); // 0 cancelSignIn, 1 signOut, 2 a new signIn
    QTest::addRow("cancelSignIn") << 0;
    QTest::addRow("signOut") << 1;
    QTest::addRow("new signIn") << 2;
}

// The exchange is held at the service while its sign-in is ended or replaced, then let go. The
// late tokens must not change the state, the name, the vault or the token in memory.
void TestAuthSignIn::exchangeAnswerAfterCancelIsDropped()
{
    QFETCH(int, how);
    SignInRig rig;
    const QUrl location = rig.authorize(rig.startSignIn());
    rig.service->setTokenStall(true);
    QCOMPARE(rig.visit(location).status(), 200);
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);

    if (how == 0)
        rig.auth->cancelSignIn();
    else if (how == 1)
        rig.auth->signOut();
    else
        rig.startSignIn();
    // Taken after the action because it depends on the row: a new signIn() leaves SigningIn, a
    // cancel does not. The spies below follow it for the same reason, so the action's own signals
    // do not count.
    const int stateBefore = rig.auth->state();
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    QSignalSpy issued(rig.service.get(), &SignInService::tokensIssued);
    rig.service->setTokenStall(false);
    // Proves that the service did issue tokens; without this the quiet 300 ms below could just
    // mean that no answer was sent.
    QTRY_COMPARE(issued.size(), 1);
    // The answer arrives and is handled without any visible effect.
    QVERIFY(!QTest::qWaitFor([&] { return !changed.isEmpty() || !failed.isEmpty(); }, 300));
    QCOMPARE(rig.auth->state(), stateBefore);
    QCOMPARE(rig.auth->displayName(), QString());
    QCOMPARE(rig.vault.size(), std::size_t(0));
    QString token = QStringLiteral("unset");
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QCOMPARE(token, QString());
}

// Only the newest sign-in can be completed: the first location no longer works, the second one
// does.
void TestAuthSignIn::newSignInEndsPreviousListener()
{
    SignInRig rig;
    const QUrl first = rig.startSignIn();
    const QUrl firstLocation = rig.authorize(first);
    const QUrl second = rig.startSignIn();
    QVERIFY(callbackUrl(first, QStringLiteral("/")).port() != -1);
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(firstLocation.port()));
    const bool firstOpen = probe.waitForConnected(2000);
    // Either the port is closed or, when the system reused it for the new listener, the old
    // state is refused.
    if (firstOpen) {
        // Drops the probe's own connection before the old location is requested on a fresh one.
        probe.abort();
        QCOMPARE(rig.visit(firstLocation).status(), 400);
    }
    QCOMPARE(rig.visit(rig.authorize(second)).status(), 200);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
}

// A vault that refuses to write does not spoil the sign-in: the token is usable in this run, but
// nothing is left for the next one.
void TestAuthSignIn::credentialWriteFailureKeepsSessionInMemory()
{
    SignInRig rig;
    rig.vault.failAllWrites(true);
    QVERIFY(rig.signInThroughBrowser());
    QCOMPARE(rig.vault.size(), std::size_t(0));
    QString token;
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QVERIFY(!token.isEmpty());

    // The next start finds no stored sign-in.
    ql::Auth next(rig.server.baseUrl().toString(), &rig.network, &rig.vault);
    next.restoreSession();
    QCOMPARE(next.state(), int(ql::SignedOut));
}

// Runs the tests under a QCoreApplication, which gives sockets and timers their event loop without
// needing a display. The moc file is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestAuthSignIn)
#include "tst_authsignin.moc"
