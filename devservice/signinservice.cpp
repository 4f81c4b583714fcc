/*
 * Plays an OAuth sign-in server with PKCE on the local HTTP server. handleAuthorize() checks the
 * request and either redirects with a code at once or shows a page whose buttons post to
 * handleConfirm(); both ways to a code end in redirectWithCode(). handleToken() then trades a code
 * or refresh token for new tokens through tokenAnswer() and mintTokens(), unless a script or a
 * stall steps in first. Routes added with routeAuthenticated() look the access token up in the
 * table mintTokens() fills. Tickets, codes and tokens are kept in members of the object, so they
 * end with it.
 */
#include "devservice/signinservice.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>

// The threshold is info, so the qCDebug lines about refused requests appear only when logging
// rules turn this category's debug output on.
Q_LOGGING_CATEGORY(lcSignIn, "ql.devservice.signin", QtInfoMsg)

namespace ql::dev {

namespace {

const QString AuthorizePath = QStringLiteral("/connect/authorize");
const QString TokenPath = QStringLiteral("/connect/token");
const QString ConfirmPath = QStringLiteral("/connect/authorize/confirm");
// Tickets of pages nobody answered are dropped after this long, and there are never more than
// MaxTickets, so reloading the page cannot grow the service's memory.
constexpr int TicketLifetimeSeconds = 600;
constexpr int MaxTickets = 64;

// Each byte takes the low eight bits of its own number from the system's generator, so count
// needn't be a multiple of four.
QByteArray randomBytes(int count)
{
    QByteArray bytes(count, '\0');
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes;
}

// Base64 with "-" and "_" and without "=", so the result can stand in a query or a form unescaped.
// 32 bytes give 43 characters.
QString urlSafe(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The port must be written out: port() gives -1 for an address without one, which is refused. A
// fragment is refused as well, since the answer is added to the query.
bool isLoopbackRedirect(const QUrl &url)
{
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.port() <= 0
        || url.hasFragment() || !url.userInfo().isEmpty())
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")
        || host == QLatin1String("::1");
}

// RFC 7636: 43 to 128 characters of the unreserved set.
bool isValidVerifier(const QString &verifier)
{
    if (verifier.size() < 43 || verifier.size() > 128)
        return false;
    // The ranges are spelled out because QChar's own letter tests also accept letters outside
    // ASCII, which toLatin1() in codeChallengeFor() could not carry over.
    return std::all_of(verifier.cbegin(), verifier.cend(), [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-')
            || c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('~');
    });
}

// An S256 challenge is a SHA-256 hash in unpadded URL-safe Base64: 256 bits at 6 bits a character
// make 43 characters. Checking the form here refuses a malformed challenge at the authorize step
// instead of at the later code exchange.
bool isValidChallenge(const QString &challenge)
{
    if (challenge.size() != 43)
        return false;
    return std::all_of(challenge.cbegin(), challenge.cend(), [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-')
            || c == QLatin1Char('_');
    });
}

// Appends OAuth answer parameters to a redirect address, every value fully percent-encoded.
QUrl withParameters(const QUrl &base, const QList<std::pair<QString, QString>> &parameters)
{
    // A query the redirect address already has is kept in front: "a=1" with the code "x" becomes
    // "a=1&code=x".
    QByteArray query = base.query(QUrl::FullyEncoded).toLatin1();
    for (const auto &[name, value] : parameters) {
        if (!query.isEmpty())
            query += '&';
        query += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    QUrl url = base;
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

// The text is escaped here, so callers pass plain text and no markup.
HttpReply htmlPage(int status, const QString &text)
{
    return HttpReply::withStatus(
        status, "<!doctype html><title>Sign-in</title><p>" + text.toHtmlEscaped().toUtf8() + "</p>",
        "text/html; charset=utf-8");
}

bool sameText(const QString &a, const QString &b)
{
    // Secrets are compared without an early exit, as a real service would.
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    // The loop below needs equal lengths. For the challenge comparison both sides are 43
    // characters long, so this exit tells nothing about their content.
    if (x.size() != y.size())
        return false;
    // diff gathers the differing bits of all bytes and stays zero only when every pair matches.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x.at(i) ^ y.at(i));
    return diff == 0;
}

} // namespace

SignInService::SignInService(HttpServer *server, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_denyError(QStringLiteral("access_denied"))
{
    // The routes name no method, because the handlers check it themselves and answer 405 with an
    // Allow header.
    server->routeHandler({}, AuthorizePath,
                         [this](HttpExchange *exchange) { handleAuthorize(exchange); });
    server->routeHandler({}, TokenPath, [this](HttpExchange *exchange) { handleToken(exchange); });
    server->routeHandler({}, ConfirmPath,
                         [this](HttpExchange *exchange) { handleConfirm(exchange); });
}

SignInService::~SignInService()
{
    // The routes call into this object: take them down with it.
    if (m_server) {
        // The method and path must be the same as in the constructor for the routes to be found.
        m_server->removeRoute({}, AuthorizePath);
        m_server->removeRoute({}, TokenPath);
        m_server->removeRoute({}, ConfirmPath);
    }
}

// The error set here is used by handleAuthorize() while deny is on. The Cancel button of the
// sign-in page answers "access_denied" regardless of it.
void SignInService::setDeny(bool deny, const QString &error)
{
    m_deny = deny;
    m_denyError = error.isEmpty() ? QStringLiteral("access_denied") : error;
}

// m_scriptUsed counts the requests the script has answered, so it has to go back to zero for a new
// script to begin at its first step.
void SignInService::scriptTokenReplies(const QList<HttpReply> &replies)
{
    m_script = replies;
    m_scriptUsed = 0;
}

void SignInService::clearScript()
{
    m_script.clear();
    m_scriptUsed = 0;
}

// Turning the stall off answers the held requests in the order they came. They go straight to
// serveToken(), past any script set in the meantime.
void SignInService::setTokenStall(bool stall)
{
    m_stall = stall;
    if (stall)
        return;
    // The list is emptied before the first answer goes out: answering emits signals, and a slot
    // that stalls again then adds to a fresh list and not to the one being walked.
    const auto waiting = std::exchange(m_stalled, {});
    for (const QPointer<HttpExchange> &exchange : waiting) {
        // While it waited, the exchange may have been destroyed or its connection closed.
        if (exchange && exchange->isOpen())
            serveToken(exchange);
    }
}

int SignInService::stalledTokenRequests() const
{
    // Exchanges whose client has gone stay in the list until the stall ends, so its size would
    // count too many.
    return int(std::count_if(m_stalled.cbegin(), m_stalled.cend(),
                             [](const auto &e) { return e && e->isOpen(); }));
}

QStringList SignInService::validRefreshTokens() const
{
    return m_refreshTokens.keys();
}

// Access tokens already given out keep working until they expire or expireAccessTokens() drops
// them.
int SignInService::revokeRefreshTokens()
{
    const int count = int(m_refreshTokens.size());
    m_refreshTokens.clear();
    return count;
}

bool SignInService::revokeRefreshToken(const QString &token)
{
    return m_refreshTokens.remove(token) > 0;
}

// Refresh tokens stay valid, so a client that now gets a 401 can still fetch a new access token.
void SignInService::expireAccessTokens()
{
    m_accessTokens.clear();
}

// The moment of expiry already counts as expired: with a lifetime of 300 seconds, a token minted
// at 12:00:00 is refused from 12:05:00 on.
std::optional<SignInAccount> SignInService::accountForAccessToken(const QString &token) const
{
    const auto it = m_accessTokens.constFind(token);
    if (token.isEmpty() || it == m_accessTokens.cend()
        || QDateTime::currentDateTimeUtc() >= it->expiresAt)
        return std::nullopt;
    return it->account;
}

std::optional<SignInAccount> SignInService::accountForRequest(const HttpRequest &request) const
{
    const QByteArray value = request.header("Authorization");
    if (!value.startsWith("Bearer "))
        return std::nullopt;
    // Seven is the length of "Bearer " with its space.
    return accountForAccessToken(QString::fromLatin1(value.mid(7)));
}

void SignInService::routeAuthenticated(const QByteArray &method, const QString &path,
                                       AuthenticatedFunction function)
{
    if (!m_server)
        return;
    // These routes aren't among the three the destructor removes, so they can outlive the service.
    // The pointer is null by then and the request gets a 401.
    QPointer<SignInService> self(this);
    m_server->routeFunction(method, path, [self, function](const HttpRequest &request) {
        const std::optional<SignInAccount> account
            = self ? self->accountForRequest(request) : std::nullopt;
        if (!account) {
            HttpReply reply = HttpReply::json("{\"error\":\"unauthorized\"}", 401);
            // "invalid_token" is added only when the request carried an Authorization header, so a
            // client can tell a rejected token from a missing one.
            reply.addHeader("WWW-Authenticate",
                            request.hasHeader("Authorization")
                                ? QByteArray("Bearer error=\"invalid_token\"")
                                : QByteArray("Bearer"));
            return reply;
        }
        return function(request, *account);
    });
}

// Gives the tokens of a finished sign-in without any request. It counts as a code grant and emits
// the same signal, so observers see it as an ordinary sign-in.
QJsonObject SignInService::issueTokens()
{
    QString refresh;
    QJsonObject answer
        = mintTokens(m_account, QStringLiteral("openid email profile offline_access"), m_clientId,
                     true, &refresh);
    ++m_codeGrants;
    emit tokensIssued(QStringLiteral("authorization_code"));
    return answer;
}

// The S256 method of PKCE: the hash of the verifier's characters in URL-safe Base64. tokenAnswer()
// compares the result with the challenge stored alongside the code.
QString SignInService::codeChallengeFor(const QString &verifier)
{
    return urlSafe(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

// The result ends in a dot: the third part, the signature, is there but empty, which keeps the
// three-part shape JWT readers split on.
QString SignInService::unsignedJwt(const QJsonObject &claims)
{
    const QByteArray header
        = QJsonDocument(QJsonObject { { QStringLiteral("alg"), QStringLiteral("none") },
                                      { QStringLiteral("typ"), QStringLiteral("JWT") } })
              .toJson(QJsonDocument::Compact);
    const QByteArray payload = QJsonDocument(claims).toJson(QJsonDocument::Compact);
    return urlSafe(header) + QLatin1Char('.') + urlSafe(payload) + QLatin1Char('.');
}

// By default the kind "at" gives "at_" and 43 URL-safe characters. The awkward form is "ql+at/",
// 40 characters and "="; 30 bytes need no Base64 padding, so that last "=" is the only one.
QString SignInService::newToken(const char *kind) const
{
    if (!m_awkwardTokens)
        return QString::fromLatin1(kind) + QLatin1Char('_') + urlSafe(randomBytes(32));
    // Standard Base64 with the characters a form encoder must escape.
    return QStringLiteral("ql+%1/%2=")
        .arg(QString::fromLatin1(kind), QString::fromLatin1(randomBytes(30).toBase64()));
}

QJsonObject SignInService::mintTokens(const SignInAccount &account, const QString &scope,
                                      const QString &clientId, bool withRefreshToken,
                                      QString *refreshTokenOut)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Without a set lifetime the token still runs out after 300 seconds, but the answer below then
    // has no "expires_in" and the client isn't told.
    const int lifetime = m_expiresIn.value_or(300);
    QJsonObject claims { { QStringLiteral("iss"),
                           m_server ? m_server->baseUrl().toString() : QString() },
                         { QStringLiteral("aud"), clientId },
                         { QStringLiteral("sub"), account.sub },
                         { QStringLiteral("iat"), now.toSecsSinceEpoch() },
                         { QStringLiteral("exp"), now.toSecsSinceEpoch() + lifetime } };
    if (!account.name.isEmpty())
        claims.insert(QStringLiteral("name"), account.name);
    if (!account.email.isEmpty())
        claims.insert(QStringLiteral("email"), account.email);

    QString access = newToken("at");
    if (m_jwtAccessTokens) {
        QJsonObject accessClaims = claims;
        // The times in the claims are whole seconds, so without this random id two tokens minted
        // for one account in the same second would be the same string and share one table entry.
        accessClaims.insert(QStringLiteral("jti"), urlSafe(randomBytes(12)));
        access = unsignedJwt(accessClaims);
    }
    // This entry decides whether a token is good, for JWT tokens too: their claims are never read
    // back, so expireAccessTokens() ends both kinds.
    m_accessTokens.insert(access, AccessGrant { account, now.addSecs(lifetime) });
    m_lastAccessToken = access;

    QJsonObject answer { { QStringLiteral("access_token"), access },
                         { QStringLiteral("token_type"), QStringLiteral("Bearer") },
                         { QStringLiteral("scope"), scope } };
    if (m_expiresIn)
        answer.insert(QStringLiteral("expires_in"), *m_expiresIn);
    if (withRefreshToken) {
        const QString refresh = newToken("rt");
        // The account is stored with the refresh token, so a later refresh stays with it even when
        // m_account has changed since.
        m_refreshTokens.insert(refresh, RefreshGrant { clientId, scope, account });
        m_lastRefreshToken = refresh;
        answer.insert(QStringLiteral("refresh_token"), refresh);
        if (refreshTokenOut)
            *refreshTokenOut = refresh;
    }
    if (m_issueIdToken)
        answer.insert(QStringLiteral("id_token"), unsignedJwt(claims));
    return answer;
}

// The checks run in a fixed order: an unknown client or a bad redirect address is answered with a
// page, and only after both have passed may an error travel back by redirect.
void SignInService::handleAuthorize(HttpExchange *exchange)
{
    const HttpRequest &request = exchange->request();
    if (request.method != "GET") {
        exchange->reply(HttpReply::withStatus(405).addHeader("Allow", "GET"));
        return;
    }
    const QUrlQuery query(QString::fromLatin1(request.rawQuery()));
    const auto value = [&query](const char *key) {
        return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
    };
    const QString redirectText = value("redirect_uri");
    // Strict mode makes a malformed address invalid instead of repairing it, and
    // isLoopbackRedirect() then refuses it.
    const QUrl redirect(redirectText, QUrl::StrictMode);
    // Without a known client and a loopback redirect address there is nobody to send an answer
    // to: never redirect then, or the service would forward codes to any address it is given.
    if (value("client_id") != m_clientId) {
        exchange->reply(htmlPage(400, QStringLiteral("Unknown client.")));
        return;
    }
    if (!isLoopbackRedirect(redirect)) {
        exchange->reply(
            htmlPage(400, QStringLiteral("The redirect address is not a loopback address.")));
        return;
    }
    const QString state = value("state");
    // The client's state goes back with errors as well as with codes. One that was sent empty
    // comes back empty, and one that wasn't sent is left out.
    const auto redirectWith = [&](QList<std::pair<QString, QString>> parameters) {
        if (!state.isEmpty() || query.hasQueryItem(QStringLiteral("state")))
            parameters.append({ QStringLiteral("state"), state });
        exchange->reply(HttpReply::redirect(withParameters(redirect, parameters)));
    };
    const auto fail = [&](const QString &error, const QString &description) {
        qCDebug(lcSignIn) << "authorize refused:" << error;
        redirectWith({ { QStringLiteral("error"), error },
                       { QStringLiteral("error_description"), description } });
    };
    // Denial comes before the checks on response type and challenge, so a denied client gets the
    // set error whatever it sent for those.
    if (m_deny) {
        fail(m_denyError, QStringLiteral("The user did not allow the sign-in."));
        return;
    }
    if (value("response_type") != QLatin1String("code")) {
        fail(QStringLiteral("unsupported_response_type"),
             QStringLiteral("Only \"code\" is served."));
        return;
    }
    // A missing method fails here too, as its value is then empty. PKCE would read that as
    // "plain", which isn't served.
    if (value("code_challenge_method") != QLatin1String("S256")
        || !isValidChallenge(value("code_challenge"))) {
        fail(QStringLiteral("invalid_request"),
             QStringLiteral("A code_challenge with the method S256 is required."));
        return;
    }
    // The redirect address is kept as the text that came in, since the token request must repeat
    // it character for character and a QUrl could write it differently.
    PendingSignIn pending { redirectText,
                            value("code_challenge"),
                            value("scope"),
                            state,
                            !state.isEmpty() || query.hasQueryItem(QStringLiteral("state")),
                            QDateTime::currentDateTimeUtc().addSecs(TicketLifetimeSeconds) };
    if (!m_signInPage) {
        exchange->reply(redirectWithCode(pending));
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Expired tickets go first, so that a live one is dropped only when the table is really full.
    // With 64 live tickets one is erased and the new one makes 64 again. Keys are random, so the
    // one erased isn't necessarily the oldest.
    m_tickets.removeIf([&now](const auto &entry) { return entry.value().expiresAt < now; });
    while (m_tickets.size() >= MaxTickets)
        m_tickets.erase(m_tickets.begin());
    // The ticket in the page's hidden field is what leads handleConfirm() back to the checked
    // request; the address and challenge are not sent through the browser again.
    const QString ticket = urlSafe(randomBytes(24));
    m_tickets.insert(ticket, pending);
    exchange->reply(signInPage(ticket));
}

// Stores what tokenAnswer() will check the exchange against: client, redirect address, challenge
// and expiry. codeIssued() is emitted before the redirect is sent, because the callers reply with
// the returned value.
HttpReply SignInService::redirectWithCode(const PendingSignIn &pending)
{
    const QString code = urlSafe(randomBytes(32));
    m_codes.insert(code,
                   CodeGrant { m_clientId, pending.redirectUri, pending.challenge, pending.scope,
                               QDateTime::currentDateTimeUtc().addSecs(m_codeLifetime) });
    ++m_codesIssued;
    emit codeIssued();
    QList<std::pair<QString, QString>> parameters { { QStringLiteral("code"), code } };
    if (pending.hasState)
        parameters.append({ QStringLiteral("state"), pending.state });
    return HttpReply::redirect(
        withParameters(QUrl(pending.redirectUri, QUrl::StrictMode), parameters));
}

HttpReply SignInService::signInPage(const QString &ticket) const
{
    // The name is shown, or the email when there is no name. The email follows in brackets only
    // when it says something new, so an account with just an email shows it once.
    const QString who = m_account.name.isEmpty() ? m_account.email : m_account.name;
    const QString email = m_account.email.isEmpty() || m_account.email == who
        ? QString()
        : QStringLiteral(" <span>(%1)</span>").arg(m_account.email.toHtmlEscaped());
    // The four values go into one arg() call, which replaces them in a single pass, so a name
    // containing "%3" stays as it is. The email is already escaped and wrapped in its span. A
    // percent sign followed by a digit in the page's styles would be taken for a placeholder.
    const QString page
        = QStringLiteral(
              "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
              "<title>Sign in to QuorLaunch</title>"
              "<style>body{font-family:sans-serif;background:#211A26;color:#F4EEF6;display:flex;"
              "justify-content:center;padding-top:15vh}form{background:#2D2533;padding:36px;"
              "border:1px solid #4A4053;width:348px}span{color:#B3A8BC}button{font-size:16px;"
              "padding:10px 28px;margin-right:8px;border:0;border-radius:4px}"
              "button[value=allow]{background:#F2B01E;color:#2A1E05;font-weight:bold}</style></"
              "head>"
              "<body><form method=\"post\" action=\"%1\">"
              "<h1>Quorware Account</h1><p>Sign in to QuorLaunch as <b>%2</b>%3.</p>"
              "<input type=\"hidden\" name=\"ticket\" value=\"%4\">"
              "<button type=\"submit\" name=\"choice\" value=\"allow\" autofocus>Sign in</button>"
              "<button type=\"submit\" name=\"choice\" value=\"deny\">Cancel</button>"
              "</form></body></html>")
              .arg(ConfirmPath, who.toHtmlEscaped(), email, ticket);
    // A ticket works once, so a page taken from a cache would offer buttons that no longer lead
    // anywhere.
    return HttpReply::withStatus(200, page.toUtf8(), "text/html; charset=utf-8")
        .addHeader("Cache-Control", "no-store");
}

void SignInService::handleConfirm(HttpExchange *exchange)
{
    const HttpRequest &request = exchange->request();
    if (request.method != "POST") {
        exchange->reply(HttpReply::withStatus(405).addHeader("Allow", "POST"));
        return;
    }
    // Both stay empty when the body can't be decoded, which ends in the "expired" answer below. If
    // a field is repeated, the last value counts.
    QString ticket;
    QString choice;
    if (const auto fields = decodeForm(request.body)) {
        for (const auto &[name, value] : *fields) {
            if (name == QLatin1String("ticket"))
                ticket = value;
            else if (name == QLatin1String("choice"))
                choice = value;
        }
    }
    const auto found = m_tickets.constFind(ticket);
    // Without a live ticket no redirect address is known, so the answer is a page and not a
    // redirect.
    if (ticket.isEmpty() || found == m_tickets.cend()
        || found->expiresAt < QDateTime::currentDateTimeUtc()) {
        if (found != m_tickets.cend())
            m_tickets.remove(ticket);
        exchange->reply(htmlPage(
            400, QStringLiteral("This sign-in page has expired. Start the sign-in again.")));
        return;
    }
    // The entry is copied before remove() makes the iterator invalid. Removing it before either
    // answer lets a ticket settle once: a second press of a button gets the "expired" page.
    const PendingSignIn pending = *found;
    m_tickets.remove(ticket);
    // Anything but "allow" is a cancellation, a missing choice included.
    if (choice != QLatin1String("allow")) {
        QList<std::pair<QString, QString>> parameters {
            { QStringLiteral("error"), QStringLiteral("access_denied") },
            { QStringLiteral("error_description"),
              QStringLiteral("The user cancelled the sign-in.") }
        };
        if (pending.hasState)
            parameters.append({ QStringLiteral("state"), pending.state });
        exchange->reply(HttpReply::redirect(
            withParameters(QUrl(pending.redirectUri, QUrl::StrictMode), parameters)));
        return;
    }
    exchange->reply(redirectWithCode(pending));
}

// A script comes before the stall and the stall before real service. Scripted replies go out
// without a look at the request body, so they spend no code and issue no token.
void SignInService::handleToken(HttpExchange *exchange)
{
    const HttpRequest &request = exchange->request();
    if (request.method != "POST") {
        exchange->reply(HttpReply::withStatus(405).addHeader("Allow", "POST"));
        return;
    }
    if (!m_script.isEmpty()) {
        // Walk the script: each step answers its `times` requests.
        int index = 0;
        // With steps of 2 and 1 times, requests 1 and 2 get the first step and request 3 the
        // second. For request 4 the walk passes the end and normal handling takes over. A step
        // with times 0 or less still answers once.
        int used = m_scriptUsed;
        while (index < m_script.size() && used >= std::max(1, m_script.at(index).times)) {
            used -= std::max(1, m_script.at(index).times);
            ++index;
        }
        if (index < m_script.size()) {
            ++m_scriptUsed;
            exchange->reply(m_script.at(index));
            return;
        }
    }
    if (m_stall) {
        // The exchange is left open without a reply until setTokenStall(false) hands it to
        // serveToken().
        m_stalled.append(exchange);
        return;
    }
    serveToken(exchange);
}

// The request is judged at this moment, so a code that ran out while its request was held is
// refused.
void SignInService::serveToken(HttpExchange *exchange)
{
    exchange->reply(tokenAnswer(exchange->request()));
}

// The refusals of tokenAnswer() all pass through here, so each of them emits
// tokenRequestRefused(), before the reply is sent.
HttpReply SignInService::refuse(int status, const QString &error, const QString &description)
{
    qCDebug(lcSignIn) << "token request refused:" << error;
    emit tokenRequestRefused(error);
    HttpReply reply = HttpReply::json(
        QJsonDocument(QJsonObject { { QStringLiteral("error"), error },
                                    { QStringLiteral("error_description"), description } })
            .toJson(QJsonDocument::Compact),
        status);
    reply.addHeader("Cache-Control", "no-store");
    return reply;
}

HttpReply SignInService::tokenAnswer(const HttpRequest &request)
{
    // Parameters after a semicolon are cut off, so a content type with "; charset=UTF-8" is
    // accepted.
    const QByteArray contentType = request.header("Content-Type").split(';').value(0).trimmed();
    if (contentType.compare("application/x-www-form-urlencoded", Qt::CaseInsensitive) != 0)
        return refuse(400, QStringLiteral("invalid_request"),
                      QStringLiteral("The body must be application/x-www-form-urlencoded."));
    QString formError;
    const auto fields = decodeForm(request.body, &formError);
    if (!fields)
        return refuse(400, QStringLiteral("invalid_request"), formError);
    QHash<QString, QString> form;
    for (const auto &[name, value] : *fields) {
        // A plain insert would silently keep the last of two values, so repeated names are refused
        // here.
        if (form.contains(name))
            return refuse(400, QStringLiteral("invalid_request"),
                          QStringLiteral("The parameter %1 is given twice.").arg(name));
        form.insert(name, value);
    }
    const QString clientId = form.value(QStringLiteral("client_id"));
    if (clientId.isEmpty())
        return refuse(400, QStringLiteral("invalid_request"),
                      QStringLiteral("client_id is missing."));
    if (clientId != m_clientId)
        return refuse(401, QStringLiteral("invalid_client"), QStringLiteral("Unknown client."));

    const QString grantType = form.value(QStringLiteral("grant_type"));
    QJsonObject answer;
    if (grantType == QLatin1String("authorization_code")) {
        const QString code = form.value(QStringLiteral("code"));
        const QString redirectUri = form.value(QStringLiteral("redirect_uri"));
        const QString verifier = form.value(QStringLiteral("code_verifier"));
        // Incomplete requests are turned away before the code is looked up, so they don't use it
        // up.
        if (code.isEmpty() || redirectUri.isEmpty() || verifier.isEmpty())
            return refuse(400, QStringLiteral("invalid_request"),
                          QStringLiteral("code, redirect_uri and code_verifier are required."));
        if (const auto used = m_usedCodes.constFind(code); used != m_usedCodes.cend()) {
            // A code that comes back may have been stolen: what it gave is revoked.
            for (const QString &token : *used)
                m_refreshTokens.remove(token);
            return refuse(400, QStringLiteral("invalid_grant"),
                          QStringLiteral("The code has been used already."));
        }
        const auto it = m_codes.constFind(code);
        if (it == m_codes.cend())
            return refuse(400, QStringLiteral("invalid_grant"), QStringLiteral("Unknown code."));
        // A copy, since the iterator is invalid once the entry is removed on the next line.
        const CodeGrant grant = *it;
        // A code is good for one exchange, whatever its outcome.
        m_codes.remove(code);
        // The list is empty until tokens are issued. After a failed exchange, another try with the
        // code is therefore told it was used, and there is nothing to revoke.
        m_usedCodes.insert(code, {});
        if (QDateTime::currentDateTimeUtc() >= grant.expiresAt)
            return refuse(400, QStringLiteral("invalid_grant"),
                          QStringLiteral("The code has expired."));
        if (grant.clientId != clientId || grant.redirectUri != redirectUri)
            return refuse(400, QStringLiteral("invalid_grant"),
                          QStringLiteral("The code was issued to another client or address."));
        // The form is tested first, so codeChallengeFor() hashes only ASCII verifiers.
        if (!isValidVerifier(verifier) || !sameText(codeChallengeFor(verifier), grant.challenge))
            return refuse(400, QStringLiteral("invalid_grant"),
                          QStringLiteral("The code_verifier does not match the code_challenge."));
        QString refresh;
        // The tokens are for the account set at this moment; the code itself carries none.
        answer = mintTokens(m_account, grant.scope, clientId, true, &refresh);
        // Notes the refresh token under the code, so that the check above can revoke it if the
        // code comes back.
        m_usedCodes[code].append(refresh);
        ++m_codeGrants;
    } else if (grantType == QLatin1String("refresh_token")) {
        const QString token = form.value(QStringLiteral("refresh_token"));
        if (token.isEmpty())
            return refuse(400, QStringLiteral("invalid_request"),
                          QStringLiteral("refresh_token is missing."));
        const auto it = m_refreshTokens.constFind(token);
        // A token of another client gets the same answer as an unknown one.
        if (it == m_refreshTokens.cend() || it->clientId != clientId)
            return refuse(400, QStringLiteral("invalid_grant"),
                          QStringLiteral("The refresh token is not valid."));
        // Copied because the removal and the insert in mintTokens() change the table the iterator
        // points into.
        const RefreshGrant grant = *it;
        // With rotation a refresh token works once and the answer brings its successor. Without it
        // the old token stays valid and the answer has no "refresh_token", so the client keeps
        // using the one it has.
        if (m_rotateRefreshTokens)
            m_refreshTokens.remove(token);
        answer = mintTokens(grant.account, grant.scope, clientId, m_rotateRefreshTokens, nullptr);
        ++m_refreshGrants;
    } else if (grantType.isEmpty()) {
        return refuse(400, QStringLiteral("invalid_request"),
                      QStringLiteral("grant_type is missing."));
    } else {
        return refuse(400, QStringLiteral("unsupported_grant_type"),
                      QStringLiteral("Only authorization_code and refresh_token are served."));
    }
    // Reached only after a successful grant, since the refusals above have returned already.
    emit tokensIssued(grantType);
    HttpReply reply = HttpReply::json(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    reply.addHeader("Cache-Control", "no-store").addHeader("Pragma", "no-cache");
    return reply;
}

} // namespace ql::dev
