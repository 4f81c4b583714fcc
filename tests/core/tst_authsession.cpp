// The token session: expiry, claims, refresh and its failures, restore at start, sign-out.
#include "core/auth.h"
#include "core/credentialstore.h"
#include "tests/support/signinrig.h"

#include <QFutureWatcher>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using ql::Auth;
using ql::dev::HttpReply;
using ql::dev::SignInService;
using ql::test::closedThrice;
using ql::test::SignInRig;
using ql::test::tokenFormValue;
using ql::test::tokenJson;

namespace {

// Notes each answer as "index:token", so one list shows who was answered, in what order and with
// what. A caller that got no token leaves "0:", which is 2 characters long; tests that look for
// more than 2 characters are asking for a token that is not empty. The callbacks point to this
// object, so it must outlive them.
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

// Each test has a rig of its own, with its own server, vault and Auth. The usual path is to
// restore a session, drop the access token with invalidateAccessToken, decide how the token
// endpoint will answer, and then ask with withAccessToken, which starts the refresh. Answers come
// through the event loop, so a plain check right after a call looks at the state before the answer
// and a QTRY check at the state after it.
class TestAuthSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void expiresIn_data();
    void expiresIn();
    void claims_data();
    void claims();
    void refreshWithoutRefreshTokenKeepsStoredOne();
    void rotatedRefreshTokenIsStored();
    void restoreSession();
    void restoreWithoutStoredToken_data();
    void restoreWithoutStoredToken();
    void restoreInBackground_data();
    void restoreInBackground();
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

// The expected values follow one rule: the lifetime less 60 s, but no less than 30 s. So 3600
// gives 3540 and 91 gives 31, while 90, 0 and -500 all give 30. Without a number the result is
// 240, as for a lifetime of 300. The text "3600" counts as no number; it is not converted.
void TestAuthSession::expiresIn_data()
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

void TestAuthSession::expiresIn()
{
    QFETCH(QJsonValue, expiresIn);
    QFETCH(int, seconds);
    SignInRig rig;
    QJsonObject answer { { QStringLiteral("access_token"), QStringLiteral("at-1") } };
    if (!expiresIn.isUndefined())
        answer.insert(QStringLiteral("expires_in"), expiresIn);
    // The expiry is worked out at some moment between these two clock readings. It must therefore
    // lie between before and after, each moved on by the expected seconds, however slow the
    // machine is.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    rig.restoreWithScriptedRefresh(HttpReply::json(tokenJson(answer)));
    // The expiry is null until a token has been accepted, so waiting for it means waiting until
    // the refresh answer has been handled. Other tests here wait in the same way.
    QTRY_VERIFY(!rig.auth->accessTokenExpiry().isNull());
    const QDateTime after = QDateTime::currentDateTimeUtc();
    const QDateTime expiry = rig.auth->accessTokenExpiry();
    QVERIFY(expiry >= before.addSecs(seconds));
    QVERIFY(expiry <= after.addSecs(seconds));
}

// The display name is the name claim, then the email, then the subject, taking the first that is
// not empty. The account id is the subject. The claims come from the ID token, or from the access
// token if the ID token cannot be read.
void TestAuthSession::claims_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QString>("accountId");

    // Wraps the claims in the form of a JWT without signing it; the rows differ only in their
    // claims.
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
    // An empty name must count as none, or the user would be shown with a blank name.
    QTest::addRow("email, empty name")
        << QJsonObject { { at, QStringLiteral("x") },
                         { id,
                           jwt({ { QStringLiteral("sub"), QStringLiteral("u-7") },
                                 { QStringLiteral("name"), QString() },
                                 { QStringLiteral("email"),
                                   QStringLiteral("ada@example.test") } }) } }
        << "ada@example.test"
        << "u-7";
    // The ID token is present but is no JWT. Its presence alone must not stop the search, so both
    // values come from the access token.
    QTest::addRow("id_token not a JWT, access token is")
        << QJsonObject { { at,
                           jwt({ { QStringLiteral("sub"), QStringLiteral("u-9") },
                                 { QStringLiteral("name"), QStringLiteral("From Access") } }) },
                         { id, QStringLiteral("opaque") } }
        << "From Access"
        << "u-9";
    // Without claims the name stays empty, and the account id stored earlier is kept, not
    // overwritten with nothing.
    QTest::addRow("no claims anywhere") << QJsonObject { { at, QStringLiteral("opaque") } } << ""
                                        << "stored-id";
}

void TestAuthSession::claims()
{
    QFETCH(QJsonObject, answer);
    QFETCH(QString, displayName);
    QFETCH(QString, accountId);

    SignInRig rig;
    // Stored beforehand, so each row shows whether the answer replaces the id or leaves it.
    rig.storeSecret(QStringLiteral("account-id"), QStringLiteral("stored-id"));
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    rig.restoreWithScriptedRefresh(HttpReply::json(tokenJson(answer)));
    QTRY_VERIFY(!rig.auth->accessTokenExpiry().isNull());
    QCOMPARE(rig.auth->displayName(), displayName);
    QCOMPARE(rig.storedSecret(QStringLiteral("account-id")), accountId);
    // SignedIn, plus one for the display name when there is one.
    QCOMPARE(changed.size(), displayName.isEmpty() ? 1 : 2);
}

// A server may leave the refresh token out of its answer, which means that the old one stays
// valid. Storing an empty value in its place would end the session at the next start.
void TestAuthSession::refreshWithoutRefreshTokenKeepsStoredOne()
{
    SignInRig rig;
    rig.storeSecret(QStringLiteral("refresh-token"), QStringLiteral("rt+old/=="));
    // Sets the count back after the test's own preparation, so that only writes made by the
    // restore are counted below.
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
    // The form value is compared after decoding. The token has "+", "/" and "=" in it, which have
    // to survive the encoding on the way.
    QCOMPARE(tokenFormValue(*rig.server.lastRequest(QStringLiteral("/connect/token")),
                            QStringLiteral("refresh_token")),
             QStringLiteral("rt+old/=="));
}

// With rotation on, the service accepts only the newest refresh token. If the old one stayed in
// the vault, the next refresh would be refused and the user signed out.
void TestAuthSession::rotatedRefreshTokenIsStored()
{
    SignInRig rig;
    rig.service->setRotateRefreshTokens(true);
    QVERIFY(rig.restoreIssuedSession());
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), rig.service->lastRefreshToken());
    QCOMPARE(rig.service->validRefreshTokens(), QStringList { rig.service->lastRefreshToken() });
}

void TestAuthSession::restoreSession()
{
    SignInRig rig;
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QVERIFY(rig.restoreIssuedSession());
    QCOMPARE(rig.auth->state(), int(ql::SignedIn));
    QCOMPARE(rig.auth->displayName(), QStringLiteral("Test Player"));
    // One signal for the state and one for the display name, which is known only after the refresh
    // has answered.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(rig.tokenRequests(), 1);
    QCOMPARE(tokenFormValue(*rig.server.lastRequest(QStringLiteral("/connect/token")),
                            QStringLiteral("grant_type")),
             QStringLiteral("refresh_token"));
}

// Null and empty differ here: null skips the storing step, while the empty literal is stored as an
// empty token. The last row has a token that cannot be read. All three must look the same to the
// user.
void TestAuthSession::restoreWithoutStoredToken_data()
{
    QTest::addColumn<QString>("stored"); // null: nothing stored
    QTest::addColumn<bool>("unreadable");
    QTest::addRow("nothing stored") << QString() << false;
    QTest::addRow("empty token") << QStringLiteral("") << false;
    QTest::addRow("vault unreadable") << QStringLiteral("rt-1") << true;
}

void TestAuthSession::restoreWithoutStoredToken()
{
    QFETCH(QString, stored);
    QFETCH(bool, unreadable);
    SignInRig rig;
    if (!stored.isNull())
        rig.storeSecret(QStringLiteral("refresh-token"), stored);
    rig.vault.failAllReads(unreadable);
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    // No QTRY follows, because without a token nothing is sent and the outcome is settled when the
    // call returns. The state was SignedOut already, so no signal is due either.
    rig.auth->restoreSession();
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QVERIFY(changed.isEmpty());
    QCOMPARE(rig.tokenRequests(), 0);
}

// The word "issued" is a marker for which the test stores a real token from the service; other
// texts are stored as they are. In the last three rows the user acts first, and that action must
// win over the session found in the vault.
void TestAuthSession::restoreInBackground_data()
{
    // What is stored, and what the user does before the read's answer is handled.
    QTest::addColumn<QString>("stored"); // null: nothing stored
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("state");
    QTest::addRow("a stored session comes back") << "issued"
                                                 << "" << int(ql::SignedIn);
    QTest::addRow("nothing stored") << QString() << "" << int(ql::SignedOut);
    QTest::addRow("an empty token") << ""
                                    << "" << int(ql::SignedOut);
    QTest::addRow("a sign-out first") << "issued"
                                      << "signOut" << int(ql::SignedOut);
    QTest::addRow("a sign-in first") << "issued"
                                     << "signIn" << int(ql::SigningIn);
    QTest::addRow("a cancelled sign-in first") << "issued"
                                               << "cancelSignIn" << int(ql::SignedOut);
}

void TestAuthSession::restoreInBackground()
{
    QFETCH(QString, stored);
    QFETCH(QString, before);
    QFETCH(int, state);
    SignInRig rig;
    // The token has to come from the service itself, or the refresh that follows would be refused
    // and the first row could not end signed in.
    if (stored == u"issued")
        rig.storeSecret(
            QStringLiteral("refresh-token"),
            rig.service->issueTokens().value(QStringLiteral("refresh_token")).toString());
    else if (!stored.isNull())
        rig.storeSecret(QStringLiteral("refresh-token"), stored);
    const int tokenRequests = rig.tokenRequests();
    rig.auth->restoreSessionInBackground();
    // The read is on its way; the state changes only once its answer is handled here.
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    // These calls run before the event loop has had a turn, so they come before the handling of
    // the read's answer even if the read itself has already finished.
    if (before == u"signOut")
        rig.auth->signOut();
    else if (before == u"signIn")
        rig.auth->signIn();
    else if (before == u"cancelSignIn") {
        rig.auth->signIn();
        rig.auth->cancelSignIn();
    }
    QTRY_VERIFY(!rig.auth->isRestoring());
    // Only the untouched stored session may lead to a refresh, and to exactly one. In the other
    // rows the token count must not move, which shows that the late answer was thrown away and not
    // merely hidden by the state.
    if (state == int(ql::SignedIn)) {
        QTRY_COMPARE(rig.auth->displayName(), QStringLiteral("Test Player"));
        QCOMPARE(rig.tokenRequests(), tokenRequests + 1);
    } else {
        // The answer is handled on this thread after the read: let it pass, then look.
        QTRY_VERIFY(rig.auth->findChildren<QFutureWatcherBase *>().isEmpty());
        QCOMPARE(rig.tokenRequests(), tokenRequests);
    }
    // For the row with a sign-in the state must still be SigningIn: the restore may neither
    // complete that sign-in nor end it.
    QCOMPARE(rig.auth->state(), state);
}

void TestAuthSession::withAccessTokenSignedOut()
{
    SignInRig rig;
    bool called = false;
    // A start value that no answer can have, so an empty token is known to have been delivered and
    // not just left over.
    QString token = QStringLiteral("unset");
    rig.auth->withAccessToken([&](const QString &t) {
        called = true;
        token = t;
    });
    QVERIFY(called); // before withAccessToken returned
    QCOMPARE(token, QString());
    QCOMPARE(rig.server.requestCount(), 0);
}

// With a valid token the callback runs inside withAccessToken. The check therefore follows
// directly, and the token count shows that nothing was sent.
void TestAuthSession::validTokenServedAtOnce()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    const int before = rig.tokenRequests();
    QString token;
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QCOMPARE(token, rig.service->lastAccessToken());
    QCOMPARE(rig.tokenRequests(), before);
}

// The first caller starts the refresh and the others join it. All three get the same token, in the
// order in which they asked, for a single request.
void TestAuthSession::oneRefreshForManyCallers()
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
    // Nobody is answered yet: the dropped token must not be handed out while the new one is on its
    // way.
    QVERIFY(calls.tokens.isEmpty());
    QTRY_COMPARE(calls.tokens.size(), 3);
    QCOMPARE(calls.tokens, (QStringList { "0:at-new", "1:at-new", "2:at-new" }));
    QCOMPARE(rig.tokenRequests(), before + 1);
}

// A callback that asks again while the waiting callers are being answered must not be lost, nor be
// given the token it has just dropped.
void TestAuthSession::callbackMayAskAgain()
{
    SignInRig rig;
    rig.restoreWithScriptedRefresh(HttpReply::json(R"({"access_token":"at-1"})"));
    // Replaces the script before the restore's request is answered. The first reply serves that
    // refresh, which the outer call joins; the second serves the nested call. That makes the 2
    // token requests counted at the end.
    rig.service->scriptTokenReplies({ HttpReply::json(R"({"access_token":"at-1"})"),
                                      HttpReply::json(R"({"access_token":"at-2"})") });
    QStringList got;
    rig.auth->withAccessToken([&](const QString &t) {
        got.append(t);
        // Without this the nested call would get at-1 again at once, and no second refresh would
        // be tested.
        rig.auth->invalidateAccessToken();
        rig.auth->withAccessToken([&](const QString &again) { got.append(again); });
    });
    QTRY_COMPARE(got.size(), 2);
    QCOMPARE(got, (QStringList { "at-1", "at-2" }));
    QCOMPARE(rig.tokenRequests(), 2);
}

void TestAuthSession::invalidateAccessTokenRefreshes()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    const QString first = rig.service->lastAccessToken();
    rig.auth->invalidateAccessToken();
    QString token;
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    // Still empty, so the caller was made to wait and did not get the old token.
    QVERIFY(token.isEmpty());
    QTRY_VERIFY(!token.isEmpty());
    QVERIFY(token != first);
    QCOMPARE(token, rig.service->lastAccessToken());
}

// These two statuses mean that the refresh token itself is refused, which ends the session. Other
// failures are treated as passing trouble; see refreshOtherFailure.
void TestAuthSession::refreshRefused_data()
{
    QTest::addColumn<int>("status");
    QTest::addRow("400") << 400;
    QTest::addRow("401") << 401;
}

// A refused refresh signs the user out: the vault is emptied, the name cleared, both waiting
// callers get an empty token, and the message appears once and not once per caller.
void TestAuthSession::refreshRefused()
{
    QFETCH(int, status);
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    // Makes sure there is something to clear, so that the size of 0 further down means it was
    // removed.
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
    // State and display name change together here and share one signal, unlike at a restore, where
    // they come one after the other.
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

// The old session is refused while the user is already signing in anew. Its secrets must go, but
// the sign-in must not be disturbed, so there is no message and no change of state.
void TestAuthSession::refreshRefusedDuringSignIn()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    const QUrl url = rig.startSignIn();
    QCOMPARE(rig.auth->state(), int(ql::SigningIn));
    rig.auth->invalidateAccessToken();
    rig.service->scriptTokenReplies({ HttpReply::json(R"({"error":"invalid_grant"})", 401) });
    // Watched only from here on, so the change to SigningIn is not counted.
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
    // The sign-in address from before the refusal must still be good; a refusal that reset the
    // pending sign-in would make this visit fail.
    QCOMPARE(rig.visit(rig.authorize(url)).status(), 200);
    QTRY_COMPARE(rig.auth->state(), int(ql::SignedIn));
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), rig.service->lastRefreshToken());
    // The same account signed in again: its id is stored again too, so the next start has it.
    QCOMPARE(rig.storedSecret(QStringLiteral("account-id")), QStringLiteral("a1b2c3"));
}

// None of these answers says that the refresh token is bad, so none may end the session. The row
// with a new refresh token but no access token is a failed answer as a whole: its refresh token
// must not be stored either.
void TestAuthSession::refreshOtherFailure_data()
{
    QTest::addColumn<HttpReply>("answer");
    QTest::addRow("500") << HttpReply::withStatus(500, "oops");
    QTest::addRow("503") << HttpReply::withStatus(503);
    QTest::addRow("403") << HttpReply::json(R"({"error":"forbidden"})", 403);
    QTest::addRow("200 without token") << HttpReply::json(R"({"refresh_token":"rt-new"})");
    QTest::addRow("200 not json") << HttpReply::withStatus(200, "<html>");
    QTest::addRow("no answer") << closedThrice();
}

void TestAuthSession::refreshOtherFailure()
{
    QFETCH(HttpReply, answer);
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    // Taken before the failure, to show afterwards that secret and name are exactly what they
    // were.
    const QString stored = rig.storedSecret(QStringLiteral("refresh-token"));
    const QString name = rig.auth->displayName();
    rig.auth->invalidateAccessToken();
    rig.service->scriptTokenReplies({ answer });
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    Call calls;
    rig.auth->withAccessToken(calls.callback(0));
    rig.auth->withAccessToken(calls.callback(1));
    // The waiting callers are told of the failure with an empty token. They are not kept until
    // some later refresh succeeds.
    QTRY_COMPARE(calls.tokens, (QStringList { "0:", "1:" }));
    QCOMPARE(rig.auth->state(), int(ql::SignedIn));
    QCOMPARE(rig.auth->displayName(), name);
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), stored);
    QVERIFY(changed.isEmpty());
    QVERIFY(failed.isEmpty());

    // The next caller tries again, and the kept refresh token still works.
    rig.service->clearScript();
    // The failed refresh must leave no mark that blocks the next one. This call starts a new
    // request, and the service now answers it normally.
    rig.auth->withAccessToken(calls.callback(2));
    QTRY_COMPARE(calls.tokens.size(), 3);
    QCOMPARE(calls.tokens.last(), QStringLiteral("2:") + rig.service->lastAccessToken());
}

void TestAuthSession::refreshTimesOut()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    QCOMPARE(rig.auth->tokenRequestTimeout(), 30000);
    rig.auth->setTokenRequestTimeout(200);
    rig.auth->invalidateAccessToken();
    // The service takes the request but does not answer, so only the 200 ms time-out can end it.
    rig.service->setTokenStall(true);
    Call calls;
    rig.auth->withAccessToken(calls.callback(0));
    QTRY_COMPARE(calls.tokens, QStringList { "0:" });
    QCOMPARE(rig.auth->state(), int(ql::SignedIn));
    // A time-out says nothing about the refresh token, so it stays stored and the state stays
    // SignedIn.
    QVERIFY(!rig.storedSecret(QStringLiteral("refresh-token")).isEmpty());

    // Not stuck: the next caller sends a new refresh.
    rig.service->setTokenStall(false);
    // The short time-out was meant for the stalled request only; a real answer on a busy machine
    // may need longer.
    rig.auth->setTokenRequestTimeout(5000);
    rig.auth->withAccessToken(calls.callback(1));
    QTRY_COMPARE(calls.tokens.size(), 2);
    QVERIFY(calls.tokens.at(1).size() > 2);
}

// In a form body a bare "+" is read as a space, so a token sent that way would arrive changed and
// be refused. It has to be sent as %2B.
void TestAuthSession::refreshTokenWithPlusSurvives()
{
    SignInRig rig;
    rig.service->setAwkwardTokens(true);
    QVERIFY(rig.signInThroughBrowser());
    const QString refreshToken = rig.service->lastRefreshToken();
    // Makes sure that the token really has the character in question, or the checks below would
    // show nothing.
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

// The user signs out while a refresh is on its way. The answer that comes later must not bring the
// session back, in memory or in the vault.
void TestAuthSession::signOutDuringRefresh()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.auth->invalidateAccessToken();
    // With rotation the late answer carries a new refresh token. That is what would be written to
    // the vault if the answer were still accepted.
    rig.service->setRotateRefreshTokens(true);
    rig.service->setTokenStall(true);
    Call calls;
    rig.auth->withAccessToken(calls.callback(0));
    // The refresh must have reached the server before the sign-out, otherwise there would be no
    // late answer to test.
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);
    rig.auth->signOut();
    QCOMPARE(rig.vault.size(), std::size_t(0));

    // The spies and the fresh write count start after the sign-out, so anything they record comes
    // from the late answer.
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    QSignalSpy failed(rig.auth.get(), &Auth::signInFailed);
    rig.vault.resetCounts();
    rig.service->setTokenStall(false);
    // The caller from before the sign-out still gets its answer, but an empty one: the token that
    // arrived belongs to a session that has ended.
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

// Two refreshes of different sessions overlap here. Each answer may serve only the callers of its
// own session, and only the current session may change the stored secrets.
void TestAuthSession::signOutThenNewSessionDuringOldRefresh()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.auth->invalidateAccessToken();
    // The old session's refresh hangs; the user signs out and in again meanwhile.
    HttpReply held;
    // A tag holds back this one reply, where a stall of the whole token endpoint would also block
    // the new sign-in.
    held.holdTag = QStringLiteral("old");
    rig.service->scriptTokenReplies({ held });
    Call calls;
    rig.auth->withAccessToken(calls.callback(0));
    QTRY_COMPARE(rig.server.heldCount(QStringLiteral("old")), 1);
    rig.auth->signOut();
    rig.service->clearScript();
    // A different account, so that name and id show which session an answer has come from.
    rig.service->setAccount({ QStringLiteral("new-sub"), QStringLiteral("New Player"), QString() });
    QVERIFY(rig.signInThroughBrowser());
    const QString newRefresh = rig.storedSecret(QStringLiteral("refresh-token"));

    // A caller of the new session is served by a refresh of its own, not held by the old one.
    rig.auth->invalidateAccessToken();
    rig.auth->withAccessToken(calls.callback(1));
    QTRY_COMPARE(calls.tokens.size(), 1);
    // Caller 1 is answered first although caller 0 asked earlier. If both shared one refresh, the
    // new session would hang for as long as the old request did.
    QVERIFY(calls.tokens.at(0).startsWith(QStringLiteral("1:")));
    QVERIFY(calls.tokens.at(0).size() > 2);

    // The old answer finally comes (with tokens of the old account) and changes nothing.
    rig.server.release(QStringLiteral("old"));
    QTRY_COMPARE(calls.tokens.size(), 2);
    QCOMPARE(calls.tokens.at(1), QStringLiteral("0:"));
    QCOMPARE(rig.auth->displayName(), QStringLiteral("New Player"));
    // The late answer must not overwrite the new account's refresh token, or the next start would
    // restore the wrong account.
    QCOMPARE(rig.storedSecret(QStringLiteral("refresh-token")), newRefresh);
    QCOMPARE(rig.storedSecret(QStringLiteral("account-id")), QStringLiteral("new-sub"));
}

// cancelSignIn is called here with a refresh under way and no sign-in open. It ends the session as
// well, and the waiting caller must still get its empty answer and not be forgotten.
void TestAuthSession::cancelDuringRefreshFlushesWaiting()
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

// Starts from a full sign-in through the browser, so everything that such a sign-in stores has to
// be gone afterwards, not just the refresh token.
void TestAuthSession::signOutClearsEverything()
{
    SignInRig rig;
    QVERIFY(rig.signInThroughBrowser());
    QSignalSpy changed(rig.auth.get(), &Auth::stateChanged);
    rig.auth->signOut();
    QCOMPARE(rig.auth->state(), int(ql::SignedOut));
    QCOMPARE(rig.auth->displayName(), QString());
    // One signal covers both the state and the name.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(rig.vault.size(), std::size_t(0));
    QString token = QStringLiteral("unset");
    rig.auth->withAccessToken([&](const QString &t) { token = t; });
    QCOMPARE(token, QString());
    // Signing out twice is allowed. The second call changes nothing, so it sends no signal.
    rig.auth->signOut();
    QCOMPARE(changed.size(), 1);
}

// When Auth itself goes away, waiting callbacks are dropped without being called. This differs
// from a sign-out, which answers them with an empty token: at destruction the objects that a
// callback refers to may be gone already.
void TestAuthSession::destroyDropsWaitingCallbacks()
{
    SignInRig rig;
    QVERIFY(rig.restoreIssuedSession());
    rig.auth->invalidateAccessToken();
    rig.service->setTokenStall(true);
    bool called = false;
    rig.auth->withAccessToken([&](const QString &) { called = true; });
    QTRY_COMPARE(rig.service->stalledTokenRequests(), 1);
    // Destroyed while the server still holds the request, so the callback is surely waiting at
    // this point.
    rig.auth.reset();
    rig.service->setTokenStall(false);
    // The released answer gets 300 ms to do harm. The wait has to run out, since no event marks a
    // callback that is not made.
    QVERIFY(!QTest::qWaitFor([&] { return called; }, 300));
}

QTEST_GUILESS_MAIN(TestAuthSession)
#include "tst_authsession.moc"
