#pragma once

// The sign-in rig: the real sign-in client against the local sign-in service, with the vault in
// memory, and the browser played over loopback.

#include "core/auth.h"
#include "devservice/httpserver.h"
#include "devservice/signinservice.h"
#include "tests/support/browser.h"
#include "tests/support/memoryvault.h"
#include "tests/support/rawclient.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>
#include <memory>

namespace ql::test {

// The compact JSON of a token answer, as the service sends it.
QByteArray tokenJson(const QJsonObject &o);
// The decoded value of a field of a form-encoded request body; empty when it has none.
QString tokenFormValue(const ql::dev::HttpRequest &request, const QString &name);
// A token endpoint reply that closes the connection without an answer, three times in a row.
ql::dev::HttpReply closedThrice();

// A sign-in object over a real local sign-in service and an in-memory vault.
struct SignInRig
{
    SignInRig();
    ~SignInRig();

    // Starts a sign-in and returns the authorisation URL it asked the browser to open.
    QUrl startSignIn();
    // Plays the browser on the service (SignInBrowser::authorize): the Location it sends the
    // browser back to (empty on failure).
    QUrl authorize(const QUrl &authorizeUrl);
    // GETs a loopback URL the way a browser would, over a raw socket (SignInBrowser::visit).
    RawAnswer visit(const QUrl &loopbackUrl);
    // The whole browser part of a sign-in; true once the state is SignedIn.
    bool signInThroughBrowser();
    // Stores a refresh token the service knows and restores the session from it; true once the
    // first refresh has given an access token.
    bool restoreIssuedSession();
    // A session whose refresh answer the caller scripts: stores refreshToken and restores.
    void restoreWithScriptedRefresh(const ql::dev::HttpReply &answer,
                                    const QString &refreshToken = QStringLiteral("rt-old"));
    // The stored text of a secret, or a null text when it cannot be read.
    QString storedSecret(const QString &name);
    void storeSecret(const QString &name, const QString &value);
    // Requests the service's token endpoint has received.
    int tokenRequests() const;

    ql::dev::HttpServer server;
    std::unique_ptr<ql::dev::SignInService> service;
    ql::test::MemoryVault vault;
    QNetworkAccessManager network;
    std::unique_ptr<ql::Auth> auth;
    SignInBrowser browser;
};

} // namespace ql::test
