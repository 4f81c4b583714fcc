#pragma once

// The queue rig: a download queue wired to a real local service (sign-in, the manifest endpoints
// and a content mirror on one loopback server), a signed-in API client, and a library folder of
// its own in a temporary folder.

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
#include "tests/support/memoryvault.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>

namespace ql::test {

struct QueueRig
{
    // Listens, and makes the service, the routes, a mirror under "/cdn", a trust key and the
    // signed-out clients. No manager yet: makeManager() makes it.
    QueueRig();
    ~QueueRig();

    // A session the service knows, restored as at start; true once it has an access token.
    bool signInNow();

    // Makes the queue over queuePath (replacing an earlier one) with spies on its ends.
    ql::DownloadManager *makeManager();

    // Builds and serves: chunks on the mirror, the signed response on the manifest route. Fails
    // the calling test when the build fails.
    void publish(ql::dev::ManifestRoutes::Family family, const QString &id,
                 ql::dev::ContentBuilder &builder, const QString &label = QStringLiteral("1.0"),
                 QStringList baseUrls = {});

    // A build of two files (about 240 kB, in 64 KiB chunks) with a Play launch of bin/app.exe.
    static ql::dev::ContentBuilder smallBuild(qint64 appId, qint64 buildId, quint64 seed = 1);

    ql::LibraryFolder folder() const { return ql::LibraryFolder(library); }
    std::optional<ql::InstallRecord> record(qint64 appId, const QString &slot = {}) const;

    // The user text of the last installFailed, empty when none came.
    QString lastFailure() const;
    // Runs the event loop until count installs have finished or failed.
    bool waitDone(int count = 1, int timeoutMs = 20000);

    QTemporaryDir dir;
    ql::dev::HttpServer server;
    std::unique_ptr<ql::dev::SignInService> signIn;
    std::unique_ptr<ql::dev::ManifestRoutes> routes;
    std::unique_ptr<ql::dev::ContentMirror> mirror;
    ql::dev::SigningKey key;
    ServiceConfig config;
    MemoryVault vault;
    QNetworkAccessManager network;
    std::unique_ptr<ql::Auth> auth;
    std::unique_ptr<ql::ApiClient> api;
    Settings settings;
    QString library; // dir/Library
    QString queuePath; // dir/state/queue.json
    std::unique_ptr<ql::DownloadManager> manager;
    std::unique_ptr<QSignalSpy> finished; // installFinished
    std::unique_ptr<QSignalSpy> failed; // installFailed
};

} // namespace ql::test
