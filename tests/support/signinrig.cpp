/*
 * Drives an Auth client through sign-in and session restore against a local service. A browser
 * sign-in runs startSignIn(), authorize() and visit() in that order, each later step taking the
 * URL from the one before. The restore paths instead put a refresh token in the vault and then
 * call restoreSession().
 */
#include "tests/support/signinrig.h"

#include "core/credentialstore.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTest>

namespace ql::test {

QByteArray tokenJson(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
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

ql::dev::HttpReply closedThrice()
{
    ql::dev::HttpReply reply = ql::dev::HttpReply::noAnswer();
    reply.times = 3;
    return reply;
}

SignInRig::SignInRig()
{
    server.listen();
    service = std::make_unique<ql::dev::SignInService>(&server);
    auth = std::make_unique<ql::Auth>(server.baseUrl().toString(), &network, &vault);
}

SignInRig::~SignInRig()
{
    auth.reset();
    service.reset();
}

QUrl SignInRig::startSignIn()
{
    // The spy is set before signIn(), and no event loop is run here, so the signal must come
    // during the call itself. None, or more than one, gives an empty URL.
    QSignalSpy browser(auth.get(), &ql::Auth::browserRequested);
    auth->signIn();
    if (browser.size() != 1)
        return {};
    return browser.at(0).at(0).toUrl();
}

QUrl SignInRig::authorize(const QUrl &authorizeUrl)
{
    return browser.authorize(authorizeUrl);
}

RawAnswer SignInRig::visit(const QUrl &loopbackUrl)
{
    return SignInBrowser::visit(loopbackUrl);
}

bool SignInRig::signInThroughBrowser()
{
    const QUrl location = authorize(startSignIn());
    if (location.isEmpty())
        return false;
    const RawAnswer page = visit(location);
    if (page.status() != 200)
        return false;
    // The page's status alone does not show that the client is signed in, so the state is polled
    // for up to 5 seconds.
    return QTest::qWaitFor([this] { return auth->state() == ql::SignedIn; }, 5000);
}

bool SignInRig::restoreIssuedSession()
{
    const QJsonObject tokens = service->issueTokens();
    storeSecret(QStringLiteral("refresh-token"),
                tokens.value(QLatin1String("refresh_token")).toString());
    // Taken before the restore, so earlier grants do not count: from 2, the wait needs exactly 3,
    // and an access token as well.
    const int before = service->refreshGrants();
    auth->restoreSession();
    return QTest::qWaitFor(
        [&] {
            return service->refreshGrants() == before + 1 && !auth->accessTokenExpiry().isNull();
        },
        5000);
}

void SignInRig::restoreWithScriptedRefresh(const ql::dev::HttpReply &answer,
                                           const QString &refreshToken)
{
    // The answer is scripted before the restore so that its refresh can meet it. Nothing here
    // waits for the outcome; that is left to the caller.
    service->scriptTokenReplies({ answer });
    storeSecret(QStringLiteral("refresh-token"), refreshToken);
    auth->restoreSession();
}

QString SignInRig::storedSecret(const QString &name)
{
    QString value;
    if (!ql::readSecret(vault, name, value))
        return QString();
    return value;
}

void SignInRig::storeSecret(const QString &name, const QString &value)
{
    ql::writeSecret(vault, name, value);
}

int SignInRig::tokenRequests() const
{
    return server.requestCount(QStringLiteral("/connect/token"));
}

} // namespace ql::test
