#include "core/auth.h"
#include "core/credentialstore.h"
#include "support/signinkit.h"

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
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <unistd.h>
#endif

using ql::Auth;
using ql::dev::HttpReply;
using ql::dev::SignInService;
using testkit::RawAnswer;
using testkit::SignInRig;

namespace {

const QByteArray cancelledPage = "<!doctype html><title>QuorLaunch</title><p>Sign-in was "
                                 "cancelled. You can close this tab.</p>";
const QByteArray signedInPage = "<!doctype html><title>QuorLaunch</title><p>You are signed in. "
                                "You can close this tab and return to QuorLaunch.</p>";
const QByteArray notValidPage
    = "<!doctype html><title>QuorLaunch</title><p>This sign-in link is not valid.</p>";

QByteArray exactReply(int status, const QByteArray &reason, const QByteArray &body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
        + "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray tokenJson(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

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

QString stateOf(const QUrl &authorizeUrl)
{
    return QUrlQuery(authorizeUrl).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
}

QString tokenFormValue(const ql::dev::HttpRequest &request, const QString &name)
{
    const auto form = ql::dev::decodeForm(request.body);
    if (!form)
        return QString();
    for (const auto &[n, v] : *form) {
        if (n == name)
            return v;
    }
    return QString();
}

HttpReply closedThrice()
{
    HttpReply reply = HttpReply::noAnswer();
    reply.times = 3;
    return reply;
}

struct Call
{
    QStringList tokens;
    Auth::TokenCallback callback(int index)
    {
        return [this, index](const QString &token) {
            tokens.append(QStringLiteral("%1:%2").arg(index).arg(token));
        };
    }
};

} // namespace

class TestAuth : public QObject
{
    Q_OBJECT

private slots:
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

    void expiresIn_data();
    void expiresIn();
    void claims_data();
    void claims();
    void refreshWithoutRefreshTokenKeepsStoredOne();
    void rotatedRefreshTokenIsStored();
    void restoreSession();
    void restoreWithoutStoredToken_data();
    void restoreWithoutStoredToken();
    void withAccessTokenSignedOut();
    void validTokenServedAtOnce();
    void oneRefreshForManyCallers();
    void callbackMayAskAgain();
    void invalidateAccessTokenRefreshes();
    void refreshRefused_data();
    void refreshRefused();
    void refreshRefusedDuringSignIn();
    void refreshOtherFailure_data();
    void refreshOtherFailure();
    void refreshTimesOut();
    void refreshTokenWithPlusSurvives();
    void signOutDuringRefresh();
    void signOutThenNewSessionDuringOldRefresh();
    void cancelDuringRefreshFlushesWaiting();
    void signOutClearsEverything();
    void destroyDropsWaitingCallbacks();
};

void TestAuth::randomUrlSafe_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("length");
    QTest::addRow("verifier") << 48 << 64;
    QTest::addRow("state") << 24 << 32;
    QTest::addRow("small") << 4 << 6;
}

void TestAuth::randomUrlSafe()
{
    QFETCH(int, bytes);
    QFETCH(int, length);
    const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]+$"));
    const QString a = Auth::randomUrlSafe(bytes);
    const QString b = Auth::randomUrlSafe(bytes);
    QCOMPARE(a.size(), length);
    QVERIFY(alphabet.match(a).hasMatch());
    QVERIFY(a != b);
}

void TestAuth::decodeJwtPayload_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QJsonObject>("expected");

    const QJsonObject claims { { QStringLiteral("sub"), QStringLiteral("u1") },
                               { QStringLiteral("name"), QStringLiteral("Zoë ~?>") } };
    const QByteArray json = tokenJson(claims);
    const QString unpadded = QString::fromLatin1(
        json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QString padded = QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding));

    QTest::addRow("three parts") << QStringLiteral("e30.%1.sig").arg(unpadded) << claims;
    QTest::addRow("padded") << QStringLiteral("e30.%1.").arg(padded) << claims;
    QTest::addRow("two parts") << QStringLiteral("h.%1").arg(unpadded) << claims;
    QTest::addRow("via service") << SignInService::unsignedJwt(claims) << claims;
    QTest::addRow("no dot") << unpadded << QJsonObject();
    QTest::addRow("empty") << QString() << QJsonObject();
    QTest::addRow("payload not json") << QStringLiteral("a.bm90IGpzb24.c") << QJsonObject();
    QTest::addRow("payload an array") << QStringLiteral("a.WzEsMl0.c") << QJsonObject();
}

void TestAuth::decodeJwtPayload()
{
    QFETCH(QString, token);
    QFETCH(QJsonObject, expected);
    QCOMPARE(Auth::decodeJwtPayload(token), expected);
}

void TestAuth::authorizeUrl()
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
    QCOMPARE(value("code_challenge").size(), 43);
    QCOMPARE(value("code_challenge_method"), QStringLiteral("S256"));
    QCOMPARE(value("state").size(), 32);

    // The listener is really there.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(QUrl(value("redirect_uri")).port()));
    QVERIFY(probe.waitForConnected(5000));

    // A second attempt changes nothing of the state but makes new values.
    const QUrl second = rig.startSignIn();
    QCOMPARE(changed.size(), 1);
    QVERIFY(stateOf(second) != stateOf(url));
}

void TestAuth::listenerCannotOpen()
{
#ifdef Q_OS_LINUX
    SignInRig rig;
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    QSignalSpy browser(rig.auth.get(), &Auth::browserRequested);
    // Every descriptor below the limit in use: the same failure as a refused local port.
    rlimit old {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler;
    for (int fd = dup(0); fd >= 0; fd = dup(0))
        filler.push_back(fd);
    rig.auth->signIn();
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
    QTRY_VERIFY(rig.auth->findChildren<QTcpServer *>().isEmpty());

    // Once descriptors are available again, a sign-in starts normally.
    QVERIFY(rig.startSignIn().isValid());
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
#else
    QSKIP("needs a per-process descriptor limit");
#endif
}

void TestAuth::fullSignIn()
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
    QVERIFY(request);
    QCOMPARE(request->header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(tokenFormValue(*request, QStringLiteral("grant_type")),
             QStringLiteral("authorization_code"));
    QCOMPARE(tokenFormValue(*request, QStringLiteral("code_verifier")).size(), 64);

    QString token;
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QCOMPARE(token, rig.service->lastAccessToken());

    // The listener is gone once the sign-in has ended.
    QTcpSocket probe;
    probe.connectToHost(
        QHostAddress::LocalHost,
        quint16(QUrl(tokenFormValue(*request, QStringLiteral("redirect_uri"))).port()));
    QVERIFY(!probe.waitForConnected(2000));
}

void TestAuth::signInStoresCredentials()
{
    SignInRig rig;
    QVERIFY(rig.signInThroughBrowser());
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), rig.service->lastRefreshToken());
    QCOMPARE(rig.storedSecret(QStringLiteral("account-id")), QStringLiteral("a1b2c3"));
}

void TestAuth::signedInPageIsExact()
{
    SignInRig rig;
    const QUrl location = rig.authorize(rig.startSignIn());
    QVERIFY(location.isValid());
    const RawAnswer page = rig.visit(location);
    QCOMPARE(page.bytes, exactReply(200, "OK", signedInPage));
    QVERIFY(page.closed);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
}

void TestAuth::listenerAnswers_data()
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
    QTest::addRow("state other case")
        << "GET /auth/callback?state={swapped}&code=c HTTP/1.1" << notValid;
    QTest::addRow("no state") << "GET /auth/callback?code=c HTTP/1.1" << notValid;
    QTest::addRow("empty state") << "GET /auth/callback?state=&code=c HTTP/1.1" << notValid;
    QTest::addRow("encoded path") << "GET /auth/%63allback?state=nope HTTP/1.1" << notValid;
}

void TestAuth::listenerAnswers()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, expected);

    SignInRig rig;
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl url = rig.startSignIn();
    const QString state = stateOf(url);
    QString swapped = state;
    for (QChar &c : swapped)
        c = c.isUpper() ? c.toLower() : c.toUpper();
    if (swapped == state)
        QSKIP("state value without letters");
    const quint16 port = quint16(callbackUrl(url, QStringLiteral("/")).port());
    QString filled = request;
    filled.replace(QStringLiteral("{state}"), state).replace(QStringLiteral("{swapped}"), swapped);
    const QByteArray line = filled.toLatin1();
    const RawAnswer answer = testkit::rawExchange(port, line + "\r\nHost: x\r\n\r\n");
    QCOMPARE(answer.bytes, expected);

    // The sign-in goes on and the right callback still works.
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
    QVERIFY(failed.isEmpty());
    const RawAnswer good = rig.visit(rig.authorize(url));
    QCOMPARE(good.status(), 200);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
}

void TestAuth::stateIsGoodForOneCallback()
{
    SignInRig rig;
    const QUrl location = rig.authorize(rig.startSignIn());
    // Hold the exchange so that the listener is still open for the replay.
    rig.service->setTokenStall(true);
    QCOMPARE(rig.visit(location).status(), 200);
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);
    const RawAnswer replay = rig.visit(location);
    QCOMPARE(replay.bytes, exactReply(400, "Bad Request", notValidPage));
    rig.service->setTokenStall(false);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
    QCOMPARE(rig.service->codeGrants(), 1);
}

void TestAuth::callbackWithoutCode()
{
    SignInRig rig;
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl url = rig.startSignIn();
    const RawAnswer page
        = rig.visit(callbackUrl(url, QStringLiteral("/auth/callback?state=%1").arg(stateOf(url))));
    QCOMPARE(page.bytes, exactReply(200, "OK", cancelledPage));
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Sign-in was cancelled."));
    QCOMPARE(rig.tokenRequests(), 0);
}

void TestAuth::deniedInTheBrowser()
{
    SignInRig rig;
    rig.service->setDeny(true);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl location = rig.authorize(rig.startSignIn());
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

void TestAuth::listenerClosesLongRequestLine_data()
{
    QTest::addColumn<int>("targetLength");
    QTest::addColumn<bool>("withNewline");
    QTest::addColumn<bool>("answered");

    // "GET " + target + " HTTP/1.1" is the line; 8192 bytes are allowed.
    const int overhead = 4 + 9;
    QTest::addRow("at the limit") << 8192 - overhead << true << true;
    QTest::addRow("one over") << 8193 - overhead << true << false;
    QTest::addRow("far over, no newline yet") << 20000 << false << false;
    QTest::addRow("far over") << 100000 << true << false;
}

void TestAuth::listenerClosesLongRequestLine()
{
    QFETCH(int, targetLength);
    QFETCH(bool, withNewline);
    QFETCH(bool, answered);

    SignInRig rig;
    const QUrl url = rig.startSignIn();
    const quint16 port = quint16(callbackUrl(url, QStringLiteral("/")).port());
    QByteArray target = "/x?pad=";
    target.append(QByteArray(targetLength - target.size(), 'a'));
    QByteArray bytes = "GET " + target + " HTTP/1.1";
    if (withNewline)
        bytes += "\r\nHost: x\r\n\r\n";
    const RawAnswer answer = testkit::rawExchange(port, bytes);
    QVERIFY(answer.closed);
    QCOMPARE(answer.status(), answered ? 404 : 0);
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
}

void TestAuth::listenerClosesIdleConnection()
{
    SignInRig rig;
    rig.auth->setCallbackIdleTimeout(200);
    const QUrl url = rig.startSignIn();
    const quint16 port = quint16(callbackUrl(url, QStringLiteral("/")).port());
    // Connects and sends only half a line, then nothing.
    const RawAnswer answer = testkit::rawExchange(port, "GET /auth/call", 5000);
    QVERIFY(answer.closed);
    QVERIFY(answer.bytes.isEmpty());
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
    // The listener itself still serves the browser (with a quiet spell that a busy machine
    // cannot reach by accident between connect and request).
    rig.auth->setCallbackIdleTimeout(ql::Auth::DefaultCallbackIdleTimeoutMs);
    QCOMPARE(rig.visit(rig.authorize(url)).status(), 200);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
}

void TestAuth::connectionOutlivingItsSignInIsRefused_data()
{
    QTest::addColumn<int>("how"); // 0 cancelSignIn, 1 time-out, 2 a new signIn
    QTest::addRow("cancelled") << 0;
    QTest::addRow("timed out") << 1;
    QTest::addRow("new sign-in") << 2;
}

void TestAuth::connectionOutlivingItsSignInIsRefused()
{
    QFETCH(int, how);
    SignInRig rig;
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
    QTRY_COMPARE(rig.auth->findChildren<QTcpSocket *>().size(), 1);
    if (how == 0) {
        rig.auth->cancelSignIn();
    } else if (how == 1) {
        QVERIFY(failed.wait(10000));
        QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    } else {
        rig.startSignIn();
    }
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    socket.write(location.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                     .prepend("GET ")
                     .append(" HTTP/1.1\r\nHost: x\r\n\r\n"));
    QVERIFY(disconnected.wait(5000));
    QVERIFY(received.startsWith("HTTP/1.1 400 Bad Request\r\n"));
    QVERIFY(!QTest::qWaitFor([&] { return rig.tokenRequests() > 0; }, 200));
    QVERIFY(rig.auth->state() != ql::SignedIn);
}

void TestAuth::listenerClosesTricklingConnection()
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

void TestAuth::signInTimesOut()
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

void TestAuth::cancelSignIn()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    const QString stored = rig.storedSecret(QStringLiteral("refresh-token"));
    const QUrl url = rig.startSignIn();
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    rig.auth->cancelSignIn();
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(changed.size(), 1);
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

void TestAuth::exchangeFailure_data()
{
    QTest::addColumn<HttpReply>("answer");
    QTest::addRow("invalid_grant") << HttpReply::json(R"({"error":"invalid_grant"})", 400);
    QTest::addRow("server error") << HttpReply::withStatus(500);
    QTest::addRow("ok without token") << HttpReply::json(R"({"token_type":"Bearer"})");
    QTest::addRow("ok not json") << HttpReply::withStatus(200, "<html>");
    // Several times: the network layer may send a request again once when the connection closes.
    QTest::addRow("closed") << closedThrice();
}

void TestAuth::exchangeFailure()
{
    QFETCH(HttpReply, answer);
    SignInRig rig;
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl location = rig.authorize(rig.startSignIn());
    rig.service->scriptTokenReplies({ answer });
    QCOMPARE(rig.visit(location).status(), 200);
    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("Quorware Account did not complete the sign-in. Try again."));
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(rig.vault.size(), std::size_t(0));
    QString token = QStringLiteral("unset");
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QCOMPARE(token, QString());
}

void TestAuth::exchangeTimesOut()
{
    SignInRig rig;
    rig.auth->setTokenRequestTimeout(200);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl location = rig.authorize(rig.startSignIn());
    rig.service->setTokenStall(true);
    QCOMPARE(rig.visit(location).status(), 200);
    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("Quorware Account did not complete the sign-in. Try again."));
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
}

void TestAuth::exchangeOutlastingTheBrowserWait()
{
    SignInRig rig;
    // The browser's answer comes in time; the exchange then takes longer than the browser wait.
    rig.auth->setSignInTimeout(3000);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    const QUrl location = rig.authorize(rig.startSignIn());
    rig.service->setTokenStall(true);
    QCOMPARE(rig.visit(location).status(), 200);
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);
    QVERIFY(!failed.wait(4000));
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
    rig.service->setTokenStall(false);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
    QVERIFY(failed.isEmpty());
}

void TestAuth::exchangeAnswerAfterCancelIsDropped_data()
{
    QTest::addColumn<int>("how"); // 0 cancelSignIn, 1 signOut, 2 a new signIn
    QTest::addRow("cancelSignIn") << 0;
    QTest::addRow("signOut") << 1;
    QTest::addRow("new signIn") << 2;
}

void TestAuth::exchangeAnswerAfterCancelIsDropped()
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
    const int stateBefore = rig.auth->state();
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    QSignalSpy issued(rig.service.get(), &SignInService::tokensIssued);
    rig.service->setTokenStall(false);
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

void TestAuth::newSignInEndsPreviousListener()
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
        probe.abort();
        QCOMPARE(rig.visit(firstLocation).status(), 400);
    }
    QCOMPARE(rig.visit(rig.authorize(second)).status(), 200);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
}

void TestAuth::credentialWriteFailureKeepsSessionInMemory()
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

void TestAuth::expiresIn_data()
{
    QTest::addColumn<QJsonValue>("expiresIn"); // undefined: key left out
    QTest::addColumn<int>("seconds");
    QTest::addRow("3600") << QJsonValue(3600) << 3540;
    QTest::addRow("91") << QJsonValue(91) << 31;
    QTest::addRow("90") << QJsonValue(90) << 30;
    QTest::addRow("0") << QJsonValue(0) << 30;
    QTest::addRow("negative") << QJsonValue(-500) << 30;
    QTest::addRow("missing") << QJsonValue(QJsonValue::Undefined) << 240;
    QTest::addRow("text") << QJsonValue(QStringLiteral("3600")) << 240;
}

void TestAuth::expiresIn()
{
    QFETCH(QJsonValue, expiresIn);
    QFETCH(int, seconds);
    SignInRig rig;
    QJsonObject answer { { QStringLiteral("access_token"), QStringLiteral("at-1") } };
    if (!expiresIn.isUndefined())
        answer.insert(QStringLiteral("expires_in"), expiresIn);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    rig.restoreWithScriptedRefresh(HttpReply::json(tokenJson(answer)));
    QTRY_VERIFY(!rig.auth->accessTokenExpiry().isNull());
    const QDateTime after = QDateTime::currentDateTimeUtc();
    const QDateTime expiry = rig.auth->accessTokenExpiry();
    QVERIFY(expiry >= before.addSecs(seconds));
    QVERIFY(expiry <= after.addSecs(seconds));
}

void TestAuth::claims_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QString>("accountId");

    const auto jwt = [](const QJsonObject &claims) {
        return SignInService::unsignedJwt(claims);
    };
    const QString at = QStringLiteral("access_token");
    const QString id = QStringLiteral("id_token");

    QTest::addRow("sub only")
        << QJsonObject { { at, QStringLiteral("x") },
                         { id, jwt({ { QStringLiteral("sub"), QStringLiteral("u-7") } }) } }
        << "u-7"
        << "u-7";
    QTest::addRow("name and email")
        << QJsonObject { { at, QStringLiteral("x") },
                         { id,
                           jwt({ { QStringLiteral("sub"), QStringLiteral("u-7") },
                                 { QStringLiteral("name"), QStringLiteral("Ada") },
                                 { QStringLiteral("email"),
                                   QStringLiteral("ada@example.test") } }) } }
        << "Ada"
        << "u-7";
    QTest::addRow("email, empty name")
        << QJsonObject { { at, QStringLiteral("x") },
                         { id,
                           jwt({ { QStringLiteral("sub"), QStringLiteral("u-7") },
                                 { QStringLiteral("name"), QString() },
                                 { QStringLiteral("email"),
                                   QStringLiteral("ada@example.test") } }) } }
        << "ada@example.test"
        << "u-7";
    QTest::addRow("id_token not a JWT, access token is")
        << QJsonObject { { at,
                           jwt({ { QStringLiteral("sub"), QStringLiteral("u-9") },
                                 { QStringLiteral("name"), QStringLiteral("From Access") } }) },
                         { id, QStringLiteral("opaque") } }
        << "From Access"
        << "u-9";
    QTest::addRow("no claims anywhere") << QJsonObject { { at, QStringLiteral("opaque") } } << ""
                                        << "stored-id";
}

void TestAuth::claims()
{
    QFETCH(QJsonObject, answer);
    QFETCH(QString, displayName);
    QFETCH(QString, accountId);

    SignInRig rig;
    rig.storeSecret(QStringLiteral("account-id"), QStringLiteral("stored-id"));
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    rig.restoreWithScriptedRefresh(HttpReply::json(tokenJson(answer)));
    QTRY_VERIFY(!rig.auth->accessTokenExpiry().isNull());
    QCOMPARE(rig.auth->displayName(), displayName);
    QCOMPARE(rig.storedSecret(QStringLiteral("account-id")), accountId);
    // SignedIn, plus one for the display name when there is one.
    QCOMPARE(changed.size(), displayName.isEmpty() ? 1 : 2);
}

void TestAuth::refreshWithoutRefreshTokenKeepsStoredOne()
{
    SignInRig rig;
    rig.storeSecret(QStringLiteral("refresh-token"), QStringLiteral("rt+old/=="));
    rig.vault.resetCounts();
    rig.service->scriptTokenReplies(
        { HttpReply::json(R"({"access_token":"at-1","expires_in":3600})") });
    rig.auth->restoreSession();
    QTRY_VERIFY(!rig.auth->accessTokenExpiry().isNull());
    QCOMPARE(rig.vault.writeCount(), 0);
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), QStringLiteral("rt+old/=="));

    // The next refresh sends the old token again.
    rig.auth->invalidateAccessToken();
    rig.service->scriptTokenReplies({ HttpReply::json(R"({"access_token":"at-2"})") });
    QString token;
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QTRY_COMPARE(token, QStringLiteral("at-2"));
    QCOMPARE(tokenFormValue(*rig.server.lastRequest(QStringLiteral("/connect/token")),
                            QStringLiteral("refresh_token")),
             QStringLiteral("rt+old/=="));
}

void TestAuth::rotatedRefreshTokenIsStored()
{
    SignInRig rig;
    rig.service->setRotateRefreshTokens(true);
    QVERIFY(rig.restoreIssuedSession());
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), rig.service->lastRefreshToken());
    QCOMPARE(rig.service->validRefreshTokens(), QStringList { rig.service->lastRefreshToken() });
}

void TestAuth::restoreSession()
{
    SignInRig rig;
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QVERIFY(rig.restoreIssuedSession());
    QCOMPARE(rig.auth->state(), int(ql::SignedIn));
    QCOMPARE(rig.auth->displayName(), QStringLiteral("Test Player"));
    QCOMPARE(changed.size(), 2);
    QCOMPARE(rig.tokenRequests(), 1);
    QCOMPARE(tokenFormValue(*rig.server.lastRequest(QStringLiteral("/connect/token")),
                            QStringLiteral("grant_type")),
             QStringLiteral("refresh_token"));
}

void TestAuth::restoreWithoutStoredToken_data()
{
    QTest::addColumn<QString>("stored"); // null: nothing stored
    QTest::addColumn<bool>("unreadable");
    QTest::addRow("nothing stored") << QString() << false;
    QTest::addRow("empty token") << QStringLiteral("") << false;
    QTest::addRow("vault unreadable") << QStringLiteral("rt-1") << true;
}

void TestAuth::restoreWithoutStoredToken()
{
    QFETCH(QString, stored);
    QFETCH(bool, unreadable);
    SignInRig rig;
    if (!stored.isNull())
        rig.storeSecret(QStringLiteral("refresh-token"), stored);
    rig.vault.failAllReads(unreadable);
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    rig.auth->restoreSession();
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QVERIFY(changed.isEmpty());
    QCOMPARE(rig.tokenRequests(), 0);
}

void TestAuth::withAccessTokenSignedOut()
{
    SignInRig rig;
    bool called = false;
    QString token = QStringLiteral("unset");
    rig.auth->withAccessToken([&](const QString &t) {
        called = true;
        token = t;
    });
    QVERIFY(called); // before withAccessToken returned
    QCOMPARE(token, QString());
    QCOMPARE(rig.server.requestCount(), 0);
}

void TestAuth::validTokenServedAtOnce()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    const int before = rig.tokenRequests();
    QString token;
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QCOMPARE(token, rig.service->lastAccessToken());
    QCOMPARE(rig.tokenRequests(), before);
}

void TestAuth::oneRefreshForManyCallers()
{
    SignInRig rig;
    rig.restoreWithScriptedRefresh(HttpReply::json(R"({"access_token":"at-0","expires_in":0})"));
    QTRY_VERIFY(!rig.auth->accessTokenExpiry().isNull());
    // The shortest lifetime is 30 s; dropping the token takes the same road as its expiry.
    rig.auth->invalidateAccessToken();
    rig.service->scriptTokenReplies(
        { HttpReply::json(R"({"access_token":"at-new","expires_in":3600})") });
    const int before = rig.tokenRequests();
    Call calls;
    for (int i = 0; i < 3; ++i)
        rig.auth->withAccessToken(calls.callback(i));
    QVERIFY(calls.tokens.isEmpty());
    QTRY_COMPARE(calls.tokens.size(), 3);
    QCOMPARE(calls.tokens, (QStringList { "0:at-new", "1:at-new", "2:at-new" }));
    QCOMPARE(rig.tokenRequests(), before + 1);
}

void TestAuth::callbackMayAskAgain()
{
    SignInRig rig;
    rig.restoreWithScriptedRefresh(HttpReply::json(R"({"access_token":"at-1"})"));
    rig.service->scriptTokenReplies({ HttpReply::json(R"({"access_token":"at-1"})"),
                                      HttpReply::json(R"({"access_token":"at-2"})") });
    QStringList got;
    rig.auth->withAccessToken([&](const QString &t) {
        got.append(t);
        rig.auth->invalidateAccessToken();
        rig.auth->withAccessToken([&](const QString &again) { got.append(again); });
    });
    QTRY_COMPARE(got.size(), 2);
    QCOMPARE(got, (QStringList { "at-1", "at-2" }));
    QCOMPARE(rig.tokenRequests(), 2);
}

void TestAuth::invalidateAccessTokenRefreshes()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    const QString first = rig.service->lastAccessToken();
    rig.auth->invalidateAccessToken();
    QString token;
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QVERIFY(token.isEmpty());
    QTRY_VERIFY(!token.isEmpty());
    QVERIFY(token != first);
    QCOMPARE(token, rig.service->lastAccessToken());
}

void TestAuth::refreshRefused_data()
{
    QTest::addColumn<int>("status");
    QTest::addRow("400") << 400;
    QTest::addRow("401") << 401;
}

void TestAuth::refreshRefused()
{
    QFETCH(int, status);
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    QVERIFY(rig.vault.size() > 0);
    rig.auth->invalidateAccessToken();
    rig.service->scriptTokenReplies({ HttpReply::json(R"({"error":"invalid_grant"})", status) });
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    Call calls;
    rig.auth->withAccessToken(calls.callback(0));
    rig.auth->withAccessToken(calls.callback(1));
    QVERIFY(failed.wait(5000));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("Your session has ended. Sign in again."));
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(rig.auth->displayName(), QString());
    QCOMPARE(rig.vault.size(), std::size_t(0));
    QCOMPARE(calls.tokens, (QStringList { "0:", "1:" }));
    // Signed out for good: the next caller is answered at once, without a request.
    const int before = rig.tokenRequests();
    rig.auth->withAccessToken(calls.callback(2));
    QCOMPARE(calls.tokens.last(), QStringLiteral("2:"));
    QCOMPARE(rig.tokenRequests(), before);
}

void TestAuth::refreshRefusedDuringSignIn()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    const QUrl url = rig.startSignIn();
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
    rig.auth->invalidateAccessToken();
    rig.service->scriptTokenReplies({ HttpReply::json(R"({"error":"invalid_grant"})", 401) });
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    QString token = QStringLiteral("unset");
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QTRY_COMPARE(token, QString());
    QCOMPARE(rig.vault.size(), std::size_t(0));
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
    QVERIFY(changed.isEmpty());
    QVERIFY(failed.isEmpty());
    // The sign-in goes on and completes.
    rig.service->clearScript();
    QCOMPARE(rig.visit(rig.authorize(url)).status(), 200);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), rig.service->lastRefreshToken());
    // The same account signed in again: its id is stored again too, so the next start has it.
    QCOMPARE(rig.storedSecret(QStringLiteral("account-id")), QStringLiteral("a1b2c3"));
}

void TestAuth::refreshOtherFailure_data()
{
    QTest::addColumn<HttpReply>("answer");
    QTest::addRow("500") << HttpReply::withStatus(500, "oops");
    QTest::addRow("503") << HttpReply::withStatus(503);
    QTest::addRow("403") << HttpReply::json(R"({"error":"forbidden"})", 403);
    QTest::addRow("200 without token") << HttpReply::json(R"({"refresh_token":"rt-new"})");
    QTest::addRow("200 not json") << HttpReply::withStatus(200, "<html>");
    QTest::addRow("no answer") << closedThrice();
}

void TestAuth::refreshOtherFailure()
{
    QFETCH(HttpReply, answer);
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    const QString stored = rig.storedSecret(QStringLiteral("refresh-token"));
    const QString name = rig.auth->displayName();
    rig.auth->invalidateAccessToken();
    rig.service->scriptTokenReplies({ answer });
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    Call calls;
    rig.auth->withAccessToken(calls.callback(0));
    rig.auth->withAccessToken(calls.callback(1));
    QTRY_COMPARE(calls.tokens, (QStringList { "0:", "1:" }));
    QCOMPARE(rig.auth->state(), int(ql::SignedIn));
    QCOMPARE(rig.auth->displayName(), name);
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), stored);
    QVERIFY(changed.isEmpty());
    QVERIFY(failed.isEmpty());

    // The next caller tries again, and the kept refresh token still works.
    rig.service->clearScript();
    rig.auth->withAccessToken(calls.callback(2));
    QTRY_COMPARE(calls.tokens.size(), 3);
    QCOMPARE(calls.tokens.last(), QStringLiteral("2:") + rig.service->lastAccessToken());
}

void TestAuth::refreshTimesOut()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    QCOMPARE(rig.auth->tokenRequestTimeout(), 30000);
    rig.auth->setTokenRequestTimeout(200);
    rig.auth->invalidateAccessToken();
    rig.service->setTokenStall(true);
    Call calls;
    rig.auth->withAccessToken(calls.callback(0));
    QTRY_COMPARE(calls.tokens, QStringList { "0:" });
    QCOMPARE(rig.auth->state(), int(ql::SignedIn));
    QVERIFY(!rig.storedSecret(QStringLiteral("refresh-token")).isEmpty());

    // Not stuck: the next caller sends a new refresh.
    rig.service->setTokenStall(false);
    rig.auth->setTokenRequestTimeout(5000);
    rig.auth->withAccessToken(calls.callback(1));
    QTRY_COMPARE(calls.tokens.size(), 2);
    QVERIFY(calls.tokens.at(1).size() > 2);
}

void TestAuth::refreshTokenWithPlusSurvives()
{
    SignInRig rig;
    rig.service->setAwkwardTokens(true);
    QVERIFY(rig.signInThroughBrowser());
    const QString refreshToken = rig.service->lastRefreshToken();
    QVERIFY(refreshToken.contains(QLatin1Char('+')));
    rig.auth->invalidateAccessToken();
    QString token;
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QTRY_VERIFY(!token.isEmpty());
    QCOMPARE(rig.auth->state(), int(ql::SignedIn));
    const auto request = rig.server.lastRequest(QStringLiteral("/connect/token"));
    QVERIFY(request->body.contains("%2B"));
    QVERIFY(!request->body.contains('+'));
    QCOMPARE(tokenFormValue(*request, QStringLiteral("refresh_token")), refreshToken);
}

void TestAuth::signOutDuringRefresh()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.auth->invalidateAccessToken();
    rig.service->setRotateRefreshTokens(true);
    rig.service->setTokenStall(true);
    Call calls;
    rig.auth->withAccessToken(calls.callback(0));
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);
    rig.auth->signOut();
    QCOMPARE(rig.vault.size(), std::size_t(0));

    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    rig.vault.resetCounts();
    rig.service->setTokenStall(false);
    QTRY_COMPARE(calls.tokens, QStringList { "0:" });
    QCOMPARE(rig.vault.writeCount(), 0);
    QCOMPARE(rig.vault.size(), std::size_t(0));
    QVERIFY(changed.isEmpty());
    QVERIFY(failed.isEmpty());
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(rig.auth->displayName(), QString());
    QString token = QStringLiteral("unset");
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QCOMPARE(token, QString());
}

void TestAuth::signOutThenNewSessionDuringOldRefresh()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.auth->invalidateAccessToken();
    // The old session's refresh hangs; the user signs out and in again meanwhile.
    HttpReply held;
    held.holdTag = QStringLiteral("old");
    rig.service->scriptTokenReplies({ held });
    Call calls;
    rig.auth->withAccessToken(calls.callback(0));
    QTRY_COMPARE(rig.server.heldCount(QStringLiteral("old")), 1);
    rig.auth->signOut();
    rig.service->clearScript();
    rig.service->setAccount({ QStringLiteral("new-sub"), QStringLiteral("New Player"), QString() });
    QVERIFY(rig.signInThroughBrowser());
    const QString newRefresh = rig.storedSecret(QStringLiteral("refresh-token"));

    // A caller of the new session is served by a refresh of its own, not held by the old one.
    rig.auth->invalidateAccessToken();
    rig.auth->withAccessToken(calls.callback(1));
    QTRY_COMPARE(calls.tokens.size(), 1);
    QVERIFY(calls.tokens.at(0).startsWith(QStringLiteral("1:")));
    QVERIFY(calls.tokens.at(0).size() > 2);

    // The old answer finally comes (with tokens of the old account) and changes nothing.
    rig.server.release(QStringLiteral("old"));
    QTRY_COMPARE(calls.tokens.size(), 2);
    QCOMPARE(calls.tokens.at(1), QStringLiteral("0:"));
    QCOMPARE(rig.auth->displayName(), QStringLiteral("New Player"));
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), newRefresh);
    QCOMPARE(rig.storedSecret(QStringLiteral("account-id")), QStringLiteral("new-sub"));
}

void TestAuth::cancelDuringRefreshFlushesWaiting()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.auth->invalidateAccessToken();
    rig.service->setTokenStall(true);
    Call calls;
    rig.auth->withAccessToken(calls.callback(0));
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);
    rig.auth->cancelSignIn();
    rig.service->setTokenStall(false);
    QTRY_COMPARE(calls.tokens, QStringList { "0:" });
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
}

void TestAuth::signOutClearsEverything()
{
    SignInRig rig;
    QVERIFY(rig.signInThroughBrowser());
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    rig.auth->signOut();
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(rig.auth->displayName(), QString());
    QCOMPARE(changed.size(), 1);
    QCOMPARE(rig.vault.size(), std::size_t(0));
    QString token = QStringLiteral("unset");
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QCOMPARE(token, QString());
    rig.auth->signOut();
    QCOMPARE(changed.size(), 1);
}

void TestAuth::destroyDropsWaitingCallbacks()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.auth->invalidateAccessToken();
    rig.service->setTokenStall(true);
    bool called = false;
    rig.auth->withAccessToken([&](const QString &) { called = true; });
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);
    rig.auth.reset();
    rig.service->setTokenStall(false);
    QVERIFY(!QTest::qWaitFor([&] { return called; }, 300));
}

QTEST_GUILESS_MAIN(TestAuth)
#include "tst_auth.moc"
