/*
 * Runs the browser sign-in and keeps the resulting session alive. signIn opens a local listener
 * and emits the authorisation URL; the browser's callback brings a code, exchangeCode trades it
 * for tokens, and applyTokens keeps them in memory and stores the refresh token and account id.
 * Later, withAccessToken answers from memory or queues the caller behind a single refresh. Network
 * answers and the background vault read arrive asynchronously, so each remembers the m_attempt
 * value it started with and is discarded or only releases its waiters if that number has moved on.
 */
#include "core/auth.h"

#include "core/credentialstore.h"
#include "platform/credentialvault.h"

#include <QCryptographicHash>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcAuth, "ql.core.auth")

namespace ql {

namespace {

const QString clientId = QStringLiteral("quorlaunch");
// Vault entries are written and deleted under these names; after a change of name, signOut would
// no longer remove entries stored earlier.
const QString refreshTokenName = QStringLiteral("refresh-token");
const QString accountIdName = QStringLiteral("account-id");
// Dynamic properties kept on each loopback socket: whether it has been answered, and the attempt
// number current when it was accepted.
const char repliedProperty[] = "ql_replied";
const char attemptProperty[] = "ql_attempt";

const QByteArray cancelledPage
    = "<!doctype html><title>QuorLaunch</title><p>Sign-in was cancelled. You can close this "
      "tab.</p>";
const QByteArray signedInPage
    = "<!doctype html><title>QuorLaunch</title><p>You are signed in. You can close this tab and "
      "return to QuorLaunch.</p>";
const QByteArray notValidPage
    = "<!doctype html><title>QuorLaunch</title><p>This sign-in link is not valid.</p>";

// application/x-www-form-urlencoded with every reserved character escaped: QUrlQuery would leave
// "+" as it is, which the server reads as a space.
QByteArray encodeForm(const QList<std::pair<QString, QString>> &form)
{
    // Pairs keep their order. For example, the pair "a b" and "1+2" becomes a%20b=1%2B2.
    QByteArray out;
    for (const auto &[name, value] : form) {
        if (!out.isEmpty())
            out.append('&');
        out.append(QUrl::toPercentEncoding(name));
        out.append('=');
        out.append(QUrl::toPercentEncoding(value));
    }
    return out;
}

// Bytes that are not a JSON object give an empty object, so callers test for the keys they need
// instead of handling a parse error.
QJsonObject parseObject(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

} // namespace

Auth::Auth(const QString &authBase, QNetworkAccessManager *network, QObject *parent)
    : Auth(authBase, network,
           std::shared_ptr<platform::CredentialVault>(platform::createSystemCredentialVault()),
           parent)
{
}

// The empty deleter lets a borrowed vault travel as a shared_ptr without being destroyed by it. A
// null vault stays null, and nothing is stored.
Auth::Auth(const QString &authBase, QNetworkAccessManager *network,
           platform::CredentialVault *vault, QObject *parent)
    : Auth(authBase, network,
           vault ? std::shared_ptr<platform::CredentialVault>(vault,
                                                              [](platform::CredentialVault *) {})
                 : std::shared_ptr<platform::CredentialVault>(),
           parent)
{
    m_vaultBorrowed = vault != nullptr;
}

Auth::Auth(const QString &authBase, QNetworkAccessManager *network,
           std::shared_ptr<platform::CredentialVault> vault, QObject *parent)
    : QObject(parent)
    , m_authBase(authBase)
    , m_network(network)
{
    // m_vault is a plain view of the object m_sharedVault owns. The background read copies the
    // shared pointer, so the wrapper can outlive this object.
    if (vault) {
        m_sharedVault = std::make_shared<SerializedVault>(std::move(vault));
        m_vault = m_sharedVault.get();
    }
}

// Waiting callbacks are dropped unanswered: their owners are going away with the program.
Auth::~Auth()
{
    // With a borrowed vault the reading thread's shared_ptr keeps only the wrapper alive, not the
    // caller's vault, so the read has to end here. A vault held by a real shared_ptr needs no
    // wait.
    if (m_vaultBorrowed && m_restoreRead.isRunning())
        m_restoreRead.waitForFinished();
}

QString Auth::randomUrlSafe(int n)
{
    // Works in whole 32-bit words: 48 gives 12 words, 48 bytes and 64 characters, and 24 gives 32
    // characters. A length that is not a multiple of 4 is rounded down.
    std::vector<quint32> words(std::size_t(n / 4));
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray bytes(reinterpret_cast<const char *>(words.data()), n / 4 * 4);
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QJsonObject Auth::decodeJwtPayload(const QString &token)
{
    // The payload is the second of the dot-separated parts. A text without a dot, the empty one
    // included, yields no claims.
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return {};
    const QByteArray payload
        = QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding);
    return parseObject(payload);
}

// Emits only on a real change, and after the new value is in place, so receivers can read state()
// directly.
void Auth::setState(int state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

// Makes answers still on their way stale. A refresh begun at attempt 3 finds m_attempt at 4 after
// a sign-out and applies nothing.
void Auth::endAttempt()
{
    ++m_attempt;
    // A refresh still in flight belongs to the ended attempt: its answer will only release the
    // callers waiting on it now, and a new caller starts a refresh of its own.
    if (m_refreshing) {
        // The running refresh's handler shares this list, so callbacks moved here are still
        // answered after the member lets go of it below.
        if (m_refreshWaiters)
            m_refreshWaiters->append(std::exchange(m_pendingTokenCallbacks, {}));
        m_refreshing = false;
        m_refreshWaiters.reset();
    }
}

void Auth::signIn()
{
    // An earlier sign-in has to be closed down first: its listener and timer would otherwise be
    // lost when the members are overwritten, and its code exchange could still finish.
    stopListening();
    endAttempt();

    m_server = new QTcpServer(this);
    // Port 0 lets the system pick a free port, which is why the redirect URI is built only after
    // listen() has succeeded.
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        qCWarning(lcAuth, "cannot open the sign-in listener: %s",
                  qUtf8Printable(m_server->errorString()));
        stopListening();
        emit signInFailed(tr("QuorLaunch could not open a local port for sign-in. Restart "
                             "QuorLaunch and try again."));
        return;
    }
    connect(m_server, &QTcpServer::newConnection, this, &Auth::onNewConnection);

    m_codeVerifier = randomUrlSafe(48);
    m_expectedState = randomUrlSafe(24);
    m_redirectUri = QStringLiteral("http://127.0.0.1:%1/auth/callback").arg(m_server->serverPort());

    // The browser URL carries only this hash. The verifier itself goes out later with the code,
    // which lets the server check that both requests come from the same client.
    const QByteArray challenge
        = QCryptographicHash::hash(m_codeVerifier.toLatin1(), QCryptographicHash::Sha256)
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);

    QUrl url(m_authBase + QStringLiteral("/connect/authorize"), QUrl::TolerantMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), clientId);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("redirect_uri"), m_redirectUri);
    query.addQueryItem(QStringLiteral("scope"),
                       QStringLiteral("openid email profile offline_access"));
    query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    query.addQueryItem(QStringLiteral("state"), m_expectedState);
    url.setQuery(query);

    m_signInTimer = new QTimer(this);
    m_signInTimer->setSingleShot(true);
    connect(m_signInTimer, &QTimer::timeout, this, &Auth::onSignInTimeout);
    m_signInTimer->start(m_signInTimeoutMs);

    qCInfo(lcAuth, "sign-in started, listening on port %u", unsigned(m_server->serverPort()));
    // The listener, expected state and timer are all ready before browserRequested goes out, so a
    // receiver may open the URL at once and already sees SigningIn.
    setState(SigningIn);
    emit browserRequested(url);
}

void Auth::cancelSignIn()
{
    stopListening();
    endAttempt();
    setState(SignedOut);
}

// The attempt number stays as it is. No code exchange can be running here, because
// handleCallbackRequest stops the timer before it starts one.
void Auth::onSignInTimeout()
{
    qCInfo(lcAuth, "sign-in timed out");
    stopListening();
    setState(SignedOut);
    emit signInFailed(tr("Sign-in timed out. Select Sign in to try again."));
}

// May be called repeatedly, with or without a sign-in in progress. Deletion is deferred because
// the call can come from the timer's own timeout signal, and the pointers are cleared at once
// because a null m_server marks that nothing is being waited for.
void Auth::stopListening()
{
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    if (m_signInTimer) {
        m_signInTimer->stop();
        m_signInTimer->deleteLater();
        m_signInTimer = nullptr;
    }
}

void Auth::onNewConnection()
{
    QTcpServer *server = qobject_cast<QTcpServer *>(sender());
    if (!server)
        return;
    // Takes every connection queued so far, since several may be waiting by the time this slot
    // runs.
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        // The connection outlives the listener, so that a page written just before the sign-in
        // ends still reaches the browser.
        socket->setParent(this);
        // Ties the connection to the sign-in under way now; handleCallbackRequest compares this
        // number with m_attempt before accepting a code.
        socket->setProperty(attemptProperty, m_attempt);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this,
                [this, socket] { handleCallbackRequest(socket); });
        // A browser sends its request line at once. A connection that sends nothing, or only
        // trickles, is closed once the spell has passed since it opened: restarting the spell
        // on every byte would let anyone on this machine hold connections open for hours.
        auto *idle = new QTimer(socket);
        // The timer is a child of the socket, so it goes away with a connection that closes
        // earlier.
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
        idle->start(m_callbackIdleTimeoutMs);
    }
}

// Runs on each readyRead, so a request may arrive in pieces. It peeks until the request line is
// complete, then answers once: 404 for another path, 400 for a state that does not match, 200 for
// the awaited callback.
void Auth::handleCallbackRequest(QTcpSocket *socket)
{
    // Headers that arrive after the reply are read and thrown away, so the request is not handled
    // a second time.
    if (socket->property(repliedProperty).toBool()) {
        socket->readAll();
        return;
    }

    // The request line must end within the limit; a longer one is not a browser's callback.
    const QByteArray head = socket->peek(MaxCallbackLineBytes + 2);
    const qsizetype newline = head.indexOf('\n');
    if (newline < 0) {
        // 8193 bytes without a newline can still be a full-length line plus its CR, so only 8194
        // are too many. Shorter input stays unread in the socket and is peeked at again when more
        // arrives.
        if (head.size() > MaxCallbackLineBytes + 1) {
            qCWarning(lcAuth, "sign-in listener: request line too long, connection closed");
            socket->abort();
        }
        return;
    }
    const qsizetype lineLength
        = newline > 0 && head.at(newline - 1) == '\r' ? newline - 1 : newline;
    // Catches a line ended by LF alone: with the newline at index 8193 and no CR before it, the
    // length is 8193, one over the limit.
    if (lineLength > MaxCallbackLineBytes) {
        qCWarning(lcAuth, "sign-in listener: request line too long, connection closed");
        socket->abort();
        return;
    }
    // Only the request line matters. "GET /auth/callback?code=a&state=b HTTP/1.1" splits into
    // three words, and the second is the target; a line without a second word leaves it empty and
    // ends in the 404 below.
    const QByteArray line = socket->read(newline + 1).trimmed();
    const QList<QByteArray> words = line.split(' ');
    const QByteArray target = words.size() > 1 ? words.at(1) : QByteArray();
    const QUrl url(QString::fromLatin1(target), QUrl::TolerantMode);

    // A browser may ask for other paths, such as an icon. The reply leaves the expected state
    // untouched, so the real callback can still follow.
    if (url.path(QUrl::FullyDecoded) != QLatin1String("/auth/callback")) {
        writeHttpReply(socket, 404, "Not Found", {});
        return;
    }

    const QUrlQuery query(url);
    const QString givenState = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    // A connection opened for a sign-in that has ended since (cancelled, timed out, replaced)
    // finds no sign-in waiting, even when it carries that sign-in's state.
    const bool waiting = m_server && socket->property(attemptProperty).toULongLong() == m_attempt;
    // The check for an empty expected state matters once it has been used: a request without a
    // state parameter would otherwise match the cleared value.
    if (waiting && !m_expectedState.isEmpty() && m_expectedState == givenState) {
        // The state works once. Repeating the same callback URL, as a page reload does, gets the
        // 400 reply.
        m_expectedState.clear();
        const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
        // The right state without a code means that the server sent the browser back without
        // granting the sign-in.
        if (code.isEmpty()) {
            qCInfo(lcAuth, "sign-in cancelled in the browser");
            writeHttpReply(socket, 200, "OK", cancelledPage);
            stopListening();
            setState(SignedOut);
            emit signInFailed(tr("Sign-in was cancelled."));
            return;
        }
        writeHttpReply(socket, 200, "OK", signedInPage);
        // The browser has answered: the wait for it is over, and the exchange has a time-out of
        // its own. A time-out firing now would report a failure just before the sign-in succeeds.
        if (m_signInTimer)
            m_signInTimer->stop();
        // The listener stays open until the exchange is answered; its handler calls stopListening.
        exchangeCode(code);
        return;
    }
    writeHttpReply(socket, 400, "Bad Request", notValidPage);
}

void Auth::writeHttpReply(QTcpSocket *socket, int status, const QByteArray &reason,
                          const QByteArray &body)
{
    // Marks the socket before writing, so that further input on it is only drained.
    socket->setProperty(repliedProperty, true);
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
        + "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
          "Content-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    socket->write(reply);
    // Closes the connection only after the pending bytes are written; abort() would discard the
    // page.
    socket->disconnectFromHost();
}

// Shared by the code exchange and the refresh. The caller connects to the reply and has to delete
// it.
QNetworkReply *Auth::postTokenRequest(const QList<std::pair<QString, QString>> &form)
{
    QNetworkRequest request(
        QUrl(m_authBase + QStringLiteral("/connect/token"), QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    // A stalled token request would hold every authenticated call; the body carries a code or a
    // refresh token, so it must never follow a redirect to another host.
    request.setTransferTimeout(m_tokenRequestTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    return m_network->post(request, encodeForm(form));
}

// Sends the redirect URI and verifier kept since signIn, because the server checks them against
// the authorisation request.
void Auth::exchangeCode(const QString &code)
{
    QNetworkReply *reply = postTokenRequest({
        { QStringLiteral("grant_type"), QStringLiteral("authorization_code") },
        { QStringLiteral("client_id"), clientId },
        { QStringLiteral("code"), code },
        { QStringLiteral("redirect_uri"), m_redirectUri },
        { QStringLiteral("code_verifier"), m_codeVerifier },
    });
    const quint64 attempt = m_attempt;
    connect(reply, &QNetworkReply::finished, this, [this, reply, attempt] {
        reply->deleteLater();
        if (attempt != m_attempt)
            return; // the user cancelled, signed out or started again meanwhile
        stopListening();
        m_codeVerifier.clear();
        // A reply aborted by the time-out is closed and counts as an empty answer, which leads to
        // the failure branch below.
        const QJsonObject answer = parseObject(reply->isOpen() ? reply->readAll() : QByteArray());
        if (reply->error() == QNetworkReply::NoError
            && answer.contains(QLatin1String("access_token"))) {
            qCInfo(lcAuth, "signed in");
            // Tokens go in before the state changes, so a receiver that sees SignedIn can already
            // get an access token.
            applyTokens(answer);
            setState(SignedIn);
            return;
        }
        qCWarning(lcAuth, "code exchange failed: status %d, network error %d",
                  reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                  int(reply->error()));
        setState(SignedOut);
        emit signInFailed(tr("Quorware Account did not complete the sign-in. Try again."));
    });
}

// Takes over a token answer from either a code exchange or a refresh. Fields the answer lacks,
// such as a new refresh token or a name, leave the earlier values standing.
void Auth::applyTokens(const QJsonObject &answer)
{
    m_accessToken = answer.value(QLatin1String("access_token")).toString();
    const qint64 expiresIn = answer.value(QLatin1String("expires_in")).toInt(300);
    // The token is retired 60 seconds early so that it does not expire on its way to the server,
    // but is used for at least 30 seconds: 3600 gives 3540, and 60 gives 30. A missing lifetime
    // counts as 300, which gives 240.
    m_accessExpiry = QDateTime::currentDateTimeUtc().addSecs(std::max<qint64>(expiresIn - 60, 30));

    const QJsonValue refresh = answer.value(QLatin1String("refresh_token"));
    if (refresh.isString() && !refresh.toString().isEmpty()) {
        m_refreshToken = refresh.toString();
        // A failed write costs only the stored copy; the token in memory keeps working.
        if (!m_vault || !writeSecret(*m_vault, refreshTokenName, m_refreshToken))
            qCWarning(lcAuth, "cannot store the refresh token; the session ends with the program");
    }

    // The ID token is the first choice for claims. An answer without a readable one falls back to
    // the access token, which yields claims only if it is a JWT too.
    QJsonObject claims = decodeJwtPayload(answer.value(QLatin1String("id_token")).toString());
    if (claims.isEmpty())
        claims = decodeJwtPayload(m_accessToken);

    const QString sub = claims.value(QLatin1String("sub")).toString();
    // The vault is written only when the account id differs from the one held, so routine
    // refreshes skip this write.
    if (!sub.isEmpty() && sub != m_accountId) {
        m_accountId = sub;
        if (!m_vault || !writeSecret(*m_vault, accountIdName, m_accountId))
            qCWarning(lcAuth, "cannot store the account id");
    }

    // The display name is the first non-empty value among name, email and account id.
    QString name = claims.value(QLatin1String("name")).toString();
    if (name.isEmpty())
        name = claims.value(QLatin1String("email")).toString();
    if (name.isEmpty())
        name = sub;
    if (!name.isEmpty() && name != m_displayName) {
        m_displayName = name;
        emit stateChanged();
    }
}

// Answers at once from memory, or at once with an empty text when there is no refresh token.
// Otherwise the caller is queued, and callers that arrive during a refresh share its result
// instead of sending requests of their own.
void Auth::withAccessToken(TokenCallback callback)
{
    if (!m_accessToken.isEmpty() && QDateTime::currentDateTimeUtc() < m_accessExpiry) {
        callback(m_accessToken);
        return;
    }
    if (m_refreshToken.isEmpty()) {
        callback(QString());
        return;
    }
    m_pendingTokenCallbacks.append(std::move(callback));
    if (!m_refreshing)
        refreshTokens();
}

void Auth::refreshTokens()
{
    if (m_refreshing)
        return;
    m_refreshing = true;
    // One list with two holders, this member and the handler below. It stays empty unless
    // endAttempt moves the waiting callers into it.
    auto waiters = std::make_shared<QList<TokenCallback>>();
    m_refreshWaiters = waiters;
    const quint64 attempt = m_attempt;

    QNetworkReply *reply = postTokenRequest({
        { QStringLiteral("grant_type"), QStringLiteral("refresh_token") },
        { QStringLiteral("client_id"), clientId },
        { QStringLiteral("refresh_token"), m_refreshToken },
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, attempt, waiters] {
        reply->deleteLater();
        if (attempt != m_attempt) {
            // An answer for an ended attempt: it must not bring back tokens after a sign-out.
            const QList<TokenCallback> callbacks = std::exchange(*waiters, {});
            for (const TokenCallback &callback : callbacks)
                callback(QString());
            return;
        }
        // Cleared before the callbacks run, so a callback that asks for a token again can start a
        // new refresh.
        m_refreshing = false;
        m_refreshWaiters.reset();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonObject answer = parseObject(reply->isOpen() ? reply->readAll() : QByteArray());

        // A sign-in that times out or is cancelled in the browser sets SignedOut without changing
        // m_attempt, so a refresh from that time passes the check above and has to be stopped
        // here.
        if (m_state == SignedOut) {
            flushPending(QString());
            return;
        }
        if (reply->error() == QNetworkReply::NoError
            && answer.contains(QLatin1String("access_token"))) {
            applyTokens(answer);
            flushPending(m_accessToken);
            return;
        }
        // Only 400 and 401 count as the server refusing the refresh token. After a time-out, a
        // lost network or a 503 the session is kept, and the next withAccessToken call tries
        // again.
        if (status == 400 || status == 401) {
            qCInfo(lcAuth, "refresh refused with status %d", status);
            if (m_vault) {
                deleteSecret(*m_vault, refreshTokenName);
                deleteSecret(*m_vault, accountIdName);
            }
            if (m_state == SigningIn) {
                // A new sign-in is under way and goes on; only the dead session is cleared. The
                // account id goes too, so that the sign-in stores it again even for the same
                // account (its stored copy was just deleted).
                m_refreshToken.clear();
                m_accessToken.clear();
                m_accountId.clear();
            } else {
                stopListening();
                m_accessToken.clear();
                m_refreshToken.clear();
                m_displayName.clear();
                m_accountId.clear();
                setState(SignedOut);
                emit signInFailed(tr("Your session has ended. Sign in again."));
            }
        } else {
            qCWarning(lcAuth, "refresh failed: status %d, network error %d", status,
                      int(reply->error()));
        }
        flushPending(QString());
    });
}

void Auth::flushPending(const QString &token)
{
    // The list is emptied before the first call, because a callback may call withAccessToken and
    // append to it while this loop runs.
    const QList<TokenCallback> callbacks = std::exchange(m_pendingTokenCallbacks, {});
    for (const TokenCallback &callback : callbacks)
        callback(token);
}

// The next withAccessToken call then has to refresh, whatever expiry is still recorded. ApiClient
// relies on this for its second try.
void Auth::invalidateAccessToken()
{
    m_accessToken.clear();
}

void Auth::restoreSession()
{
    if (m_vault)
        applyStoredSession(readStoredSession(*m_vault));
}

void Auth::restoreSessionInBackground()
{
    if (!m_sharedVault || m_restoring)
        return;
    m_restoring = true;
    const quint64 attempt = m_attempt;
    QPromise<StoredSession> promise;
    m_restoreRead = promise.future();
    // Marks the future as running before the thread exists, so the destructor's isRunning() check
    // also covers a thread that has not begun its work.
    promise.start();
    // A thread of its own, not the pool: file work that fills the pool must not hold up the
    // sign-in, and a vault that never answers holds up nothing else.
    std::thread([promise = std::move(promise), vault = m_sharedVault]() mutable {
        promise.addResult(readStoredSession(*vault));
        promise.finish();
    }).detach();
    // The watcher lives on this object's thread, so its finished handler runs there and may touch
    // the members; the reading thread touches only the promise and the vault.
    auto *watcher = new QFutureWatcher<StoredSession>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, attempt] {
        watcher->deleteLater();
        m_restoring = false;
        // A read that ended without delivering a result leaves the session as it is.
        if (watcher->future().resultCount() == 0)
            return;
        // A sign-in, its cancel or a sign-out since the read began has decided instead.
        if (attempt != m_attempt || m_state != SignedOut)
            return;
        applyStoredSession(watcher->future().result());
    });
    // Set after the connection is made, so that a read which has already finished is still
    // reported.
    watcher->setFuture(m_restoreRead);
}

void Auth::applyStoredSession(const StoredSession &stored)
{
    if (stored.refreshToken.isEmpty())
        return;
    m_refreshToken = stored.refreshToken;
    // A failed read of the id is kept apart from an empty one, and leaves m_accountId alone.
    if (stored.accountIdRead)
        m_accountId = stored.accountId;
    // The session counts as signed in before the server has confirmed it; a refused refresh takes
    // that back. If a receiver of stateChanged asks for a token here, that starts the refresh, and
    // the call below returns without a second one.
    setState(SignedIn);
    refreshTokens();
}

// endAttempt comes first so that a refresh in flight cannot put tokens back, and the state changes
// last so that receivers of stateChanged find the name and account id already empty.
void Auth::signOut()
{
    stopListening();
    endAttempt();
    if (m_vault) {
        deleteSecret(*m_vault, refreshTokenName);
        deleteSecret(*m_vault, accountIdName);
    }
    m_accessToken.clear();
    m_refreshToken.clear();
    m_displayName.clear();
    m_accountId.clear();
    setState(SignedOut);
}

} // namespace ql
