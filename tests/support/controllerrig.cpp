/*
 * Wires a whole controller to service objects owned by the test and lays down the state it starts
 * from. The constructor starts the server with its routes and writes the settings;
 * createController() then hands the controller hooks that record into the rig's fields. signInAs()
 * works through the controller, so createController() has to come first, while installGame() needs
 * only the rig itself. The state folder and the vault outlive a controller, so one built later
 * meets what the earlier one left there.
 */
#include "tests/support/controllerrig.h"

#include "core/auth.h"
#include "core/credentialstore.h"
#include "core/settings.h"
#include "delivery/libraryfolder.h"
#include "devservice/contentbuilder.h"
#include "platform/posix/posixregistry.h"
#include "platform/shell.h"
#include "tests/support/memoryvault.h"
#include "tests/support/recordingdesktop.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace ql::test {

// Qt keeps one handler per scheme for the whole process and calls it by name, so open() must stay
// a slot under exactly that name.
BrowserRecorder::BrowserRecorder()
{
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
}

BrowserRecorder::~BrowserRecorder()
{
    // Unsetting goes by scheme alone and not by object, so keep only one recorder alive at a time.
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void BrowserRecorder::open(const QUrl &url)
{
    opened.append(url);
}

ControllerRig::ControllerRig(bool allowHttp)
    : now(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC))
    , key(dev::SigningKey::generate())
    , vault(std::make_shared<MemoryVault>())
    , desktop(std::make_shared<RecordingDesktop>())
    , allowHttp(allowHttp)
{
    server.listen();
    signIn = std::make_unique<dev::SignInService>(&server);
    manifests = std::make_unique<dev::ManifestRoutes>(&server, signIn.get());
    mirror = std::make_unique<dev::ContentMirror>(&server, QStringLiteral("/cdn"));
    prereqs = std::make_unique<dev::PrereqMirror>(&server, QStringLiteral("/cdn"));
    library
        = std::make_unique<dev::LibraryService>(signIn.get(), manifests.get(), mirror.get(), key);
    shop = std::make_unique<dev::ShopService>(&server, signIn.get());
    shop->useLibrary(library.get());
    // Reads `now` at each call, as the controller's clock does, so a test that moves `now` moves
    // both together.
    shop->setClock([this] { return now; });

    QList<dev::ShopGame> games;
    const auto add = [&games](qint64 id, const QString &title, qint64 price, bool included) {
        dev::ShopGame game;
        game.id = id;
        game.title = title;
        game.priceCents = price;
        game.inSubscription = included;
        games.append(game);
    };
    // One free game, one that is only for sale and one that the subscription covers as well; 1499
    // cents is a price of 14.99.
    add(1, QStringLiteral("Free Falls"), 0, false);
    add(2, QStringLiteral("Knots + Crosses"), 1999, false);
    add(3, QStringLiteral("Pass Garden"), 1499, true);
    shop->setCatalogue(games);

    // Written before any controller is created, so that even the first one finds a library root in
    // its settings.
    QDir().mkpath(libraryRoot());
    Settings settings;
    settings.libraries = { libraryRoot() };
    settings.save(statePath(QStringLiteral("settings.json")));
}

ControllerRig::~ControllerRig()
{
    // The controller's hooks write into fields of this rig, so it has to go while those are still
    // alive.
    destroyController();
}

QString ControllerRig::libraryRoot() const
{
    return dir.filePath(QStringLiteral("Library"));
}

QString ControllerRig::statePath(const QString &name) const
{
    // The same folder that createController() passes on as the state folder; the two must stay in
    // step.
    return QDir(dir.filePath(QStringLiteral("state"))).filePath(name);
}

QJsonObject ControllerRig::stateObject(const QString &name) const
{
    QFile file(statePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Text that is not a JSON object also ends up as an empty object, so a caller can't tell it
    // from a missing file.
    return QJsonDocument::fromJson(file.readAll()).object();
}

QHash<qint64, qint64> ControllerRig::pendingPlaytime() const
{
    QHash<qint64, qint64> table;
    const QJsonObject object = stateObject(QStringLiteral("playtime.json"));
    // Keys are app ids as text: {"7": 90} becomes 7 → 90. A key that is no number turns into id 0,
    // and a value that is no whole number into 0.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        table.insert(it.key().toLongLong(), it.value().toInteger());
    return table;
}

QString ControllerRig::savedManifestPath(qint64 appId) const
{
    return QDir(LibraryFolder(libraryRoot()).appStateDir(appId))
        .filePath(QStringLiteral("manifest.json"));
}

void ControllerRig::createController()
{
    // Without this, the assignment at the end would build the new controller while the old one
    // still worked on the same state folder.
    destroyController();
    ControllerEnvironment env;
    // The key id has to be the one installGame() signs its manifests with.
    env.config = ServiceConfig(server.baseUrl().toString(), server.baseUrl().toString(),
                               key.trustKeyEntry(QStringLiteral("ql1")), allowHttp);
    // A test decides what counts as installed by filling prerequisitesPresent.
    env.prerequisiteHooks.isInstalled = [this](const PrerequisiteInfo &info) {
        prerequisitesAsked.append(info.id);
        return prerequisitesPresent.contains(info.id);
    };
    // Nothing is started; 0 is returned at once. The id is not added to prerequisitesPresent, so a
    // later isInstalled still says no unless the test adds it.
    env.prerequisiteHooks.run = [this](const PrerequisiteInfo &info, const QString &) {
        prerequisitesRun.append(info.id);
        return 0;
    };
    // No launcher update is ever verified or started here.
    env.selfUpdateHooks.verify = [](const QString &, const QString &, QString *reason) {
        // The caller may pass no place for the reason.
        if (reason)
            *reason = QStringLiteral("not checked in tests");
        return false;
    };
    env.selfUpdateHooks.launch = [](const QString &, const QStringList &) {
        return false;
    };
    env.executablePath = dir.filePath(QStringLiteral("quorlaunch"));
    env.stateFolder = dir.filePath(QStringLiteral("state"));
    // Never the engine's web site: the feed asks this server (and gets nothing).
    env.learnSource = server.url(QStringLiteral("/learn/feed.json"));
    env.clock = [this] {
        return now;
    };
    env.trayNotifier = [this](const QString &title, const QString &text) {
        trayMessages.append({ title, text });
    };
    // Shared rather than made anew, so secrets survive when the controller is built again.
    env.vault = vault;
    env.registry = std::shared_ptr<platform::Registry>(
        platform::createRegistryAt(dir.filePath(QStringLiteral("registry")).toStdString()));
    // The engine hub's projects in a documents folder of the test's own; its links and folders
    // are recorded, and no picker ever chooses anything.
    env.shell = std::shared_ptr<platform::Shell>(platform::createSystemShell());
    env.desktop = desktop;
    env.documentsFolder = dir.filePath(QStringLiteral("Documents"));
    env.siteHost = QStringLiteral("engine.example");
    app = std::make_unique<AppController>(std::move(env));
}

void ControllerRig::destroyController()
{
    app.reset();
}

// Plants a refresh token issued by the service in the vault and lets the controller restore from
// it, so no browser takes part. False when a secret can't be written or the loads don't arrive
// within 10 s.
bool ControllerRig::signInAs(const QString &account, const QString &name)
{
    signIn->setAccount({ account, name, QString() });
    const QString refresh = signIn->issueTokens().value(QStringLiteral("refresh_token")).toString();
    if (!writeSecret(*vault, QStringLiteral("refresh-token"), refresh)
        || !writeSecret(*vault, QStringLiteral("account-id"), account))
        return false;
    // Counted before the restore, so that loads of an earlier sign-in don't satisfy the wait: with
    // 3 library requests so far, it waits for 5.
    const int libraryLoads = library->requestCount();
    const int orderLoads = shop->requestCount(dev::ShopService::Orders);
    const int subscriptionLoads = shop->requestCount(dev::ShopService::OwnSubscription);
    app->authClient()->restoreSession();
    // The restore refreshes the account, and so does the display name its first token brings:
    // wait for both, so that no load of the sign-in is still on its way when a test acts.
    return QTest::qWaitFor(
        [&] {
            // account() is compared with the display name here, not with the account id.
            return app->authState() == 2 && app->account() == name
                && library->requestCount() >= libraryLoads + 2
                && shop->requestCount(dev::ShopService::Orders) >= orderLoads + 2
                && shop->requestCount(dev::ShopService::OwnSubscription) >= subscriptionLoads + 2;
        },
        10000);
}

// Makes one build and uses it on both sides: its chunks and signed response go to the mirror and
// the manifest endpoint, its files and records into the library folder. False can leave a part of
// this behind, as nothing is rolled back.
bool ControllerRig::installGame(qint64 appId, const QString &title, const QByteArray &script,
                                const QString &args, const QStringList &prerequisites,
                                bool withLaunchEntry)
{
    dev::ContentBuilder builder(appId, 1);
    builder.addFile(QStringLiteral("game.sh"), "#!/bin/sh\n" + script);
    builder.addGeneratedFile(QStringLiteral("data/world.pak"), 300000, 0.5, quint64(appId));
    if (withLaunchEntry)
        builder.addLaunch(title, QStringLiteral("game.sh"), args);
    builder.setPrerequisites(prerequisites);
    if (!builder.build())
        return false;
    const QByteArray response = builder.signedResponse(
        key, QStringLiteral("ql1"), QStringLiteral("1.0"), { mirror->baseUrl() });
    // A chunk that occurs in several places is added to the mirror once, under its hash.
    for (const dev::BuiltChunk &chunk : builder.distinctChunks())
        mirror->addChunk(chunk.hash, builder.chunkBytes(chunk.hash));
    manifests->setResponse(dev::ManifestRoutes::Game, QString::number(appId), response);

    // Parsed back from the very bytes that the endpoint serves, so the saved manifest can't differ
    // from the served one.
    const std::optional<SignedManifest> signedManifest
        = parseSignedManifest(QJsonDocument::fromJson(response).object());
    const LibraryFolder folder(libraryRoot());
    InstallRecord record;
    record.appId = appId;
    record.title = title;
    record.installDir = folder.installFolderFor(appId, title);
    // Build id and version label repeat those given to the builder and the signed response above;
    // change them together.
    record.buildId = 1;
    record.versionLabel = QStringLiteral("1.0");
    record.installed = true;
    // The checks stop at the first failure, so the manifest is only dereferenced when it was
    // parsed, and the record is written last, after the files and the manifest it speaks of.
    if (!signedManifest || !builder.writeTree(record.installDir)
        || !folder.saveSignedManifest(appId, *signedManifest) || !folder.saveInstallRecord(record))
        return false;
    // The script needs the execute bit to be started as a program. This sets the whole mode, so
    // group and others get no rights.
    return QFile::setPermissions(QDir(record.installDir).filePath(QStringLiteral("game.sh")),
                                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace ql::test
