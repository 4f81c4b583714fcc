#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

class QNetworkAccessManager;

namespace ql {

class Auth;

// The reply of one service call. status is the HTTP status, or 0 when no answer came or no access
// token was available (then nothing was sent).
struct ApiResponse
{
    int status = 0;
    QByteArray body;

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// The one gateway to the launcher service: adds the bearer token, retries once after a 401,
// keeps the online flag and hands callers the raw reply. GUI thread only.
class ApiClient : public QObject
{
    Q_OBJECT

public:
    enum Verb { Get = 0, Post = 1 };
    Q_ENUM(Verb)

    using Callback = std::function<void(const ApiResponse &response)>;

    static constexpr int DefaultTransferTimeoutMs = 30000;

    // baseUrl is the API base without a trailing "/"; network and auth are not owned.
    ApiClient(const QString &baseUrl, QNetworkAccessManager *network, Auth *auth,
              QObject *parent = nullptr);

    // Each callback is called exactly once, on the GUI thread (at once, before the call returns,
    // when no token can be had without a refresh). path is appended to the base unchanged and
    // begins with "/". Calls still open when this object or the sign-in object dies are dropped.
    void get(const QString &path, Callback callback);
    void post(const QString &path, const QByteArray &body, Callback callback);
    // Without any token; a 401 is delivered as it is. Redirects are followed to any host, but
    // never from https to http (calls with a token follow them only within the API base).
    void getPublic(const QString &path, Callback callback);

    // True at construction; false after a reply without HTTP status, true after one with.
    bool isOnline() const { return m_online; }

    int transferTimeout() const { return m_transferTimeoutMs; }
    void setTransferTimeout(int ms) { m_transferTimeoutMs = ms; }

signals:
    void onlineChanged(bool online);

private:
    void sendAuthed(Verb verb, const QString &path, const QByteArray &body, bool retry,
                    Callback callback);
    void send(Verb verb, const QString &path, const QByteArray &body, const QString &token,
              bool retry, Callback callback);

    QString m_baseUrl;
    QUrl m_base;
    QNetworkAccessManager *m_network = nullptr;
    Auth *m_auth = nullptr;
    bool m_online = true;
    int m_transferTimeoutMs = DefaultTransferTimeoutMs;
};

} // namespace ql
