#pragma once

#include "devservice/httpserver.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

namespace ql::dev {

// The account the sign-in service signs in. Empty name or email are left out of the id_token.
struct SignInAccount
{
    QString sub;
    QString name;
    QString email;
};

// The sign-in service on an HttpServer: "/connect/authorize" answers at once with a redirect to
// the client's loopback redirect_uri carrying "code" and "state" (or an OAuth error), and
// "/connect/token" serves the authorization_code grant (with the PKCE S256 check) and the
// refresh_token grant. Codes are single-use and bound to client_id, redirect_uri and the code
// challenge; refresh tokens stay valid until revoked. Knobs let tests script refusals, errors,
// statuses and stalls. Lives on the server's thread.
class SignInService : public QObject
{
    Q_OBJECT

public:
    static constexpr char DefaultClientId[] = "quorlaunch";

    // Mounts both endpoints on server (replacing routes there with the same paths).
    explicit SignInService(HttpServer *server, QObject *parent = nullptr);
    ~SignInService() override;

    QString clientId() const { return m_clientId; }
    void setClientId(const QString &clientId) { m_clientId = clientId; }

    SignInAccount account() const { return m_account; }
    void setAccount(const SignInAccount &account) { m_account = account; }

    // When set, a valid authorize request answers with a page that names the account and
    // offers "Sign in" and "Cancel" (default false: it redirects at once, as after a sign-in
    // the browser remembered). "Sign in" posts to "/connect/authorize/confirm" and redirects
    // with the code; "Cancel" redirects with "access_denied". Each page's ticket is single-use.
    void setSignInPage(bool show) { m_signInPage = show; }
    bool showsSignInPage() const { return m_signInPage; }
    // Pages shown and not yet answered.
    int openSignInPages() const { return int(m_tickets.size()); }

    // When set, authorize redirects with this OAuth error ("access_denied") and no code.
    void setDeny(bool deny, const QString &error = QStringLiteral("access_denied"));
    bool denies() const { return m_deny; }

    // The "expires_in" of access tokens in seconds (default 3600); nothing leaves the key out.
    // Tokens really expire after it, so 0 gives tokens the service refuses at once.
    void setExpiresIn(std::optional<int> seconds) { m_expiresIn = seconds; }
    // Whether answers carry an "id_token" (default true).
    void setIssueIdToken(bool issue) { m_issueIdToken = issue; }
    // Whether the access token is itself an unsigned JWT with the claims (default false: opaque).
    void setJwtAccessTokens(bool jwt) { m_jwtAccessTokens = jwt; }
    // Whether a refresh answer carries a new refresh token and revokes the old one (default
    // false: the answer has no "refresh_token" and the old one stays valid).
    void setRotateRefreshTokens(bool rotate) { m_rotateRefreshTokens = rotate; }
    // Whether tokens contain "+", "/" and "=" (default true), so that a client which does not
    // percent-encode form values sends a different token and is refused.
    void setAwkwardTokens(bool awkward) { m_awkwardTokens = awkward; }
    // How long a code may wait for its exchange (default 600 s).
    void setCodeLifetime(int seconds) { m_codeLifetime = seconds; }

    // The next token requests get these answers in turn (each for its `times` requests) instead
    // of being served; the grant is not looked at, so a code stays unused. HttpReply's delay,
    // hold and close-without-answer work as on any route. Once the script is used up the
    // endpoint serves again (a step with a very large `times` answers for good). Note that
    // QNetworkAccessManager sends a request again once when a kept-alive connection closes
    // without an answer, so a silent step meant for one client call needs `times` = 2.
    void scriptTokenReplies(const QList<HttpReply> &replies);
    // While stalled, token requests get no answer; un-stalling serves the waiting ones.
    void setTokenStall(bool stall);
    int stalledTokenRequests() const;
    void clearScript();

    // Refresh tokens issued and not revoked.
    QStringList validRefreshTokens() const;
    // Returns how many were valid.
    int revokeRefreshTokens();
    bool revokeRefreshToken(const QString &token);
    // Every access token issued so far is refused from now on.
    void expireAccessTokens();

    // The last tokens issued (empty before any), for assertions.
    QString lastAccessToken() const { return m_lastAccessToken; }
    QString lastRefreshToken() const { return m_lastRefreshToken; }
    // Successful grants so far.
    int codeGrants() const { return m_codeGrants; }
    int refreshGrants() const { return m_refreshGrants; }
    int codesIssued() const { return m_codesIssued; }

    // The account of a valid, unexpired access token.
    std::optional<SignInAccount> accountForAccessToken(const QString &token) const;
    // The account of a request's "Authorization: Bearer ..." header; nothing when the header is
    // missing, malformed, or the token is unknown or expired.
    std::optional<SignInAccount> accountForRequest(const HttpRequest &request) const;
    // A service route that needs a valid access token: without one the answer is 401 with
    // "WWW-Authenticate: Bearer" (error="invalid_token" when a token was given), and the
    // function is not called.
    using AuthenticatedFunction
        = std::function<HttpReply(const HttpRequest &request, const SignInAccount &account)>;
    void routeAuthenticated(const QByteArray &method, const QString &path,
                            AuthenticatedFunction function);

    // Issues tokens without the browser flow, as a code exchange would: the answer's object.
    QJsonObject issueTokens();

    // The S256 code challenge of a verifier: Base64url of its SHA-256, without padding.
    static QString codeChallengeFor(const QString &verifier);
    // A JWT of claims with {"alg":"none"} and an empty signature.
    static QString unsignedJwt(const QJsonObject &claims);

signals:
    void codeIssued();
    // grantType: "authorization_code" or "refresh_token".
    void tokensIssued(const QString &grantType);
    // The OAuth error code of a refused token request ("invalid_grant", ...).
    void tokenRequestRefused(const QString &error);

private:
    struct CodeGrant
    {
        QString clientId;
        QString redirectUri;
        QString challenge;
        QString scope;
        QDateTime expiresAt;
    };
    struct AccessGrant
    {
        SignInAccount account;
        QDateTime expiresAt;
    };
    struct RefreshGrant
    {
        QString clientId;
        QString scope;
        SignInAccount account;
    };

    // What a sign-in page waits to answer.
    struct PendingSignIn
    {
        QString redirectUri;
        QString challenge;
        QString scope;
        QString state;
        bool hasState = false;
        QDateTime expiresAt;
    };

    void handleAuthorize(HttpExchange *exchange);
    void handleConfirm(HttpExchange *exchange);
    HttpReply signInPage(const QString &ticket) const;
    HttpReply redirectWithCode(const PendingSignIn &pending);
    void handleToken(HttpExchange *exchange);
    void serveToken(HttpExchange *exchange);
    HttpReply tokenAnswer(const HttpRequest &request);
    HttpReply refuse(int status, const QString &error, const QString &description);
    QJsonObject mintTokens(const SignInAccount &account, const QString &scope,
                           const QString &clientId, bool withRefreshToken,
                           QString *refreshTokenOut);
    QString newToken(const char *kind) const;

    QPointer<HttpServer> m_server;
    QString m_clientId = QString::fromLatin1(DefaultClientId);
    SignInAccount m_account { QStringLiteral("a1b2c3"), QStringLiteral("Test Player"),
                              QStringLiteral("player@example.test") };
    bool m_signInPage = false;
    QHash<QString, PendingSignIn> m_tickets;
    bool m_deny = false;
    QString m_denyError;
    std::optional<int> m_expiresIn = 3600;
    bool m_issueIdToken = true;
    bool m_jwtAccessTokens = false;
    bool m_rotateRefreshTokens = false;
    bool m_awkwardTokens = true;
    int m_codeLifetime = 600;
    QList<HttpReply> m_script;
    int m_scriptUsed = 0;
    bool m_stall = false;
    QList<QPointer<HttpExchange>> m_stalled;

    QHash<QString, CodeGrant> m_codes;
    QHash<QString, QStringList> m_usedCodes; // code -> refresh tokens it gave
    QHash<QString, AccessGrant> m_accessTokens;
    QHash<QString, RefreshGrant> m_refreshTokens;
    QString m_lastAccessToken;
    QString m_lastRefreshToken;
    int m_codeGrants = 0;
    int m_refreshGrants = 0;
    int m_codesIssued = 0;
};

} // namespace ql::dev
