#pragma once

// The real controller against the local service over loopback, for its library and queue views
// and its settings: sign-in, the library endpoint, the manifest endpoints and a content mirror on
// one server; a test configuration with its own signing key, a credential vault in memory, a
// registry and a state folder in a temporary folder, a tray that records its messages, and the
// browser and file opens captured.

#include "core/auth.h"
#include "core/credentialstore.h"
#include "core/settings.h"
#include "delivery/libraryfolder.h"
#include "devservice/contentbuilder.h"
#include "devservice/httpserver.h"
#include "devservice/libraryservice.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/signingkey.h"
#include "devservice/signinservice.h"
#include "launcher/appcontroller.h"
#include "platform/posix/posixregistry.h"
#include "platform/shell.h"
#include "tests/support/memoryvault.h"
#include "tests/support/recordingdesktop.h"

#include <QDesktopServices>
#include <QDir>
#include <QJsonObject>
#include <QObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QUrl>
#include <memory>

namespace ql::test {

// Receives what the controller hands to the browser or the file manager.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls.append(url); }
};

// Hooks of a controller that changes nothing on the system: every prerequisite counts as
// installed and none is run, and no update of the launcher is verified ("not signed") or
// started.
inline void keepSystemAsIs(ControllerEnvironment &env)
{
    env.prerequisiteHooks.isInstalled = [](const PrerequisiteInfo &) {
        return true;
    };
    env.prerequisiteHooks.run = [](const PrerequisiteInfo &, const QString &) {
        return -1;
    };
    env.selfUpdateHooks.verify = [](const QString &, const QString &, QString *reason) {
        if (reason)
            *reason = QStringLiteral("not signed");
        return false;
    };
    env.selfUpdateHooks.launch = [](const QString &, const QStringList &) {
        return false;
    };
}

struct LibraryRig
{
    LibraryRig()
    {
        server.listen();
        signIn = std::make_unique<dev::SignInService>(&server);
        // Without an identity token the display name never changes after the restore, so a
        // restored session refreshes exactly once (a name change refreshes again).
        signIn->setIssueIdToken(false);
        routes = std::make_unique<dev::ManifestRoutes>(&server, signIn.get());
        mirror = std::make_unique<dev::ContentMirror>(&server, QStringLiteral("/cdn"));
        key = dev::SigningKey::generate();
        library
            = std::make_unique<dev::LibraryService>(signIn.get(), routes.get(), mirror.get(), key);
        const QString base = server.baseUrl().toString();
        stateFolder = dir.filePath(QStringLiteral("state"));
        libraryA = dir.filePath(QStringLiteral("LibraryA"));
        libraryB = dir.filePath(QStringLiteral("LibraryB"));
        vault = std::make_shared<MemoryVault>();
        registry = std::shared_ptr<platform::Registry>(
            platform::createRegistryAt(dir.filePath(QStringLiteral("registry")).toStdString()));

        env.config = ServiceConfig(base, base, key.trustKeyEntry(QStringLiteral("ql1")), true);
        keepSystemAsIs(env);
        env.executablePath = QStringLiteral("/opt/QuorLaunch/quorlaunch");
        env.stateFolder = stateFolder;
        env.clock = [] {
            return QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
        };
        env.trayNotifier = [this](const QString &title, const QString &text) {
            tray.append(title + QLatin1Char('|') + text);
        };
        env.vault = vault;
        env.registry = registry;
        // The engine hub's projects in a documents folder of the test's own; its links and
        // folders are recorded, and no picker ever chooses anything.
        env.shell = std::shared_ptr<platform::Shell>(platform::createSystemShell());
        env.desktop = desktop;
        env.documentsFolder = dir.filePath(QStringLiteral("Documents"));
        env.siteHost = QStringLiteral("engine.example");
        env.learnSource = server.url(QStringLiteral("/learn/feed.json"));

        // The engine hub's public catalogues: one sample and one pack, both app 60, so that a
        // routed download changes exactly one list.
        server.route("GET", QStringLiteral("/v1/engine/versions"), dev::HttpReply::json("[]"));
        server.route("GET", QStringLiteral("/v1/engine/samples"),
                     dev::HttpReply::json(R"([{"appId": 60, "title": "Item"}])"));
        server.route("GET", QStringLiteral("/v1/engine/packs"),
                     dev::HttpReply::json(R"([{"appId": 60, "title": "Item"}])"));
        server.route("GET", QStringLiteral("/learn/feed.json"), dev::HttpReply::json("{}"));

        for (const char *scheme : { "file", "http", "https" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &opened, "open");

        Settings settings;
        settings.libraries = { libraryA };
        writeSettings(settings);
    }

    ~LibraryRig()
    {
        controller.reset();
        for (const char *scheme : { "file", "http", "https" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        library.reset();
        routes.reset();
        mirror.reset();
        signIn.reset();
    }

    QString statePath(const QString &name) const { return QDir(stateFolder).filePath(name); }

    bool writeSettings(const Settings &settings) const
    {
        return settings.save(statePath(QStringLiteral("settings.json")));
    }

    Settings savedSettings() const
    {
        return Settings::load(statePath(QStringLiteral("settings.json")));
    }

    // A session the service knows, stored as a previous run would have left it.
    void seedSession()
    {
        const QJsonObject tokens = signIn->issueTokens();
        writeSecret(*vault, QStringLiteral("refresh-token"),
                    tokens.value(QLatin1String("refresh_token")).toString());
    }

    AppController *make()
    {
        controller.reset();
        controller = std::make_unique<AppController>(env);
        return controller.get();
    }

    // Restores the seeded session through `start`, as a launch of the program does, and waits
    // for the first library reply.
    bool startSignedIn()
    {
        seedSession();
        if (!controller)
            make();
        const int before = library->requestCount();
        QSignalSpy changed(controller.get(), &AppController::libraryChanged);
        controller->start();
        return QTest::qWaitFor(
            [&] {
                return controller->authState() == SignedIn && library->requestCount() > before
                    && !changed.isEmpty();
            },
            20000);
    }

    // Waits until the next library reply has been applied.
    bool refreshAndWait()
    {
        QSignalSpy changed(controller.get(), &AppController::libraryChanged);
        const int before = library->requestCount();
        controller->refresh();
        return QTest::qWaitFor(
            [&] { return library->requestCount() > before && !changed.isEmpty(); }, 20000);
    }

    static dev::ContentBuilder smallBuild(qint64 appId, qint64 buildId, quint64 seed = 1)
    {
        dev::ContentBuilder b(appId, buildId);
        b.setChunkSize(65536);
        b.addGeneratedFile(QStringLiteral("bin/app.exe"), 150000, 0.4, seed);
        b.addGeneratedFile(QStringLiteral("data/pack.bin"), 90000, 0.0, seed + 1);
        b.addLaunch(QStringLiteral("Play"), QStringLiteral("bin/app.exe"));
        return b;
    }

    // The account owns the game, with `buildId` published as its latest build (0: none).
    void ownGame(qint64 appId, const QString &title, qint64 buildId = 0, quint64 seed = 1,
                 const QString &label = QStringLiteral("1.0"))
    {
        library->addGame(appId, title);
        if (buildId != 0) {
            dev::ContentBuilder builder = smallBuild(appId, buildId, seed);
            QString error;
            QVERIFY2(library->publish(builder, label, &error), qPrintable(error));
        }
    }

    // A game as a finished install leaves it, without going through the queue: its files, its
    // saved manifest signed with `signer` and its record.
    InstallRecord layInstall(const QString &root, qint64 appId, const QString &title,
                             qint64 buildId, bool installed = true,
                             const dev::SigningKey *signer = nullptr,
                             const QString &arch = currentArch())
    {
        dev::ContentBuilder builder = smallBuild(appId, buildId);
        builder.setPlatform(QStringLiteral("windows"), arch);
        builder.setMakeChunks(false);
        builder.build();
        const LibraryFolder folder(root);
        InstallRecord record;
        record.appId = appId;
        record.title = title;
        record.installDir = QDir(root).filePath(title);
        record.libraryRoot = root;
        record.buildId = buildId;
        record.versionLabel = QStringLiteral("1.0");
        record.installed = installed;
        builder.writeTree(record.installDir);
        const QJsonObject response = dev::ContentBuilder::signedResponseObject(
            builder.manifestJson(), signer ? *signer : key, QStringLiteral("ql1"), buildId,
            QStringLiteral("1.0"));
        if (const std::optional<SignedManifest> signedManifest = parseSignedManifest(response))
            folder.saveSignedManifest(appId, *signedManifest);
        folder.saveInstallRecord(record);
        return record;
    }

    QTemporaryDir dir;
    dev::HttpServer server;
    std::unique_ptr<dev::SignInService> signIn;
    std::unique_ptr<dev::ManifestRoutes> routes;
    std::unique_ptr<dev::ContentMirror> mirror;
    dev::SigningKey key;
    std::unique_ptr<dev::LibraryService> library;
    std::shared_ptr<MemoryVault> vault;
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    QString stateFolder;
    QString libraryA;
    QString libraryB;
    QStringList tray; // "title|text"
    UrlRecorder opened;
    ControllerEnvironment env;
    std::unique_ptr<AppController> controller;
};

} // namespace ql::test
