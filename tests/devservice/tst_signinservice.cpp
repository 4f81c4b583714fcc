/*
 * Drives a development OAuth sign-in service over real HTTP and checks its authorize, token,
 * confirm and bearer-protected routes from the client's side. A typical test sends an authorize
 * request, reads the code from the Location header of the unfollowed redirect, posts it to the
 * token endpoint and compares the copied answer with the service's own counters and token lists.
 * Server, service and network manager are rebuilt for every test function and data row, so counts
 * start from zero and settings do not leak between rows. Settings on the service have to be made
 * before the request they should affect. Functions ending in _data supply the rows for the test of
 * the same name.
 */
#include "devservice/httpserver.h"
#include "devservice/signinservice.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QUrlQuery>
#include <memory>

using ql::dev::HttpReply;
using ql::dev::HttpRequest;
using ql::dev::HttpServer;
using ql::dev::SignInAccount;
using ql::dev::SignInService;

namespace {

// A copy of what the tests need from a finished reply, so that it stays readable after the
// QNetworkReply has been scheduled for deletion.
struct Answer
{
    // Stays 0 when no HTTP status arrived, on a timeout as well as on a connection closed without
    // an answer; scriptedNoAnswer compares against this.
    int status = 0;
    QByteArray body;
    // Empty when the body is not a JSON object, so looking up a key in an HTML page or plain text
    // gives an empty value instead of failing.
    QJsonObject json;
    // The header as raw, still percent-encoded bytes, which is why the tests parse it with
    // QUrl::fromEncoded. Empty when the reply had no such header.
    QByteArray location;
    QByteArray cacheControl;
};

// The verifier and challenge of RFC 7636, appendix B.
const QString RfcVerifier = QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
const QString RfcChallenge = QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

// Computes the S256 challenge without the service's help, so the two can be compared. SHA-256
// gives 32 bytes, base64 turns them into 44 characters ending in one "=", and dropping that leaves
// 43. The verifier must be ASCII, as toLatin1 would lose other characters.
QString challengeOf(const QString &verifier)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A form body with every value percent-encoded, as a correct client sends it.
QByteArray form(const QList<std::pair<QString, QString>> &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        // The separator goes between fields, never in front of the first one.
        if (!body.isEmpty())
            body += '&';
        // Everything but letters, digits and "-._~" is escaped, so "+" becomes %2B and "/" becomes
        // %2F. An empty value still gives "name=", which is how the refusal rows send a parameter
        // that is present but blank.
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

// Decodes the claims without looking at the signature. A string that is not a three-part token
// gives an empty object, which then fails the claim comparisons in the calling test.
QJsonObject jwtPayload(const QString &jwt)
{
    const QStringList parts = jwt.split(QLatin1Char('.'));
    // split keeps empty parts, so an unsigned token such as "header.payload." still counts as
    // three, the last one being empty.
    if (parts.size() != 3)
        return {};
    return QJsonDocument::fromJson(
               QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding))
        .object();
}

} // namespace

// Qt Test calls init before and cleanup after every private slot that is a test, once per data
// row. The private helpers above the slots are not run as tests.
class TestSignInService : public QObject
{
    Q_OBJECT

private:
    // The service is built on a raw pointer to this server, so the server has to outlive it. The
    // declaration order gives that on destruction too, since members are destroyed from last to
    // first.
    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<SignInService> m_service;
    std::unique_ptr<QNetworkAccessManager> m_nam;
    // No test needs a listener on this port: authorize and confirm stop at the redirect and only
    // read its address.
    const QString m_redirect = QStringLiteral("http://127.0.0.1:45999/auth/callback");
    // 64 characters, inside the 43 to 128 that RFC 7636 allows. The rows of
    // codeExchangeRefusals_data repeat this value as a literal, so a change here must be made
    // there as well.
    const QString m_verifier = QString(64, QLatin1Char('v'));

    // Waits for the reply, copies it and schedules its deletion, so callers must not use the reply
    // afterwards. On a timeout the default Answer comes back with status 0, and the reply stays
    // with its parent, the network manager, which cleanup destroys.
    Answer finish(QNetworkReply *reply)
    {
        Answer answer;
        // A finished reply does not emit the signal again: without this check a caller that had
        // already waited, as authenticatedRoute does, would sit through the full ten seconds and
        // get an empty answer.
        if (!reply->isFinished()) {
            QSignalSpy spy(reply, &QNetworkReply::finished);
            if (!spy.wait(10000))
                return answer;
        }
        // The attribute is an invalid QVariant when no HTTP response was received, and toInt turns
        // that into 0.
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.json = QJsonDocument::fromJson(answer.body).object();
        answer.location = reply->rawHeader("Location");
        answer.cacheControl = reply->rawHeader("Cache-Control");
        // Deletion is deferred to the event loop, because the reply may still be on the call stack
        // of the signal that ended the wait.
        reply->deleteLater();
        return answer;
    }

    // A complete, valid authorize request that tests alter one field at a time. Some do so by
    // position: 0 is client_id, 2 is redirect_uri and 5 is code_challenge_method, so the order
    // must stay as it is or those tests change the wrong field.
    QList<std::pair<QString, QString>> authorizeParameters(const QString &state
                                                           = QStringLiteral("st4te"))
    {
        return { { QStringLiteral("client_id"), QStringLiteral("quorlaunch") },
                 { QStringLiteral("response_type"), QStringLiteral("code") },
                 { QStringLiteral("redirect_uri"), m_redirect },
                 { QStringLiteral("scope"), QStringLiteral("openid email profile offline_access") },
                 { QStringLiteral("code_challenge"), challengeOf(m_verifier) },
                 { QStringLiteral("code_challenge_method"), QStringLiteral("S256") },
                 { QStringLiteral("state"), state } };
    }

    // Sends the parameters as a GET and returns the direct answer of the endpoint, be it a
    // redirect, a page or a refusal.
    Answer authorize(const QList<std::pair<QString, QString>> &parameters)
    {
        QUrlQuery query;
        // QUrlQuery expects its items already percent-encoded. Encoding them first keeps the ":"
        // and "/" of the redirect address, and a "?" or "=" inside it, from being read as part of
        // the outer query.
        for (const auto &[name, value] : parameters)
            query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(name)),
                               QString::fromLatin1(QUrl::toPercentEncoding(value)));
        QUrl url = m_server->url(QStringLiteral("/connect/authorize"));
        url.setQuery(query);
        QNetworkRequest request(url);
        // Makes the 302 itself the final reply, so that its Location header can be read instead of
        // being followed to an address where nothing needs to answer.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        return finish(m_nam->get(request));
    }

    // The code of a successful authorize with the default parameters.
    QString newCode()
    {
        // Gives an empty string when the service denies the request or shows a sign-in page, since
        // the Location then has no code or is missing altogether.
        const Answer answer = authorize(authorizeParameters());
        return QUrlQuery(QUrl::fromEncoded(answer.location).query())
            .queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    }

    // Sends the body exactly as given, with no encoding of its own. Correct requests therefore go
    // through form first, while the malformed ones are written out as raw bytes.
    Answer token(const QByteArray &body,
                 const QByteArray &contentType = "application/x-www-form-urlencoded")
    {
        QNetworkRequest request(m_server->url(QStringLiteral("/connect/token")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QString::fromLatin1(contentType));
        return finish(m_nam->post(request, body));
    }

    // The matching half of authorizeParameters: the verifier belongs to the challenge sent there
    // and the redirect address is the same. It returns fields, not bytes, so that a test can
    // change one before encoding. Position 3 is redirect_uri, which
    // redirectReachesTheClientListener relies on.
    QList<std::pair<QString, QString>> codeForm(const QString &code)
    {
        return { { QStringLiteral("grant_type"), QStringLiteral("authorization_code") },
                 { QStringLiteral("client_id"), QStringLiteral("quorlaunch") },
                 { QStringLiteral("code"), code },
                 { QStringLiteral("redirect_uri"), m_redirect },
                 { QStringLiteral("code_verifier"), m_verifier } };
    }

    // Already encoded, unlike the result of codeForm, so it goes straight to token.
    QByteArray refreshForm(const QString &refreshToken)
    {
        return form({ { QStringLiteral("grant_type"), QStringLiteral("refresh_token") },
                      { QStringLiteral("client_id"), QStringLiteral("quorlaunch") },
                      { QStringLiteral("refresh_token"), refreshToken } });
    }

    // Signs in through both endpoints; returns the token answer.
    QJsonObject signIn()
    {
        const Answer answer = token(form(codeForm(newCode())));
        // An empty object stands for a failed sign-in. Callers notice it through the missing
        // fields, for example an empty refresh token.
        return answer.status == 200 ? answer.json : QJsonObject();
    }

    // The ticket of a sign-in page, as a browser would post it back; empty when there is none.
    static QString ticketOf(const QByteArray &page)
    {
        // The character set is that of unpadded base64url, so a match needs no HTML unescaping
        // before it is posted back.
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("name=\"ticket\" value=\"([A-Za-z0-9_-]+)\""))
                  .match(QString::fromUtf8(page));
        return match.hasMatch() ? match.captured(1) : QString();
    }

    // Posts the button press of the sign-in page. The tests use the choices "allow" and "deny".
    Answer confirm(const QString &ticket, const QString &choice)
    {
        QNetworkRequest request(m_server->url(QStringLiteral("/connect/authorize/confirm")));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("application/x-www-form-urlencoded"));
        // As in authorize, the redirect is to be inspected and not followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        return finish(m_nam->post(
            request,
            form({ { QStringLiteral("ticket"), ticket }, { QStringLiteral("choice"), choice } })));
    }

private slots:
    // Points the standard directories at test locations for the whole run, so files looked up
    // through QStandardPaths do not land in the user's real ones.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        m_server = std::make_unique<HttpServer>();
        // A failed check in init makes Qt Test skip the test function, so no test runs with the
        // service or the manager still null.
        QVERIFY(m_server->listen());
        m_service = std::make_unique<SignInService>(m_server.get());
        m_nam = std::make_unique<QNetworkAccessManager>();
    }

    void cleanup()
    {
        // Reverse order of creation: the client goes first, then the service, while the server it
        // was built on still exists. Resetting a pointer that is already null, as after
        // serviceGoneTakesItsRoutes, does nothing.
        m_nam.reset();
        m_service.reset();
        m_server.reset();
    }

    void codeChallenge()
    {
        // Both implementations are held against the same fixed pair. The authorize parameters are
        // built with challengeOf, so if it were wrong every exchange would fail; the second check
        // tells that case apart from an error in the service.
        QCOMPARE(SignInService::codeChallengeFor(RfcVerifier), RfcChallenge);
        QCOMPARE(challengeOf(RfcVerifier), RfcChallenge);
    }

    void authorizeRedirectsWithCodeAndState()
    {
        // A spy records only what is emitted after its creation, so it has to exist before the
        // request.
        QSignalSpy issued(m_service.get(), &SignInService::codeIssued);
        const Answer answer = authorize(authorizeParameters(QStringLiteral("s-1_x")));
        QCOMPARE(answer.status, 302);
        const QUrl location = QUrl::fromEncoded(answer.location);
        // With the query removed, what remains must be the redirect address exactly as the client
        // sent it.
        QCOMPARE(location.adjusted(QUrl::RemoveQuery), QUrl(m_redirect));
        const QUrlQuery query(location.query());
        QCOMPARE(query.queryItemValue(QStringLiteral("state")), QStringLiteral("s-1_x"));
        const QString code = query.queryItemValue(QStringLiteral("code"));
        QCOMPARE(code.size(), 43);
        QVERIFY(!query.hasQueryItem(QStringLiteral("error")));
        // Both counts have to be read before the newCode call below, which issues a second code.
        QCOMPARE(issued.size(), 1);
        QCOMPARE(m_service->codesIssued(), 1);
        // Each sign-in gets its own code.
        QVERIFY(newCode() != code);
    }

    void authorizeKeepsTheRedirectQuery()
    {
        QList<std::pair<QString, QString>> parameters = authorizeParameters();
        // The address becomes ".../auth/callback?from=launcher". The service has to add its own
        // parameters to that query; replacing it would lose "from", and a second "?" would hide
        // the code.
        parameters[2].second = m_redirect + QStringLiteral("?from=launcher");
        const Answer answer = authorize(parameters);
        QCOMPARE(answer.status, 302);
        const QUrlQuery query(QUrl::fromEncoded(answer.location).query());
        QCOMPARE(query.queryItemValue(QStringLiteral("from")), QStringLiteral("launcher"));
        QVERIFY(query.hasQueryItem(QStringLiteral("code")));
    }

    void authorizeRefusals_data()
    {
        // Each row replaces one parameter of an otherwise valid request. With status 400 the error
        // column is left blank, because the test returns before it would read it.
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");

        // No redirect at all: the address or the client cannot be trusted with an answer.
        QTest::addRow("unknown client") << "client_id"
                                        << "other" << 400 << "";
        QTest::addRow("no client") << "client_id"
                                   << "" << 400 << "";
        QTest::addRow("remote redirect") << "redirect_uri"
                                         << "http://example.test:80/cb" << 400 << "";
        // The address is a loopback one, so the scheme alone is the reason for the refusal.
        QTest::addRow("https loopback redirect") << "redirect_uri"
                                                 << "https://127.0.0.1:4000/cb" << 400 << "";
        // The port has to be written out; a loopback address that leaves it to the default is
        // refused.
        QTest::addRow("redirect without port") << "redirect_uri"
                                               << "http://127.0.0.1/cb" << 400 << "";
        QTest::addRow("redirect with user info") << "redirect_uri"
                                                 << "http://a@127.0.0.1:1/cb" << 400 << "";
        QTest::addRow("redirect with fragment") << "redirect_uri"
                                                << "http://127.0.0.1:1/cb#x" << 400 << "";
        QTest::addRow("look-alike host") << "redirect_uri"
                                         << "http://127.0.0.1.example.test:1/cb" << 400 << "";
        QTest::addRow("no redirect") << "redirect_uri"
                                     << "" << 400 << "";
        // An OAuth error sent back to the client.
        QTest::addRow("implicit flow") << "response_type"
                                       << "token" << 302 << "unsupported_response_type";
        QTest::addRow("plain challenge method") << "code_challenge_method"
                                                << "plain" << 302 << "invalid_request";
        QTest::addRow("no challenge method") << "code_challenge_method"
                                             << "" << 302 << "invalid_request";
        QTest::addRow("no challenge") << "code_challenge"
                                      << "" << 302 << "invalid_request";
        // Only three characters, all of them permitted, so this row exercises the length check.
        QTest::addRow("short challenge") << "code_challenge"
                                         << "abc" << 302 << "invalid_request";
        // 42 letters and a "=" make 43 characters. The length is right, so the refusal has to come
        // from the character itself.
        QTest::addRow("challenge with padding")
            << "code_challenge" << QString(42, QLatin1Char('a')) + QLatin1Char('=') << 302
            << "invalid_request";
    }

    void authorizeRefusals()
    {
        QFETCH(QString, parameter);
        QFETCH(QString, value);
        QFETCH(int, status);
        QFETCH(QString, error);
        QList<std::pair<QString, QString>> parameters = authorizeParameters();
        // The other parameters stay valid, so the expected status can be put down to the one that
        // was replaced.
        for (auto &p : parameters) {
            if (p.first == parameter)
                p.second = value;
        }
        const Answer answer = authorize(parameters);
        QCOMPARE(answer.status, status);
        // Holds for both kinds of refusal: neither a 400 nor an error redirect may have used a
        // code number.
        QCOMPARE(m_service->codesIssued(), 0);
        if (status == 400) {
            QVERIFY(answer.location.isEmpty());
            return;
        }
        const QUrlQuery query(QUrl::fromEncoded(answer.location).query());
        QCOMPARE(query.queryItemValue(QStringLiteral("error")), error);
        // The state has to come back with errors too, or the client could not match the answer to
        // its request.
        QCOMPARE(query.queryItemValue(QStringLiteral("state")), QStringLiteral("st4te"));
        QVERIFY(!query.hasQueryItem(QStringLiteral("code")));
    }

    void deny_data()
    {
        QTest::addColumn<QString>("error");
        // With an empty error the service falls back to access_denied, the value the test puts in
        // its place when comparing.
        QTest::addRow("default error") << QString();
        QTest::addRow("scripted error") << QStringLiteral("temporarily_unavailable");
    }

    void deny()
    {
        QFETCH(QString, error);
        // The denial applies to requests that are valid in themselves, so the answer is a normal
        // redirect to the client that carries an error instead of a code.
        m_service->setDeny(true, error);
        QVERIFY(m_service->denies());
        const Answer answer = authorize(authorizeParameters());
        QCOMPARE(answer.status, 302);
        const QUrl location = QUrl::fromEncoded(answer.location);
        QCOMPARE(location.adjusted(QUrl::RemoveQuery), QUrl(m_redirect));
        const QUrlQuery query(location.query());
        QCOMPARE(query.queryItemValue(QStringLiteral("error")),
                 error.isEmpty() ? QStringLiteral("access_denied") : error);
        QCOMPARE(query.queryItemValue(QStringLiteral("state")), QStringLiteral("st4te"));
        QVERIFY(!query.hasQueryItem(QStringLiteral("code")));
        // Switching the denial off must bring the same service back to issuing codes, with no
        // rebuild.
        m_service->setDeny(false);
        QCOMPARE(newCode().size(), 43);
    }

    // A known path with the wrong method answers 405, which differs from the 404 that
    // serviceGoneTakesItsRoutes gets for a path without a route.
    void wrongMethods()
    {
        QNetworkRequest request(m_server->url(QStringLiteral("/connect/authorize")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
        QCOMPARE(finish(m_nam->post(request, QByteArray("x"))).status, 405);
        QCOMPARE(
            finish(m_nam->get(QNetworkRequest(m_server->url(QStringLiteral("/connect/token")))))
                .status,
            405);
    }

    void codeExchange()
    {
        // Created before the exchange, so the single emission counted at the end is the one caused
        // by this request.
        QSignalSpy issued(m_service.get(), &SignInService::tokensIssued);
        const Answer answer = token(form(codeForm(newCode())));
        QCOMPARE(answer.status, 200);
        // The answer holds credentials and must not be kept by a cache.
        QCOMPARE(answer.cacheControl, QByteArray("no-store"));
        const QJsonObject json = answer.json;
        const QString access = json.value(QStringLiteral("access_token")).toString();
        const QString refresh = json.value(QStringLiteral("refresh_token")).toString();
        QVERIFY(!access.isEmpty());
        QVERIFY(!refresh.isEmpty());
        // Both tokens carry the characters a form encoder must escape.
        QVERIFY(access.contains(QLatin1Char('+')) && access.contains(QLatin1Char('/')));
        QVERIFY(refresh.contains(QLatin1Char('+')));
        QCOMPARE(json.value(QStringLiteral("token_type")).toString(), QStringLiteral("Bearer"));
        // The default lifetime; expiresIn covers the other settings.
        QCOMPARE(json.value(QStringLiteral("expires_in")).toInt(), 3600);
        QCOMPARE(json.value(QStringLiteral("scope")).toString(),
                 QStringLiteral("openid email profile offline_access"));
        // The identity claims have to agree with the account the service is set to, and the
        // audience with the client_id of the request.
        const QJsonObject claims = jwtPayload(json.value(QStringLiteral("id_token")).toString());
        QCOMPARE(claims.value(QStringLiteral("sub")).toString(), m_service->account().sub);
        QCOMPARE(claims.value(QStringLiteral("name")).toString(), m_service->account().name);
        QCOMPARE(claims.value(QStringLiteral("email")).toString(), m_service->account().email);
        QCOMPARE(claims.value(QStringLiteral("aud")).toString(), QStringLiteral("quorlaunch"));
        // A trailing dot means an empty signature part: the token is unsigned.
        QVERIFY(json.value(QStringLiteral("id_token")).toString().endsWith(QLatin1Char('.')));
        QCOMPARE(m_service->accountForAccessToken(access)->sub, m_service->account().sub);
        QCOMPARE(m_service->lastAccessToken(), access);
        QCOMPARE(m_service->lastRefreshToken(), refresh);
        // Compares the whole list, so a stray extra token would fail here as much as a missing
        // one.
        QCOMPARE(m_service->validRefreshTokens(), QStringList { refresh });
        QCOMPARE(m_service->codeGrants(), 1);
        QCOMPARE(issued.size(), 1);
        // The first argument of the signal names the grant; for a refresh it is "refresh_token".
        QCOMPARE(issued.at(0).at(0).toString(), QStringLiteral("authorization_code"));
    }

    void codeExchangeRefusals_data()
    {
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        // Right length and permitted characters, so the refusal can come only from the hash not
        // matching the challenge.
        QTest::addRow("wrong verifier")
            << "code_verifier" << QString(64, QLatin1Char('w')) << 400 << "invalid_grant";
        // 42 characters, one short of the minimum of 43.
        QTest::addRow("verifier too short")
            << "code_verifier" << QString(42, QLatin1Char('v')) << 400 << "invalid_grant";
        // Sends the challenge itself as the verifier. It has a valid length of 43, and a service
        // comparing the two directly would accept it; hashing it first gives a different value.
        QTest::addRow("verifier the challenge")
            << "code_verifier" << challengeOf(QString(64, QLatin1Char('v'))) << 400
            << "invalid_grant";
        // A blank value counts as a missing parameter and gives invalid_request, whereas a value
        // that is present but does not fit the code gives invalid_grant. The redirect and code
        // rows below follow the same split.
        QTest::addRow("no verifier") << "code_verifier"
                                     << "" << 400 << "invalid_request";
        // The port differs from the authorize request by one, 45998 instead of 45999, which is
        // enough to be refused.
        QTest::addRow("other redirect")
            << "redirect_uri"
            << "http://127.0.0.1:45998/auth/callback" << 400 << "invalid_grant";
        QTest::addRow("no redirect") << "redirect_uri"
                                     << "" << 400 << "invalid_request";
        // An unfamiliar client gets 401 with invalid_client, while a blank client_id is merely an
        // incomplete request and gets 400.
        QTest::addRow("other client") << "client_id"
                                      << "someone" << 401 << "invalid_client";
        QTest::addRow("no client") << "client_id"
                                   << "" << 400 << "invalid_request";
        QTest::addRow("unknown code") << "code"
                                      << "made-up" << 400 << "invalid_grant";
        QTest::addRow("no code") << "code"
                                 << "" << 400 << "invalid_request";
        QTest::addRow("other grant") << "grant_type"
                                     << "password" << 400 << "unsupported_grant_type";
        QTest::addRow("no grant") << "grant_type"
                                  << "" << 400 << "invalid_request";
    }

    void codeExchangeRefusals()
    {
        QFETCH(QString, parameter);
        QFETCH(QString, value);
        QFETCH(int, status);
        QFETCH(QString, error);
        QSignalSpy refused(m_service.get(), &SignInService::tokenRequestRefused);
        // Every row starts with a fresh, valid code, so the refusal cannot come from a code used
        // up earlier.
        const QString code = newCode();
        QList<std::pair<QString, QString>> fields = codeForm(code);
        for (auto &f : fields) {
            if (f.first == parameter)
                f.second = value;
        }
        const Answer answer = token(form(fields));
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.json.value(QStringLiteral("error")).toString(), error);
        QVERIFY(!answer.json.contains(QStringLiteral("access_token")));
        QCOMPARE(refused.size(), 1);
        // The signal must report the same error code that the client received.
        QCOMPARE(refused.at(0).at(0).toString(), error);
        // A refused exchange may leave nothing behind: no refresh token in the list and no grant
        // in the count.
        QVERIFY(m_service->validRefreshTokens().isEmpty());
        QCOMPARE(m_service->codeGrants(), 0);
    }

    void codeIsSingleUse()
    {
        const QString code = newCode();
        // A refused exchange uses the code up too: a guessed verifier gets one try.
        QCOMPARE(
            token(form({ { QStringLiteral("grant_type"), QStringLiteral("authorization_code") },
                         { QStringLiteral("client_id"), QStringLiteral("quorlaunch") },
                         { QStringLiteral("code"), code },
                         { QStringLiteral("redirect_uri"), m_redirect },
                         { QStringLiteral("code_verifier"), QString(64, QLatin1Char('x')) } }))
                .status,
            400);
        // Now everything is right, verifier included, and the code is still refused because the
        // first attempt consumed it.
        const Answer retry = token(form(codeForm(code)));
        QCOMPARE(retry.status, 400);
        QCOMPARE(retry.json.value(QStringLiteral("error")).toString(),
                 QStringLiteral("invalid_grant"));
    }

    void replayedCodeRevokesItsTokens()
    {
        const QString code = newCode();
        const Answer first = token(form(codeForm(code)));
        QCOMPARE(first.status, 200);
        const QString refresh = first.json.value(QStringLiteral("refresh_token")).toString();
        // Records that the token was valid before the replay, so that the empty list further down
        // is shown to be the effect of the second exchange.
        QCOMPARE(m_service->validRefreshTokens(), QStringList { refresh });
        // Presenting a code again after a successful exchange is refused, and it also withdraws
        // the refresh token which that first exchange handed out.
        const Answer second = token(form(codeForm(code)));
        QCOMPARE(second.status, 400);
        QCOMPARE(second.json.value(QStringLiteral("error")).toString(),
                 QStringLiteral("invalid_grant"));
        QVERIFY(m_service->validRefreshTokens().isEmpty());
        // Confirms the withdrawal through the endpoint as well, not just in the service's list.
        QCOMPARE(token(refreshForm(refresh)).status, 400);
    }

    void expiredCode()
    {
        // Has to come before newCode. A lifetime of zero makes the code too old by the time it is
        // exchanged, which spares the test a wait.
        m_service->setCodeLifetime(0);
        const Answer answer = token(form(codeForm(newCode())));
        QCOMPARE(answer.status, 400);
        QCOMPARE(answer.json.value(QStringLiteral("error")).toString(),
                 QStringLiteral("invalid_grant"));
    }

    void malformedTokenRequests_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        // The body names a known grant, but the content type is not the form type, so the request
        // is refused as malformed.
        QTest::addRow("json body")
            << QByteArray("{\"grant_type\":\"refresh_token\"}") << QByteArray("application/json");
        // "%ZZ" is not a valid escape. The expected invalid_request shows that it is caught while
        // parsing; if it were passed on as a token the answer would be invalid_grant.
        QTest::addRow("broken escape")
            << QByteArray("grant_type=refresh_token&client_id=quorlaunch&refresh_token=%ZZ")
            << QByteArray("application/x-www-form-urlencoded");
        // Both copies hold the same value and the request is refused all the same: repetition
        // itself is the error, not a conflict.
        QTest::addRow("parameter twice")
            << QByteArray("grant_type=refresh_token&grant_type=refresh_token&client_id=quorlaunch&"
                          "refresh_token=a")
            << QByteArray("application/x-www-form-urlencoded");
        QTest::addRow("empty body")
            << QByteArray() << QByteArray("application/x-www-form-urlencoded");
    }

    void malformedTokenRequests()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        const Answer answer = token(body, contentType);
        QCOMPARE(answer.status, 400);
        QCOMPARE(answer.json.value(QStringLiteral("error")).toString(),
                 QStringLiteral("invalid_request"));
    }

    void contentTypeWithCharset()
    {
        // The parameter after the semicolon must not matter: the media type in front of it decides
        // whether the body is read as a form.
        const Answer answer
            = token(form(codeForm(newCode())), "application/x-www-form-urlencoded; charset=UTF-8");
        QCOMPARE(answer.status, 200);
    }

    void refresh()
    {
        const QJsonObject signedIn = signIn();
        const QString refreshToken = signedIn.value(QStringLiteral("refresh_token")).toString();
        QVERIFY(!refreshToken.isEmpty());
        // Created after signIn, so the emission of the code exchange is not counted and the two
        // refreshes below give exactly 2.
        QSignalSpy issued(m_service.get(), &SignInService::tokensIssued);
        const Answer first = token(refreshForm(refreshToken));
        QCOMPARE(first.status, 200);
        const QString access = first.json.value(QStringLiteral("access_token")).toString();
        QVERIFY(!access.isEmpty());
        // A refresh must make a new access token, not repeat the one from the sign-in.
        QVERIFY(access != signedIn.value(QStringLiteral("access_token")).toString());
        // Without rotation the answer has no refresh token and the old one goes on working.
        QVERIFY(!first.json.contains(QStringLiteral("refresh_token")));
        QCOMPARE(jwtPayload(first.json.value(QStringLiteral("id_token")).toString())
                     .value(QStringLiteral("sub"))
                     .toString(),
                 m_service->account().sub);
        // Uses the same refresh token a second time, which works because rotation is off by
        // default.
        QCOMPARE(token(refreshForm(refreshToken)).status, 200);
        QCOMPARE(m_service->refreshGrants(), 2);
        QCOMPARE(issued.size(), 2);
        QCOMPARE(issued.at(0).at(0).toString(), QStringLiteral("refresh_token"));
        // The second refresh has not ended the access token that the first one returned.
        QVERIFY(m_service->accountForAccessToken(access).has_value());
    }

    void refreshRotation()
    {
        // Switched on before the sign-in. From here on a refresh returns a new refresh token and
        // retires the one that was presented.
        m_service->setRotateRefreshTokens(true);
        const QString old = signIn().value(QStringLiteral("refresh_token")).toString();
        const Answer rotated = token(refreshForm(old));
        QCOMPARE(rotated.status, 200);
        const QString fresh = rotated.json.value(QStringLiteral("refresh_token")).toString();
        QVERIFY(!fresh.isEmpty() && fresh != old);
        QCOMPARE(m_service->validRefreshTokens(), QStringList { fresh });
        // The order of these two checks matters: presenting the retired token first shows that
        // doing so does not take its successor down with it.
        QCOMPARE(token(refreshForm(old)).status, 400);
        QCOMPARE(token(refreshForm(fresh)).status, 200);
    }

    void revokedRefreshTokens_data()
    {
        QTest::addColumn<bool>("all");
        QTest::addRow("all revoked") << true;
        QTest::addRow("one revoked") << false;
    }

    void revokedRefreshTokens()
    {
        QFETCH(bool, all);
        // Two separate sign-ins leave two refresh tokens valid side by side, which lets the test
        // tell a single revocation from a general one.
        const QString first = signIn().value(QStringLiteral("refresh_token")).toString();
        const QString second = signIn().value(QStringLiteral("refresh_token")).toString();
        if (all) {
            // Returns how many tokens were revoked, here the two just issued.
            QCOMPARE(m_service->revokeRefreshTokens(), 2);
        } else {
            // The first call finds the token and returns true; the second returns false because it
            // is already gone.
            QVERIFY(m_service->revokeRefreshToken(first));
            QVERIFY(!m_service->revokeRefreshToken(first));
        }
        const Answer refused = token(refreshForm(first));
        QCOMPARE(refused.status, 400);
        QCOMPARE(refused.json.value(QStringLiteral("error")).toString(),
                 QStringLiteral("invalid_grant"));
        // With one token revoked the other must go on working; with all revoked it must fail too.
        QCOMPARE(token(refreshForm(second)).status, all ? 400 : 200);
    }

    void refreshRefusals_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addRow("unknown token")
            << QByteArray("grant_type=refresh_token&client_id=quorlaunch&refresh_token=abc") << 400
            << "invalid_grant";
        // The parameter is absent altogether here, unlike the blank values in the code exchange
        // rows, and gives the same invalid_request.
        QTest::addRow("no token") << QByteArray("grant_type=refresh_token&client_id=quorlaunch")
                                  << 400 << "invalid_request";
        // The token is unknown as well, yet the answer is 401 and not 400, so the client is
        // checked before the token.
        QTest::addRow("other client")
            << QByteArray("grant_type=refresh_token&client_id=x&refresh_token=abc") << 401
            << "invalid_client";
    }

    void refreshRefusals()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, error);
        // Puts a valid refresh token into the service first, so the refusals are not merely those
        // of a service that has none to compare with. Its result is not needed.
        signIn();
        const Answer answer = token(body);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.json.value(QStringLiteral("error")).toString(), error);
    }

    void unencodedPlusIsCaught()
    {
        const QString refreshToken = signIn().value(QStringLiteral("refresh_token")).toString();
        // A precondition of the test: without a "+" in the token the careless body would be
        // correct, and the refusals below would prove nothing.
        QVERIFY(refreshToken.contains(QLatin1Char('+')));
        // A client that writes "+" as it is sends a space in its place.
        const QByteArray careless = "grant_type=refresh_token&client_id=quorlaunch&refresh_token="
            + refreshToken.toLatin1();
        // Form decoding reads "+" as a space, so a token "a+b" arrives as "a b" and is not found.
        // Hence invalid_grant, not invalid_request: the body itself parses.
        const Answer refused = token(careless);
        QCOMPARE(refused.status, 400);
        QCOMPARE(refused.json.value(QStringLiteral("error")).toString(),
                 QStringLiteral("invalid_grant"));
        // QUrlQuery leaves "+" as it is even when fully encoded: a form built with it alone
        // is caught the same way.
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
        query.addQueryItem(QStringLiteral("client_id"), QStringLiteral("quorlaunch"));
        query.addQueryItem(QStringLiteral("refresh_token"), refreshToken);
        QCOMPARE(token(query.toString(QUrl::FullyEncoded).toLatin1()).status, 400);
        // The same token, properly escaped, is accepted, so the two failed attempts neither used
        // it up nor revoked it.
        QCOMPARE(token(refreshForm(refreshToken)).status, 200);
    }

    void plainTokensOnRequest()
    {
        // Has to precede signIn, which makes the tokens. With the setting off they lose the
        // characters that codeExchange looks for.
        m_service->setAwkwardTokens(false);
        const QJsonObject json = signIn();
        for (const QString &key :
             { QStringLiteral("access_token"), QStringLiteral("refresh_token") }) {
            const QString value = json.value(key).toString();
            QVERIFY(!value.isEmpty());
            // Encoding changes nothing, which means the token consists of letters, digits and
            // "-._~" and would survive even a careless client.
            QCOMPARE(QString::fromLatin1(QUrl::toPercentEncoding(value)), value);
        }
    }

    void expiresIn_data()
    {
        QTest::addColumn<int>("seconds"); // -1: left out
        QTest::addColumn<bool>("valid");
        QTest::addRow("an hour") << 3600 << true;
        QTest::addRow("left out") << -1 << true;
        QTest::addRow("zero") << 0 << false;
        // Uses -30 because -1 is taken as the marker for leaving the field out.
        QTest::addRow("negative") << -30 << false;
    }

    void expiresIn()
    {
        QFETCH(int, seconds);
        QFETCH(bool, valid);
        // -1 becomes an empty optional, and the answer then has no expires_in. Zero and negative
        // values are passed through and reported to the client unchanged.
        m_service->setExpiresIn(seconds == -1 ? std::nullopt : std::optional<int>(seconds));
        const QJsonObject json = signIn();
        QCOMPARE(json.contains(QStringLiteral("expires_in")), seconds != -1);
        if (seconds != -1)
            QCOMPARE(json.value(QStringLiteral("expires_in")).toInt(), seconds);
        // A lifetime of zero or less makes the access token invalid as soon as it is issued, while
        // leaving the field out still gives a usable one.
        QCOMPARE(
            m_service->accountForAccessToken(json.value(QStringLiteral("access_token")).toString())
                .has_value(),
            valid);
    }

    void claims_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addRow("all claims") << QStringLiteral("Ana") << QStringLiteral("ana@example.test");
        QTest::addRow("sub only") << QString() << QString();
        QTest::addRow("email only") << QString() << QStringLiteral("ana@example.test");
    }

    void claims()
    {
        QFETCH(QString, name);
        QFETCH(QString, email);
        // The values are sub, name and email, in that order. An empty name or email stands for an
        // account without that claim.
        m_service->setAccount({ QStringLiteral("sub-9"), name, email });
        // Access tokens become JWTs as well, so the loop below can decode both tokens the same
        // way. Without it jwtPayload could not read the access token.
        m_service->setJwtAccessTokens(true);
        const QJsonObject json = signIn();
        for (const QString &key : { QStringLiteral("id_token"), QStringLiteral("access_token") }) {
            const QJsonObject claims = jwtPayload(json.value(key).toString());
            QCOMPARE(claims.value(QStringLiteral("sub")).toString(), QStringLiteral("sub-9"));
            // A missing claim and an empty one both read as an empty string, so contains is needed
            // to show that the claim is left out entirely.
            QCOMPARE(claims.contains(QStringLiteral("name")), !name.isEmpty());
            QCOMPARE(claims.contains(QStringLiteral("email")), !email.isEmpty());
            QCOMPARE(claims.value(QStringLiteral("name")).toString(), name);
            QCOMPARE(claims.value(QStringLiteral("email")).toString(), email);
        }
        QCOMPARE(
            m_service->accountForAccessToken(json.value(QStringLiteral("access_token")).toString())
                ->sub,
            QStringLiteral("sub-9"));
    }

    void noIdToken()
    {
        // The rest of the answer must be unaffected: the access token is still there, only the
        // identity token is gone.
        m_service->setIssueIdToken(false);
        const QJsonObject json = signIn();
        QVERIFY(json.contains(QStringLiteral("access_token")));
        QVERIFY(!json.contains(QStringLiteral("id_token")));
    }

    void scriptedTokenAnswers()
    {
        HttpReply failing = HttpReply::json("{\"error\":\"server_error\"}", 503);
        // One scripted reply can serve several requests. The four posts below therefore get 503,
        // 503, "not json" and then a real answer.
        failing.times = 2;
        HttpReply garbage = HttpReply::withStatus(200, "not json", "text/plain");
        // Scripted replies go out in order in place of the service's own handling, and affect the
        // token endpoint alone: newCode below still works.
        m_service->scriptTokenReplies({ failing, garbage });
        const QString code = newCode();
        QCOMPARE(token(form(codeForm(code))).status, 503);
        QCOMPARE(token(form(codeForm(code))).status, 503);
        const Answer odd = token(form(codeForm(code)));
        QCOMPARE(odd.status, 200);
        QCOMPARE(odd.body, QByteArray("not json"));
        // The script is used up and never touched the code: it still works once.
        const Answer real = token(form(codeForm(code)));
        QCOMPARE(real.status, 200);
        QVERIFY(real.json.contains(QStringLiteral("access_token")));
        // The real exchange has consumed the code, so from here on the normal single-use rule
        // applies.
        QCOMPARE(token(form(codeForm(code))).status, 400);
    }

    void scriptedNoAnswer()
    {
        const QString refreshToken = signIn().value(QStringLiteral("refresh_token")).toString();
        QVERIFY(!refreshToken.isEmpty());
        // The network manager sends a request again when a kept-alive connection closes on it,
        // so the silence must last for both tries.
        HttpReply silent = HttpReply::noAnswer();
        silent.times = 2;
        m_service->scriptTokenReplies({ silent });
        // The sign-in has already used the token endpoint, so the check is made against a starting
        // count instead of zero.
        const int before = m_server->requestCount(QStringLiteral("/connect/token"));
        // No HTTP status was ever received, so the answer keeps its 0.
        QCOMPARE(token(refreshForm(refreshToken)).status, 0);
        // Compared with ">" because the manager may have sent the request once or twice.
        QVERIFY(m_server->requestCount(QStringLiteral("/connect/token")) > before);
        QCOMPARE(m_service->refreshGrants(), 0);
        // Drops a silent reply that may be left over when the manager did not try again; it would
        // otherwise swallow the request below.
        m_service->clearScript();
        // The unanswered request never reached the grant, so the refresh token is still good.
        QCOMPARE(token(refreshForm(refreshToken)).status, 200);
    }

    void stall()
    {
        // Gets a refresh token straight from the service with no HTTP request, so the stalled one
        // is the first to reach the token endpoint.
        const QString refreshToken
            = m_service->issueTokens().value(QStringLiteral("refresh_token")).toString();
        m_service->setTokenStall(true);
        QNetworkRequest request(m_server->url(QStringLiteral("/connect/token")));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("application/x-www-form-urlencoded"));
        // Posted directly instead of through token, which would wait for an answer that cannot
        // come while the stall is on.
        QNetworkReply *reply = m_nam->post(request, refreshForm(refreshToken));
        // Keeps the event loop running until the request has arrived and is being held; a plain
        // comparison would run before anything was sent.
        QTRY_COMPARE(m_service->stalledTokenRequests(), 1);
        QVERIFY(!reply->isFinished());
        // The request is held before it is processed, so nothing has been granted yet.
        QCOMPARE(m_service->refreshGrants(), 0);
        // Ending the stall releases the held request, which is then answered as a normal refresh.
        m_service->setTokenStall(false);
        const Answer answer = finish(reply);
        QCOMPARE(answer.status, 200);
        QCOMPARE(m_service->refreshGrants(), 1);
        QCOMPARE(m_service->stalledTokenRequests(), 0);
    }

    void stalledRequestWhoseClientLeft()
    {
        const QString refreshToken
            = m_service->issueTokens().value(QStringLiteral("refresh_token")).toString();
        m_service->setTokenStall(true);
        QNetworkRequest request(m_server->url(QStringLiteral("/connect/token")));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("application/x-www-form-urlencoded"));
        QNetworkReply *reply = m_nam->post(request, refreshForm(refreshToken));
        QTRY_COMPARE(m_service->stalledTokenRequests(), 1);
        // Closes the connection from the client's side while the service still holds the request.
        reply->abort();
        // This reply does not go through finish, so its deletion has to be scheduled here.
        reply->deleteLater();
        // The service learns of the closed connection through the event loop, so the count needs
        // time to fall back to zero.
        QTRY_COMPARE(m_service->stalledTokenRequests(), 0);
        m_service->setTokenStall(false);
        // Ending the stall finds nothing left to answer: a client that has gone must not cause a
        // grant.
        QCOMPARE(m_service->refreshGrants(), 0);
    }

    void bearerCheck_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<bool>("valid");
        // "%1" is replaced by a freshly issued access token.
        QTest::addRow("bearer") << QStringLiteral("Bearer %1") << true;
        QTest::addRow("no scheme") << QStringLiteral("%1") << false;
        QTest::addRow("other scheme") << QStringLiteral("Basic %1") << false;
        // The scheme is right and the real token is in the header, but with an "x" in front of it,
        // so the whole value has to match.
        QTest::addRow("unknown token") << QStringLiteral("Bearer x%1") << false;
        QTest::addRow("no header") << QString() << false;
    }

    void bearerCheck()
    {
        QFETCH(QString, header);
        QFETCH(bool, valid);
        const QString access
            = m_service->issueTokens().value(QStringLiteral("access_token")).toString();
        // Built by hand and passed to the service directly, so the header check is tested without
        // the network in between.
        HttpRequest request;
        if (!header.isEmpty())
            request.headers.append({ "Authorization", header.arg(access).toLatin1() });
        QCOMPARE(m_service->accountForRequest(request).has_value(), valid);
        // Expiry must turn the one valid row into a refusal, and the other rows must stay refused.
        m_service->expireAccessTokens();
        QVERIFY(!m_service->accountForRequest(request).has_value());
    }

    void authenticatedRoute_data()
    {
        QTest::addColumn<QString>("token"); // "@": a token the service issued
        QTest::addColumn<bool>("expire");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("challenge");
        QTest::addRow("valid token") << "@" << false << 200 << QByteArray();
        // Without credentials the challenge is a bare "Bearer"; the error code appears only when a
        // token was sent and rejected.
        QTest::addRow("no token") << "" << false << 401 << QByteArray("Bearer");
        QTest::addRow("unknown token")
            << "made-up" << false << 401 << QByteArray("Bearer error=\"invalid_token\"");
        QTest::addRow("expired token")
            << "@" << true << 401 << QByteArray("Bearer error=\"invalid_token\"");
    }

    void authenticatedRoute()
    {
        // This local hides the helper function of the same name, so token cannot be called as a
        // function in this test.
        QFETCH(QString, token);
        QFETCH(bool, expire);
        QFETCH(int, status);
        QFETCH(QByteArray, challenge);
        // Counts how often the handler runs, to show that a refused request never gets that far.
        // The handler holds a reference to this local, so requests to the route have to end before
        // the test returns.
        int calls = 0;
        m_service->routeAuthenticated("GET", QStringLiteral("/v1/me"),
                                      [&calls](const HttpRequest &, const SignInAccount &account) {
                                          ++calls;
                                          return HttpReply::withStatus(200, account.sub.toUtf8());
                                      });
        // Resolves the "@" marker only now, since the service that issues the token does not exist
        // yet when the rows are made.
        if (token == QLatin1String("@"))
            token = m_service->issueTokens().value(QStringLiteral("access_token")).toString();
        if (expire)
            m_service->expireAccessTokens();
        QNetworkRequest request(m_server->url(QStringLiteral("/v1/me")));
        // An empty token means no Authorization header at all, not an empty bearer value.
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toLatin1());
        QNetworkReply *reply = m_nam->get(request);
        // Answer has no field for this header and finish schedules the reply for deletion, so it
        // is read first. On a timeout "-" is returned, which no row expects, so a missing reply
        // cannot pass for a missing header.
        const QByteArray header = [&] {
            QSignalSpy spy(reply, &QNetworkReply::finished);
            return spy.wait(10000) ? reply->rawHeader("WWW-Authenticate") : QByteArray("-");
        }();
        // The reply has finished by now, so this call skips the wait and just collects the result.
        const Answer answer = finish(reply);
        QCOMPARE(answer.status, status);
        QCOMPARE(header, challenge);
        QCOMPARE(calls, status == 200 ? 1 : 0);
        if (status == 200)
            QCOMPARE(answer.body, m_service->account().sub.toUtf8());
    }

    void redirectReachesTheClientListener()
    {
        // A stand-in for the program's loopback listener, reached by following the redirect.
        HttpServer listener;
        // A second server with its own address, separate from the one the service uses.
        QVERIFY(listener.listen());
        listener.route("GET", QStringLiteral("/auth/callback"),
                       HttpReply::withStatus(200, "signed in"));
        QList<std::pair<QString, QString>> parameters = authorizeParameters(QStringLiteral("xyz"));
        const QString redirect = listener.url(QStringLiteral("/auth/callback")).toString();
        // Position 2 is redirect_uri; it now leads to the listener.
        parameters[2].second = redirect;
        QUrlQuery query;
        for (const auto &[name, value] : parameters)
            query.addQueryItem(name, QString::fromLatin1(QUrl::toPercentEncoding(value)));
        QUrl url = m_server->url(QStringLiteral("/connect/authorize"));
        url.setQuery(query);
        // Leaves the redirect policy at its default, unlike authorize. The expected 200 and
        // "signed in" come from the listener, so they show that the redirect was followed.
        const Answer page = finish(m_nam->get(QNetworkRequest(url)));
        QCOMPARE(page.status, 200);
        QCOMPARE(page.body, QByteArray("signed in"));
        // Reads the callback as the listener received it, so state and code are checked after a
        // full trip through the redirect.
        const std::optional<HttpRequest> callback
            = listener.lastRequest(QStringLiteral("/auth/callback"));
        QVERIFY(callback.has_value());
        QCOMPARE(callback->queryValue(QStringLiteral("state")), QStringLiteral("xyz"));
        const QString code = callback->queryValue(QStringLiteral("code"));
        QList<std::pair<QString, QString>> fields = codeForm(code);
        // The exchange has to name the same redirect address as the authorize request; the default
        // one from codeForm would be refused with invalid_grant.
        fields[3].second = redirect;
        QCOMPARE(token(form(fields)).status, 200);
    }

    void signInPageWaitsForTheClick()
    {
        // With the page on, a valid authorize request answers 200 with HTML instead of redirecting
        // at once.
        m_service->setSignInPage(true);
        const Answer page = authorize(authorizeParameters(QStringLiteral("s-1_x")));
        QCOMPARE(page.status, 200);
        QVERIFY(page.location.isEmpty());
        QCOMPARE(page.cacheControl, QByteArray("no-store"));
        // The page shows the name and email of the default account, so the user can see who is
        // about to be signed in.
        QVERIFY(page.body.contains("Test Player"));
        QVERIFY(page.body.contains("player@example.test"));
        // The page is open but nobody has agreed yet, so no code may exist.
        QCOMPARE(m_service->codesIssued(), 0);
        QCOMPARE(m_service->openSignInPages(), 1);

        const QString ticket = ticketOf(page.body);
        QVERIFY(!ticket.isEmpty());
        const Answer allowed = confirm(ticket, QStringLiteral("allow"));
        QCOMPARE(allowed.status, 302);
        const QUrl location = QUrl::fromEncoded(allowed.location);
        QCOMPARE(location.adjusted(QUrl::RemoveQuery), QUrl(m_redirect));
        const QUrlQuery query(location.query());
        QCOMPARE(query.queryItemValue(QStringLiteral("state")), QStringLiteral("s-1_x"));
        const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
        QCOMPARE(code.size(), 43);
        // Answering the page closes it, and its ticket goes with it.
        QCOMPARE(m_service->openSignInPages(), 0);
        // The code is an ordinary one: bound to the challenge of the authorize request.
        QCOMPARE(token(form(codeForm(code))).status, 200);

        // A ticket answers once.
        QCOMPARE(confirm(ticket, QStringLiteral("allow")).status, 400);
        // The repeated ticket was refused without making a second code.
        QCOMPARE(m_service->codesIssued(), 1);
    }

    void signInPageCancel()
    {
        m_service->setSignInPage(true);
        const Answer page = authorize(authorizeParameters());
        // Pressing cancel looks to the client just like the default denial in deny: a redirect
        // with access_denied and the original state.
        const Answer cancelled = confirm(ticketOf(page.body), QStringLiteral("deny"));
        QCOMPARE(cancelled.status, 302);
        const QUrlQuery query(QUrl::fromEncoded(cancelled.location).query());
        QCOMPARE(query.queryItemValue(QStringLiteral("error")), QStringLiteral("access_denied"));
        QCOMPARE(query.queryItemValue(QStringLiteral("state")), QStringLiteral("st4te"));
        QVERIFY(!query.hasQueryItem(QStringLiteral("code")));
        QCOMPARE(m_service->codesIssued(), 0);
    }

    void signInPageRefusals_data()
    {
        QTest::addColumn<QString>("ticket");
        QTest::addRow("no ticket") << QString();
        QTest::addRow("unknown ticket") << QStringLiteral("nope");
    }

    void signInPageRefusals()
    {
        QFETCH(QString, ticket);
        m_service->setSignInPage(true);
        // Opens a real page so that a valid ticket exists beside the wrong one; the answer itself
        // is not needed.
        authorize(authorizeParameters());
        const Answer answer = confirm(ticket, QStringLiteral("allow"));
        QCOMPARE(answer.status, 400);
        QVERIFY(answer.location.isEmpty());
        QCOMPARE(m_service->codesIssued(), 0);
        // A wrong ticket must not close the page that is really open.
        QCOMPARE(m_service->openSignInPages(), 1);
        // The confirm route takes a POST only, so merely opening its address cannot confirm
        // anything.
        QNetworkRequest get(m_server->url(QStringLiteral("/connect/authorize/confirm")));
        QCOMPARE(finish(m_nam->get(get)).status, 405);
    }

    void signInPageOnlyForValidRequests()
    {
        // A request that would be refused is refused before any page: no ticket for it.
        m_service->setSignInPage(true);
        QList<std::pair<QString, QString>> parameters = authorizeParameters();
        // Position 5 is code_challenge_method; this error is sent back to the client by redirect.
        parameters[5].second = QStringLiteral("plain");
        const Answer answer = authorize(parameters);
        QCOMPARE(answer.status, 302);
        QVERIFY(QUrlQuery(QUrl::fromEncoded(answer.location).query())
                    .hasQueryItem(QStringLiteral("error")));
        QCOMPARE(m_service->openSignInPages(), 0);
        parameters = authorizeParameters();
        // Position 0 is client_id; this one is refused with a plain 400. Both kinds of refusal
        // have to come before a page is opened.
        parameters[0].second = QStringLiteral("someone-else");
        QCOMPARE(authorize(parameters).status, 400);
        QCOMPARE(m_service->openSignInPages(), 0);
    }

    void signInPageEscapesTheAccount()
    {
        m_service->setSignInPage(true);
        // The account holds characters with a meaning in HTML, which must reach the page as text.
        m_service->setAccount({ QStringLiteral("x"), QStringLiteral("<script>alert(1)</script>"),
                                QStringLiteral("a&b@example.test") });
        const Answer page = authorize(authorizeParameters());
        QVERIFY(!page.body.contains("<script>"));
        // Checks for the escaped form too, since the absence of the tag alone would also hold for
        // a page that left the name out. Escaping twice would give "&amp;lt;" and fail here.
        QVERIFY(page.body.contains("&lt;script&gt;"));
        QVERIFY(page.body.contains("a&amp;b@example.test"));
    }

    void signInPagesAreBounded()
    {
        m_service->setSignInPage(true);
        // Opens 70 pages without answering them, six more than may stay open. The check below
        // fixes the number kept, not which of the pages give way.
        for (int i = 0; i < 70; ++i)
            authorize(authorizeParameters());
        QCOMPARE(m_service->openSignInPages(), 64);
    }

    void serviceGoneTakesItsRoutes()
    {
        // Destroys the service while the server keeps running. The 404 shows that the routes went
        // with it, so no request can reach a handler of the destroyed object.
        m_service.reset();
        QCOMPARE(authorize(authorizeParameters()).status, 404);
    }
};

// Provides a main function with a QCoreApplication: an event loop for the network code, but no
// need for a display. The .moc include after it is required because the Q_OBJECT class is defined
// in a .cpp file.
QTEST_GUILESS_MAIN(TestSignInService)
#include "tst_signinservice.moc"
