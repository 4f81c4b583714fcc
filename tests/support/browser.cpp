/*
 * Plays the browser's half of a redirect sign-in. open() notes a URL and, for the authorisation
 * path, schedules signIn(), which feeds the address found by authorize() to visit(); an empty URL
 * passed along this chain means that a step gave no address.
 */
#include "tests/support/browser.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <memory>

namespace ql::test {

namespace {

// The reply once it has finished; null when it has not within 5 s.
std::unique_ptr<QNetworkReply> finished(QNetworkReply *started)
{
    // Owned from here on, so the reply is deleted on the timeout path too.
    std::unique_ptr<QNetworkReply> reply(started);
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    // wait() sees only signals still to come, so a reply that has already finished must be caught
    // first.
    if (!reply->isFinished() && !done.wait(5000))
        return nullptr;
    return reply;
}

QNetworkRequest unfollowed(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QUrl locationOf(const QNetworkReply &reply)
{
    // A missing header makes an empty URL, which authorize() takes as "no redirect".
    return QUrl(QString::fromLatin1(reply.rawHeader("Location")));
}

} // namespace

QUrl SignInBrowser::authorize(const QUrl &authorizeUrl)
{
    const std::unique_ptr<QNetworkReply> page = finished(m_network.get(unfollowed(authorizeUrl)));
    if (!page)
        return {};
    if (const QUrl location = locationOf(*page); !location.isEmpty())
        return location;
    // The service's sign-in page: its one form carries the ticket that "Sign in" posts back.
    const QRegularExpressionMatch ticket
        = QRegularExpression(QStringLiteral("name=\"ticket\" value=\"([A-Za-z0-9_-]+)\""))
              .match(QString::fromUtf8(page->readAll()));
    if (!ticket.hasMatch())
        return {};
    // The absolute path replaces the path and query of the authorisation URL but keeps its scheme,
    // host and port.
    QNetworkRequest press
        = unfollowed(authorizeUrl.resolved(QUrl(QStringLiteral("/connect/authorize/confirm"))));
    press.setHeader(QNetworkRequest::ContentTypeHeader,
                    QStringLiteral("application/x-www-form-urlencoded"));
    const std::unique_ptr<QNetworkReply> answer = finished(
        m_network.post(press, "ticket=" + ticket.captured(1).toLatin1() + "&choice=allow"));
    return answer ? locationOf(*answer) : QUrl();
}

RawAnswer SignInBrowser::visit(const QUrl &loopbackUrl)
{
    // For a URL with path /back and query code=x this leaves "/back?code=x".
    const QByteArray target = loopbackUrl.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
    return rawExchange(quint16(loopbackUrl.port()),
                       "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

bool SignInBrowser::signIn(const QUrl &authorizeUrl)
{
    const QUrl location = authorize(authorizeUrl);
    return !location.isEmpty() && visit(location).status() == 200;
}

void SignInBrowser::open(const QUrl &url)
{
    opened.append(url);
    if (url.path() != QLatin1String("/connect/authorize"))
        return;
    // With this object as the timer's context, the sign-in is dropped if the browser is destroyed
    // first.
    QTimer::singleShot(0, this, [this, url] {
        if (signIn(url))
            ++signIns;
    });
}

} // namespace ql::test
