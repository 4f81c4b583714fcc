/*
 * Sends GET and POST requests to one API base and hands each answer to a callback. An
 * authenticated call passes through sendAuthed, which obtains a token from Auth, and then through
 * send, which builds the request and handles its end; getPublic enters send directly with an empty
 * token. The finished handler updates the online flag, and on a first 401 goes back to sendAuthed
 * for one more round.
 */
#include "core/apiclient.h"

#include "core/auth.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <utility>

Q_LOGGING_CATEGORY(lcApi, "ql.core.api")

namespace ql {

namespace {

// Compares scheme, host and effective port, so an https URL without a port equals the same host
// with port 443 written out.
bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host() == b.host()
        && a.port(a.scheme() == QLatin1String("https") ? 443 : 80)
        == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

} // namespace

ApiClient::ApiClient(const QString &baseUrl, QNetworkAccessManager *network, Auth *auth,
                     QObject *parent)
    : QObject(parent)
    , m_baseUrl(baseUrl)
    , m_base(baseUrl, QUrl::TolerantMode)
    , m_network(network)
    , m_auth(auth)
{
}

void ApiClient::get(const QString &path, Callback callback)
{
    sendAuthed(Get, path, {}, true, std::move(callback));
}

void ApiClient::post(const QString &path, const QByteArray &body, Callback callback)
{
    sendAuthed(Post, path, body, true, std::move(callback));
}

void ApiClient::getPublic(const QString &path, Callback callback)
{
    send(Get, path, {}, QString(), false, std::move(callback));
}

void ApiClient::sendAuthed(Verb verb, const QString &path, const QByteArray &body, bool retry,
                           Callback callback)
{
    if (!m_auth) {
        callback(ApiResponse {});
        return;
    }
    // withAccessToken may hold this callback until a refresh ends, and this object can be
    // destroyed in between.
    QPointer<ApiClient> self(this);
    m_auth->withAccessToken(
        [self, verb, path, body, retry, callback = std::move(callback)](const QString &token) {
            if (!self)
                return; // the client is gone with the program
            if (token.isEmpty()) {
                callback(ApiResponse {});
                return;
            }
            self->send(verb, path, body, token, retry, callback);
        });
}

void ApiClient::send(Verb verb, const QString &path, const QByteArray &body, const QString &token,
                     bool retry, Callback callback)
{
    const QUrl url(m_baseUrl + path, QUrl::TolerantMode);
    if (!token.isEmpty() && !sameOrigin(url, m_base)) {
        // A path that is not a plain "/..." can move the request to another host; the bearer
        // token goes only to the API base.
        qCWarning(lcApi, "refused an authenticated request outside the API base");
        callback(ApiResponse {});
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(m_transferTimeoutMs);
    // A redirect to another host must not take the bearer token with it; a call without a token
    // carries nothing to leak and follows redirects as any client would (never https to http).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         token.isEmpty() ? QNetworkRequest::NoLessSafeRedirectPolicy
                                         : QNetworkRequest::SameOriginRedirectPolicy);
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toLatin1());

    QNetworkReply *reply = nullptr;
    if (verb == Get) {
        reply = m_network->get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
        reply = m_network->post(request, body);
    }

    // With this as the context object, the connection goes when the client is destroyed, so the
    // handler never runs on a dead client.
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, verb, path, body, token, retry, callback = std::move(callback)] {
                reply->deleteLater();
                // Without an HTTP answer the attribute is absent and converts to 0. A 500 is an
                // answer too, so it counts as online.
                const int status
                    = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                const bool online = status != 0;
                // The flag changes before the callback runs, so a callback that asks isOnline()
                // sees what this reply showed.
                if (online != m_online) {
                    m_online = online;
                    emit onlineChanged(m_online);
                }
                if (!online) {
                    qCInfo(lcApi, "no answer for %s: network error %d",
                           qUtf8Printable(reply->url().path()), int(reply->error()));
                }
                // The old token must be dropped first, or withAccessToken would hand out the same
                // one while its expiry still lies ahead. The second round carries retry = false,
                // so a second 401 reaches the callback.
                if (status == 401 && retry && !token.isEmpty() && m_auth) {
                    m_auth->invalidateAccessToken();
                    sendAuthed(verb, path, body, false, callback);
                    return;
                }
                // An aborted reply (time-out) is closed: it has nothing more to read.
                callback(ApiResponse { status, reply->isOpen() ? reply->readAll() : QByteArray() });
            });
}

} // namespace ql
