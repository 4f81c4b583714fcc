#pragma once

#include "core/auth.h"
#include "devservice/httpserver.h"
#include "devservice/signinservice.h"
#include "platform/memoryvault.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>
#include <memory>

namespace testkit {

// What a raw client received on one connection before it closed (or the wait ran out).
struct RawAnswer
{
    QByteArray bytes;
    bool closed = false;

    int status() const;
    QByteArray body() const;
};

// Sends bytes on a fresh loopback connection to port and collects everything until the peer
// closes the connection or timeoutMs passes.
RawAnswer rawExchange(quint16 port, const QByteArray &bytes, int timeoutMs = 5000);

// A sign-in object over a real local sign-in service and an in-memory vault.
struct SignInRig
{
    SignInRig();
    ~SignInRig();

    // Starts a sign-in and returns the authorisation URL it asked the browser to open.
    QUrl startSignIn();
    // Plays the browser on the service: GETs the authorisation URL without following the
    // redirect and returns the Location it answered with (empty on failure).
    QUrl authorize(const QUrl &authorizeUrl);
    // GETs a loopback URL the way a browser would, over a raw socket.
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
    ql::platform::MemoryVault vault;
    QNetworkAccessManager network;
    std::unique_ptr<ql::Auth> auth;
};

} // namespace testkit
