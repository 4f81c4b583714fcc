#pragma once

#include "core/credentialstore.h"

#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

class QJsonObject;
class QNetworkReply;
class QNetworkAccessManager;
class QTcpServer;
class QTcpSocket;
class QTimer;

namespace ql {

namespace platform {
class CredentialVault;
}

// The sign-in state; the controller exposes the same numbers.
enum AuthState : int { SignedOut = 0, SigningIn = 1, SignedIn = 2 };

// Signs the user in to a Quorware Account (authorisation code with PKCE through the system
// browser and a loopback listener on 127.0.0.1), keeps the session with a refresh token held in
// the credential vault, and hands access tokens to the API client. GUI thread only.
class Auth : public QObject
{
    Q_OBJECT

public:
    using TokenCallback = std::function<void(const QString &token)>;

    // Time limits; tests may shorten them.
    static constexpr int DefaultSignInTimeoutMs = 300000; // waiting for the browser
    static constexpr int DefaultTokenRequestTimeoutMs = 30000; // code exchange and refresh
    static constexpr int DefaultCallbackIdleTimeoutMs = 10000; // one loopback connection
    static constexpr int MaxCallbackLineBytes = 8192;

    // Keeps the refresh token in the system's credential vault.
    Auth(const QString &authBase, QNetworkAccessManager *network, QObject *parent = nullptr);
    // Keeps the refresh token in `vault` (not owned; must outlive this object).
    Auth(const QString &authBase, QNetworkAccessManager *network, platform::CredentialVault *vault,
         QObject *parent = nullptr);
    // Keeps the refresh token in `vault`, shared so that a read in the background may end after
    // this object is gone.
    Auth(const QString &authBase, QNetworkAccessManager *network,
         std::shared_ptr<platform::CredentialVault> vault, QObject *parent = nullptr);
    ~Auth() override;

    // Starts a sign-in: opens the loopback listener and emits browserRequested with the
    // authorisation URL; signInFailed when no local port can be opened.
    void signIn();
    // Ends a sign-in in progress and sets SignedOut; tokens and stored credentials stay.
    void cancelSignIn();
    // At start: signs in again from the stored refresh token, if there is one. Waits for the
    // vault.
    void restoreSession();
    // The same without waiting for the vault, which may take seconds to answer: the stored
    // sign-in is read on a thread of its own and restored on this object's thread once it is
    // in, unless signIn, cancelSignIn or signOut came first (they decide instead). A second call
    // while a read is out does nothing.
    void restoreSessionInBackground();
    // A background read of the stored sign-in is out or its answer not yet handled.
    bool isRestoring() const { return m_restoring; }
    // Forgets the tokens in memory and in the vault.
    void signOut();

    // Calls `callback` exactly once with a valid access token (now, or after a refresh), or with
    // an empty text when none can be had. Waiting callbacks are dropped when this object dies.
    void withAccessToken(TokenCallback callback);
    // Drops the access token (after a 401); the refresh token stays.
    void invalidateAccessToken();

    int state() const { return m_state; }
    QString displayName() const { return m_displayName; }
    // The signed-in account's id ("sub"); empty while signed out.
    QString accountId() const { return m_accountId; }
    // When the access token held now stops counting as valid (UTC).
    QDateTime accessTokenExpiry() const { return m_accessExpiry; }

    int signInTimeout() const { return m_signInTimeoutMs; }
    void setSignInTimeout(int ms) { m_signInTimeoutMs = ms; }
    int tokenRequestTimeout() const { return m_tokenRequestTimeoutMs; }
    void setTokenRequestTimeout(int ms) { m_tokenRequestTimeoutMs = ms; }
    int callbackIdleTimeout() const { return m_callbackIdleTimeoutMs; }
    void setCallbackIdleTimeout(int ms) { m_callbackIdleTimeoutMs = ms; }

    // The claims of a JWT's payload (the signature is not examined); empty when there is none.
    static QJsonObject decodeJwtPayload(const QString &token);
    // n random bytes (a multiple of 4) from the system's secure generator, Base64url without "=".
    static QString randomUrlSafe(int n);

signals:
    // After every change of state() and of displayName().
    void stateChanged();
    // The controller opens this URL in the system browser.
    void browserRequested(const QUrl &url);
    // A sentence for the user.
    void signInFailed(const QString &reason);

private:
    void exchangeCode(const QString &code);
    void refreshTokens();
    void applyTokens(const QJsonObject &answer);
    void flushPending(const QString &token);
    void stopListening();
    void endAttempt();
    void onNewConnection();
    void handleCallbackRequest(QTcpSocket *socket);
    void writeHttpReply(QTcpSocket *socket, int status, const QByteArray &reason,
                        const QByteArray &body);
    void onSignInTimeout();
    void setState(int state);
    void applyStoredSession(const StoredSession &stored);
    QNetworkReply *postTokenRequest(const QList<std::pair<QString, QString>> &form);

    QString m_authBase;
    QNetworkAccessManager *m_network = nullptr;
    // Every call goes through one serialized vault, so that a background read may run beside
    // the GUI thread's writes; m_vault is it (null: nothing is ever stored).
    std::shared_ptr<platform::CredentialVault> m_sharedVault;
    platform::CredentialVault *m_vault = nullptr;
    // The caller's vault is only borrowed: a read still out must end before this object does.
    bool m_vaultBorrowed = false;
    QFuture<StoredSession> m_restoreRead;
    bool m_restoring = false;
    int m_state = SignedOut;
    QString m_accessToken;
    QDateTime m_accessExpiry;
    QString m_refreshToken;
    QString m_displayName;
    QString m_accountId;
    QPointer<QTcpServer> m_server;
    QPointer<QTimer> m_signInTimer;
    QString m_codeVerifier;
    QString m_expectedState;
    QString m_redirectUri;
    bool m_refreshing = false;
    QList<TokenCallback> m_pendingTokenCallbacks;
    // Callers waiting on a refresh that an ended attempt left in flight; they get an empty token
    // when its answer comes.
    std::shared_ptr<QList<TokenCallback>> m_refreshWaiters;
    // Bumped by signIn, cancelSignIn and signOut, so that answers of an earlier attempt are
    // dropped.
    quint64 m_attempt = 0;
    int m_signInTimeoutMs = DefaultSignInTimeoutMs;
    int m_tokenRequestTimeoutMs = DefaultTokenRequestTimeoutMs;
    int m_callbackIdleTimeoutMs = DefaultCallbackIdleTimeoutMs;
};

} // namespace ql
