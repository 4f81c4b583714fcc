#pragma once

// A download queue wired to a real local service: sign-in, the manifest endpoints and a content
// mirror on one loopback server, a signed-in API client, and a library folder of its own.

#include "core/apiclient.h"
#include "core/auth.h"
#include "core/credentialstore.h"
#include "core/serviceconfig.h"
#include "core/settings.h"
#include "delivery/downloadmanager.h"
#include "delivery/libraryfolder.h"
#include "devservice/contentbuilder.h"
#include "devservice/httpserver.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/signingkey.h"
#include "devservice/signinservice.h"
#include "platform/memoryvault.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace queuerig {

using Family = ql::dev::ManifestRoutes::Family;

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Rig
{
    Rig()
    {
        server.listen();
        signIn = std::make_unique<ql::dev::SignInService>(&server);
        routes = std::make_unique<ql::dev::ManifestRoutes>(&server, signIn.get());
        mirror = std::make_unique<ql::dev::ContentMirror>(&server, QStringLiteral("/cdn"));
        key = ql::dev::SigningKey::generate();
        const QString base = server.baseUrl().toString();
        config = ServiceConfig(base, base, key.trustKeyEntry(QStringLiteral("ql1")), true);
        auth = std::make_unique<ql::Auth>(base, &network, &vault);
        api = std::make_unique<ql::ApiClient>(base, &network, auth.get());
        library = dir.filePath(QStringLiteral("Library"));
        queuePath = dir.filePath(QStringLiteral("state/queue.json"));
    }
    ~Rig()
    {
        manager.reset();
        api.reset();
        auth.reset();
        routes.reset();
        mirror.reset();
        signIn.reset();
    }

    // A session the service knows, restored as at start.
    bool signInNow()
    {
        const QJsonObject tokens = signIn->issueTokens();
        ql::writeSecret(vault, QStringLiteral("refresh-token"),
                        tokens.value(QLatin1String("refresh_token")).toString());
        auth->restoreSession();
        return QTest::qWaitFor([&] { return !auth->accessTokenExpiry().isNull(); }, 5000);
    }

    ql::DownloadManager *makeManager()
    {
        manager = std::make_unique<ql::DownloadManager>(config, api.get(), &settings, queuePath);
        finished
            = std::make_unique<QSignalSpy>(manager.get(), &ql::DownloadManager::installFinished);
        failed = std::make_unique<QSignalSpy>(manager.get(), &ql::DownloadManager::installFailed);
        return manager.get();
    }

    // Builds and serves: chunks on the mirror, the signed response on the manifest route.
    void publish(Family family, const QString &id, ql::dev::ContentBuilder &builder,
                 const QString &label = QStringLiteral("1.0"), QStringList baseUrls = {})
    {
        QString error;
        QVERIFY2(builder.build(&error), qPrintable(error));
        for (auto it = builder.chunks().cbegin(); it != builder.chunks().cend(); ++it)
            mirror->addChunk(it.key(), it.value());
        if (baseUrls.isEmpty())
            baseUrls = { mirror->baseUrl() };
        routes->setResponse(family, id,
                            builder.signedResponse(key, QStringLiteral("ql1"), label, baseUrls));
    }

    static ql::dev::ContentBuilder smallBuild(qint64 appId, qint64 buildId, quint64 seed = 1)
    {
        ql::dev::ContentBuilder b(appId, buildId);
        b.setChunkSize(65536);
        b.addGeneratedFile(QStringLiteral("bin/app.exe"), 150000, 0.4, seed);
        b.addGeneratedFile(QStringLiteral("data/pack.bin"), 90000, 0.0, seed + 1);
        b.addLaunch(QStringLiteral("Play"), QStringLiteral("bin/app.exe"));
        return b;
    }

    ql::LibraryFolder folder() const { return ql::LibraryFolder(library); }

    std::optional<ql::InstallRecord> record(qint64 appId, const QString &slot = {}) const
    {
        return folder().loadInstallRecord(appId, slot);
    }

    QString lastFailure() const
    {
        return failed->isEmpty() ? QString() : failed->last().at(3).toString();
    }

    bool waitDone(int count = 1, int timeoutMs = 20000)
    {
        return QTest::qWaitFor([&] { return finished->count() + failed->count() >= count; },
                               timeoutMs);
    }

    QTemporaryDir dir;
    ql::dev::HttpServer server;
    std::unique_ptr<ql::dev::SignInService> signIn;
    std::unique_ptr<ql::dev::ManifestRoutes> routes;
    std::unique_ptr<ql::dev::ContentMirror> mirror;
    ql::dev::SigningKey key;
    ServiceConfig config;
    ql::platform::MemoryVault vault;
    QNetworkAccessManager network;
    std::unique_ptr<ql::Auth> auth;
    std::unique_ptr<ql::ApiClient> api;
    Settings settings;
    QString library;
    QString queuePath;
    std::unique_ptr<ql::DownloadManager> manager;
    std::unique_ptr<QSignalSpy> finished;
    std::unique_ptr<QSignalSpy> failed;
};

} // namespace queuerig
