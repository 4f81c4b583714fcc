// The controller core and its library and queue views, run for real against the local service.

#include "core/auth.h"
#include "delivery/downloadmanager.h"
#include "delivery/installjob.h"
#include "delivery/manifest.h"
#include "devservice/launcherroutes.h"
#include "engine/enginelibrary.h"
#include "engine/learnfeed.h"
#include "engine/packlibrary.h"
#include "engine/projectlibrary.h"
#include "engine/samplelibrary.h"
#include "launcher/gamerunner.h"
#include "platform/filestamp.h"
#include "tests/support/files.h"
#include "tests/support/libraryrig.h"
#include "tests/support/loglines.h"
#include "tests/support/processes.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <unistd.h>

using ql::test::LibraryRig;
using Kind = ql::DownloadManager::Kind;

// What a loopback exchange may take on a machine shared by many builds (sanitizers included).
constexpr int WaitMs = 20000;

namespace {

// Finds the row by its "id" and copies it out. A game that is not listed gives an empty map, whose
// keys then all read as false, 0 or an empty string, so a test that must tell "not listed" from
// "not installed" has to look at the map itself or at the size of the list.
QVariantMap gameMap(const AppController &controller, qint64 appId)
{
    // A const local keeps the list alive for the whole loop and stops the range-for from detaching
    // the implicitly shared data.
    const QVariantList list = controller.library();
    for (const QVariant &item : list) {
        if (item.toMap().value(QStringLiteral("id")).toLongLong() == appId)
            return item.toMap();
    }
    return {};
}

// An entry is found by app ID and slot together; the default empty slot stands for the game
// itself. The first match decides, so the answer is false when that entry has another kind. A
// negative kind accepts any: queued(app, 10, -1) asks only whether game 10 waits at all, while
// queued(app, 52, Kind::Verify) is false if 52 waits as an update.
bool queued(const AppController &controller, qint64 appId, int kind, const QString &slot = {})
{
    const QVariantList list = controller.queue();
    for (const QVariant &item : list) {
        const QVariantMap map = item.toMap();
        if (map.value(QStringLiteral("appId")).toLongLong() == appId
            && map.value(QStringLiteral("slot")).toString() == slot)
            return kind < 0 || map.value(QStringLiteral("kind")).toInt() == kind;
    }
    return false;
}

// A library file as the service would have sent it.
QByteArray libraryJson(const QJsonArray &games)
{
    // Compact output has no white space between the values, so an empty array becomes the two
    // bytes "[]".
    return QJsonDocument(games).toJson(QJsonDocument::Compact);
}

// Builds one entry of the cached library list. The size 240000 and the label "2.0" are the values
// that libraryMap() and computedKeysReplaceAppKeys() expect back, so a change here has to be made
// there as well.
QJsonObject libraryEntryJson(qint64 appId, const QString &title, qint64 buildId)
{
    QJsonObject entry { { QStringLiteral("app"),
                          QJsonObject { { QStringLiteral("id"), appId },
                                        { QStringLiteral("title"), title } } },
                        { QStringLiteral("source"), QStringLiteral("purchase") } };
    // Build 0 leaves the "latest" object out altogether, rather than sending one with a zero in
    // it. The rows without a latest build in libraryMap_data() depend on this.
    if (buildId != 0)
        entry.insert(QStringLiteral("latest"),
                     QJsonObject { { QStringLiteral("buildId"), buildId },
                                   { QStringLiteral("totalSize"), 240000 },
                                   { QStringLiteral("versionLabel"), QStringLiteral("2.0") } });
    return entry;
}

} // namespace

// Each test builds its own LibraryRig, so no state passes from one to the next. The order inside a
// test matters: settings, cached files, install records and environment hooks are laid down first,
// then rig.make() builds the controller that reads them, and rig.startSignedIn() comes last, when
// requests are wanted. Spies are created between the step that should not count and the one that
// should.
class tst_AppController : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the other slots and then runs them in the order declared
    // here. A slot whose name ends in _data is no test of its own: it fills the table for the test
    // of the same name, which then runs once for each row.
    void initTestCase();

    void firstStartAddsTheDefaultLibraryFolder();
    void constructionSendsNothingAndStartsNoTimer();
    void engineHubReachesTheSystemThroughTheEnvironment();
    void cachedLibraryShowsBeforeAnyRequest();
    void restoredSessionStartsQueueAndRefreshes();
    void displayNameChangeRefreshesAgain();
    void refreshWhileSignedOutSendsNothing();
    void refreshTimerDrivesEveryList();
    void signOutEmptiesLibraryAndStopsTheQueue();

    void libraryMap_data();
    void libraryMap();
    void computedKeysReplaceAppKeys();
    void recordChangedOnDiskShowsAtTheNextQueueChange_data();
    void recordChangedOnDiskShowsAtTheNextQueueChange();
    void gameRowFollowsWhatItShows_data();
    void gameRowFollowsWhatItShows();
    void olderLibraryReplyNeverWins();
    void failedLibraryReplyKeepsTheLibrary_data();
    void failedLibraryReplyKeepsTheLibrary();
    void autoUpdatesByPolicy_data();
    void autoUpdatesByPolicy();
    void autoUpdatesQueueEveryGame();
    void failedUpdateIsReArmed();

    void installFromTheLibraryEndToEnd();
    void installWithoutLibraryFolder_data();
    void installWithoutLibraryFolder();
    void installOfUnknownGameDoesNothing();
    void updateOfUnfinishedCommitVerifies();
    void activeBeforeAndDuringAJob();

    void routing_data();
    void routing();
    void routingWithNotificationsOff();

    void uninstallRunningGame();
    void uninstallQueuedGame();
    void uninstallUnrecordedGame();
    void uninstallLockedGame();
    void uninstallWithManifestFailingItsCheck_data();
    void uninstallWithManifestFailingItsCheck();
    void uninstallWithoutFileList();
    void uninstallKeepsFilesOutsideTheInstallFolder();

    void openFolder_data();
    void openFolder();

    void addLibrary_data();
    void addLibrary();
    void removeLibrary_data();
    void removeLibrary();
    void removeLibraryWithQueuedInstall();

    void noticeLine();
    void updateTexts();
    void installedCopyChecksForUpdates();
    void destroyedDuringADownload();
    void childrenGoBeforeTheMembers();
};

void tst_AppController::initTestCase()
{
    // Moves the standard data and configuration locations to test folders for the whole process,
    // so it has to happen before the first controller asks for one.
    QStandardPaths::setTestModeEnabled(true);
}

// Construction.

void tst_AppController::firstStartAddsTheDefaultLibraryFolder()
{
    LibraryRig rig;
    // Without a settings file the controller finds no saved library folders, which is the case
    // that the default folder fills.
    QFile::remove(rig.statePath(QStringLiteral("settings.json")));
    AppController *app = rig.make();
    const QString expected = QDir(QStandardPaths::writableLocation(QStandardPaths::HomeLocation))
                                 .filePath(QStringLiteral("QuorLaunch Library"));
    QCOMPARE(app->libraries(), QStringList { expected });
    // The default is also written out while the controller is built, not just held in memory, so
    // the next start reads the same list.
    QCOMPARE(rig.savedSettings().libraries, QStringList { expected });
    // Listing the folder does not create it.
    QVERIFY(!QFileInfo::exists(expected));
}

void tst_AppController::engineHubReachesTheSystemThroughTheEnvironment()
{
    LibraryRig rig;
    const QString documents = rig.dir.filePath(QStringLiteral("Documents"));
    const QString picked = rig.dir.filePath(QStringLiteral("Picked"));
    QVERIFY(QDir().mkpath(picked));
    // Collects every picker call as "title|start folder", so one comparison covers which dialog
    // was asked for, where it opened and in which order.
    QStringList asked;
    // The hooks are set before rig.make(), so that the controller is built with them.
    rig.env.pickFolder = [&](const QString &title, const QString &start) {
        asked.append(title + u'|' + start);
        return picked;
    };
    // An empty path is what a cancelled dialog gives. The call of addProject() below therefore
    // shows only that the dialog is asked for, with its title and start folder; nothing is added.
    rig.env.pickFile = [&](const QString &title, const QString &start, const QString &) {
        asked.append(title + u'|' + start);
        return QString();
    };
    AppController *app = rig.make();
    ProjectLibrary *projects = app->projectLibrary();

    // The workspace lies in the environment's documents folder, not in the user's.
    const QString workspace = documents + QStringLiteral("/QuorEngine");
    QCOMPARE(projects->workspace(), workspace);
    // Only the first two folders are compared, because these two come from the workspace; further
    // entries would not fail the test.
    QCOMPARE(projects->projectFolders().mid(0, 2),
             QStringList({ workspace + QStringLiteral("/MyProjects"),
                           workspace + QStringLiteral("/projects") }));

    // Both pickers are the environment's, and so are the samples' folder picker and the desktop.
    projects->addFolder();
    projects->addProject();
    QCOMPARE(asked,
             QStringList({ QStringLiteral("Add a folder of QuorEngine projects|") + workspace,
                           QStringLiteral("Add a QuorEngine project|") + workspace }));
    // The folder that the picker returned must reach the settings file, not only the list in
    // memory.
    QVERIFY(rig.savedSettings().engineProjectFolders.contains(picked));
    // The same picker hook answers here too, but with native separators. Its call is appended to
    // the log after the comparison above, so it does not disturb it.
    QCOMPARE(app->sampleLibrary()->browseFolder(QStringLiteral("/start")),
             QDir::toNativeSeparators(picked));
    app->learnFeed()->open(QStringLiteral("https://engine.example/news/1"));
    projects->showInFolder(picked + QStringLiteral("/Game.quorproj"));
    QCOMPARE(
        rig.desktop->calls,
        QStringList({ QStringLiteral("link https://engine.example/news/1"),
                      QStringLiteral("select ")
                          + QDir::toNativeSeparators(picked + QStringLiteral("/Game.quorproj")) }));
}

void tst_AppController::constructionSendsNothingAndStartsNoTimer()
{
    LibraryRig rig;
    AppController *app = rig.make();
    QCOMPARE(rig.server.requestCount(), 0);
    // Only direct children count: timers that belong to the controller's own child objects are
    // left out, since they are not what this test fixes. The two found are told apart by their
    // intervals in refreshTimerDrivesEveryList() and installedCopyChecksForUpdates().
    const QList<QTimer *> timers = app->findChildren<QTimer *>(Qt::FindDirectChildrenOnly);
    QCOMPARE(timers.size(), 2);
    for (const QTimer *timer : timers)
        QVERIFY(!timer->isActive());
    QCOMPARE(app->authState(), int(ql::SignedOut));
    // The controller counts as online before anything was sent; only a request that gets no answer
    // takes the flag down, as failedLibraryReplyKeepsTheLibrary() shows.
    QVERIFY(app->online());
    QVERIFY(!app->updatesEnabled());
    QCOMPARE(app->version(), QStringLiteral("0.4.0"));
}

void tst_AppController::cachedLibraryShowsBeforeAnyRequest()
{
    LibraryRig rig;
    QDir().mkpath(rig.stateFolder);
    // The cached file lists one game, and the controller is never started or signed in, so a row
    // can come from nowhere but this file.
    ql::test::writeFile(rig.statePath(QStringLiteral("library.json")),
                        libraryJson({ libraryEntryJson(7, QStringLiteral("Cached"), 3) }));
    // One good entry lies beside a key that is no app ID and a count that is not whole. Neither
    // may stop the controller from being built or the game from being listed.
    ql::test::writeFile(rig.statePath(QStringLiteral("playtime.json")),
                        R"({"7": 60, "nonsense": 5, "8": 1.5})");
    AppController *app = rig.make();
    QCOMPARE(app->library().size(), 1);
    QCOMPARE(gameMap(*app, 7).value(QStringLiteral("title")).toString(), QStringLiteral("Cached"));
    QCOMPARE(rig.server.requestCount(), 0);
}

void tst_AppController::restoredSessionStartsQueueAndRefreshes()
{
    LibraryRig rig;
    rig.signIn->setIssueIdToken(true);
    rig.ownGame(10, QStringLiteral("Lantern"), 5);
    AppController *app = rig.make();
    // Created after the controller but before the session is restored, so the change to signed in
    // falls inside the spy's life.
    QSignalSpy auth(app, &AppController::authChanged);
    QVERIFY(rig.startSignedIn());
    QVERIFY(!auth.isEmpty());
    QCOMPARE(app->account(), QStringLiteral("Test Player"));
    // The service is asked for "windows" builds whatever system the test runs on, while the
    // processor is the one reported by currentArch().
    QCOMPARE(rig.library->lastPlatform(), QStringLiteral("windows"));
    QCOMPARE(rig.library->lastArch(), ql::currentArch());
    QCOMPARE(gameMap(*app, 10).value(QStringLiteral("available")).toBool(), true);
    // The reply is kept byte for byte for the next offline start.
    QCOMPARE(ql::test::readFile(rig.statePath(QStringLiteral("library.json"))),
             rig.library->libraryJson(QStringLiteral("windows"), ql::currentArch()));
    // Signed in, the engine hub's catalogues were asked too (once more when the name arrived);
    // the learn feed once, at start.
    QTRY_VERIFY_WITH_TIMEOUT(rig.server.requestCount(QStringLiteral("/v1/engine/versions")) >= 1,
                             WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(rig.server.requestCount(QStringLiteral("/v1/engine/samples")) >= 1,
                             WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(rig.server.requestCount(QStringLiteral("/v1/engine/packs")) >= 1,
                             WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(rig.server.requestCount(QStringLiteral("/learn/feed.json")), 1,
                              WaitMs);
    // The queue runs: an install now starts at once.
    app->install(10);
    // An active ID of 10 means that the queue took the entry up by itself; before a sign-in the
    // same call would only leave it waiting.
    QTRY_COMPARE_WITH_TIMEOUT(app->downloadManager()->activeAppId(), qint64(10), WaitMs);
}

void tst_AppController::displayNameChangeRefreshesAgain()
{
    LibraryRig rig;
    rig.make();
    QVERIFY(rig.startSignedIn());
    // Taken after the sign-in, so that the library request of the start is in the number already
    // and the signal below has to account for one more.
    const int before = rig.library->requestCount();
    // The sign-in object reports a changed display name through the same signal.
    emit rig.controller->authClient()->stateChanged();
    QTRY_COMPARE_WITH_TIMEOUT(rig.library->requestCount(), before + 1, WaitMs);
}

void tst_AppController::refreshWhileSignedOutSendsNothing()
{
    LibraryRig rig;
    AppController *app = rig.make();
    app->refresh();
    // One turn of the event loop, so that a request put off until control returns to the loop
    // would be sent before the counts are read.
    QTest::qWait(0);
    QCOMPARE(rig.server.requestCount(), 0);
    QCOMPARE(rig.library->requestCount(), 0);
}

// The refresh timer is not exposed, so it is picked out by its interval, and it must be running
// once the player is signed in. Firing it by hand then has to bring exactly one more request to
// each of the five paths.
void tst_AppController::refreshTimerDrivesEveryList()
{
    LibraryRig rig;
    AppController *app = rig.make();
    QVERIFY(rig.startSignedIn());
    QTimer *refreshTimer = nullptr;
    const QList<QTimer *> timers = app->findChildren<QTimer *>(Qt::FindDirectChildrenOnly);
    for (QTimer *timer : timers) {
        if (timer->interval() == AppController::RefreshIntervalMs)
            refreshTimer = timer;
    }
    QVERIFY(refreshTimer);
    QVERIFY(refreshTimer->isActive());
    // The requests of the start must have arrived before the counts are taken, or a late one would
    // pass for the work of the timer. One request for the packs is expected here, whereas
    // restoredSessionStartsQueueAndRefreshes() turns on the ID token and accepts more, as the name
    // arriving there asks again.
    QTRY_COMPARE_WITH_TIMEOUT(rig.server.requestCount(QStringLiteral("/learn/feed.json")), 1,
                              WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(rig.server.requestCount(QStringLiteral("/v1/engine/packs")), 1,
                              WaitMs);
    const QStringList paths { QString::fromLatin1(ql::dev::LibraryService::LibraryPath),
                              QStringLiteral("/v1/engine/versions"),
                              QStringLiteral("/v1/engine/samples"),
                              QStringLiteral("/v1/engine/packs"),
                              QStringLiteral("/learn/feed.json") };
    QList<int> before;
    for (const QString &path : paths)
        before.append(rig.server.requestCount(path));
    // QTimer::timeout is a private signal that other classes cannot emit, so it is invoked by
    // name. The direct connection runs the connected slots before the call returns, without
    // waiting for the real interval.
    QMetaObject::invokeMethod(refreshTimer, "timeout", Qt::DirectConnection);
    for (int i = 0; i < paths.size(); ++i)
        QTRY_COMPARE_WITH_TIMEOUT(rig.server.requestCount(paths.at(i)), before.at(i) + 1, WaitMs);
}

// Follows one queue through sign-out and a new sign-in. Game 10 is caught in the middle of its
// manifest request, game 11 is added while signed out, and only the second sign-in may let game 11
// start.
void tst_AppController::signOutEmptiesLibraryAndStopsTheQueue()
{
    LibraryRig rig;
    rig.ownGame(10, QStringLiteral("Lantern"), 5);
    rig.ownGame(11, QStringLiteral("Moth"), 6, 9);
    AppController *app = rig.make();
    QVERIFY(rig.startSignedIn());
    // The held reply keeps game 10 as the active job until releaseAll(), so the sign-out surely
    // meets a running job. The lambda is called on the spot, just to build the reply with its tag
    // in one expression.
    rig.routes->setReply(ql::dev::ManifestRoutes::Game, QStringLiteral("10"), [] {
        ql::dev::HttpReply held = ql::dev::HttpReply::withStatus(503);
        held.holdTag = QStringLiteral("manifest");
        return held;
    }());
    app->install(10);
    // Waiting until the server holds the request proves that the job has started and cannot get
    // further.
    QTRY_COMPARE_WITH_TIMEOUT(rig.server.heldCount(QStringLiteral("manifest")), 1, WaitMs);

    app->signOut();
    // No waiting here: the state, the empty list and the deleted cache file must all be in place
    // when signOut() returns. The queue entry is the one thing that outlives it.
    QCOMPARE(app->authState(), int(ql::SignedOut));
    QVERIFY(app->library().isEmpty());
    QVERIFY(!QFileInfo::exists(rig.statePath(QStringLiteral("library.json"))));
    QVERIFY(queued(*app, 10, -1));

    // Signed out, nothing further starts: each start would only fail with its own message.
    rig.server.releaseAll();
    QTRY_COMPARE_WITH_TIMEOUT(app->downloadManager()->activeAppId(), qint64(0), WaitMs);
    // Added through the queue itself, because the library list is empty after the sign-out and
    // install() does nothing for a game it cannot find there.
    app->downloadManager()->enqueue(11, QStringLiteral("Moth"), rig.libraryA,
                                    ql::DownloadManager::Install);
    QCOMPARE(app->downloadManager()->activeAppId(), qint64(0));
    QVERIFY(queued(*app, 11, Kind::Install));

    // The next sign-in lets it run again.
    rig.seedSession();
    app->authClient()->restoreSession();
    // A manifest request for game 11 is the first outward sign that its job was started. Any count
    // above zero will do, since only the start is in question.
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.routes->requestCount(ql::dev::ManifestRoutes::Game, QStringLiteral("11")) > 0, WaitMs);
}

// The library list.

void tst_AppController::libraryMap_data()
{
    // Each row pairs the newest build the service offers with the build recorded on disk. The size
    // column belongs to the offered build, so it is 0 in both rows without one, even where the
    // game is installed.
    QTest::addColumn<qint64>("latestBuild");
    QTest::addColumn<int>("recordBuild"); // -1: no record
    QTest::addColumn<bool>("recordInstalled");
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("needsRepair");
    QTest::addColumn<bool>("updateAvailable");
    QTest::addColumn<qint64>("size");

    QTest::addRow("no latest, no record")
        << qint64(0) << -1 << false << false << false << false << false << qint64(0);
    QTest::addRow("no latest, installed")
        << qint64(0) << 3 << true << false << true << false << false << qint64(0);
    QTest::addRow("latest, no record")
        << qint64(4) << -1 << false << true << false << false << false << qint64(240000);
    QTest::addRow("installed current")
        << qint64(4) << 4 << true << true << true << false << false << qint64(240000);
    // The offered build 4 is above the recorded build 3, so an update is available. In the row
    // before, 4 meets 4 and there is none.
    QTest::addRow("installed older")
        << qint64(4) << 3 << true << true << true << false << true << qint64(240000);
    // A record that carries a build but is not marked installed stands for an interrupted change
    // of files: it asks for repair. No update is offered although 3 is below 4, since an update
    // needs an installed game.
    QTest::addRow("installing with a buildId")
        << qint64(4) << 3 << false << true << false << true << false << qint64(240000);
    // With build 0 no build was ever recorded, so there is nothing to repair and the game shows as
    // simply not installed.
    QTest::addRow("installing without a buildId")
        << qint64(4) << 0 << false << true << false << false << false << qint64(240000);
}

void tst_AppController::libraryMap()
{
    QFETCH(qint64, latestBuild);
    QFETCH(int, recordBuild);
    QFETCH(bool, recordInstalled);

    LibraryRig rig;
    QDir().mkpath(rig.stateFolder);
    ql::test::writeFile(rig.statePath(QStringLiteral("library.json")),
                        libraryJson({ libraryEntryJson(21, QStringLiteral("Quay"), latestBuild) }));
    // -1 lays down no record at all, which is not the same as a record with build 0.
    if (recordBuild >= 0)
        rig.layInstall(rig.libraryA, 21, QStringLiteral("Quay"), recordBuild, recordInstalled);
    AppController *app = rig.make();
    const QVariantMap map = gameMap(*app, 21);
    QTEST(map.value(QStringLiteral("available")).toBool(), "available");
    QTEST(map.value(QStringLiteral("installed")).toBool(), "installed");
    QTEST(map.value(QStringLiteral("needsRepair")).toBool(), "needsRepair");
    QTEST(map.value(QStringLiteral("updateAvailable")).toBool(), "updateAvailable");
    QTEST(map.value(QStringLiteral("size")).toLongLong(), "size");
    // The folder follows the record alone. Both "installing" rows therefore give LibraryA/Quay
    // although the game is not installed, and only the rows without a record give an empty path.
    QCOMPARE(map.value(QStringLiteral("installDir")).toString(),
             recordBuild >= 0 ? QDir(rig.libraryA).filePath(QStringLiteral("Quay")) : QString());
    QCOMPARE(map.value(QStringLiteral("running")).toBool(), false);
    QCOMPARE(map.value(QStringLiteral("preparing")).toBool(), false);
    QCOMPARE(map.value(QStringLiteral("queued")).toBool(), false);
}

// The row is made from the service's app object plus values the controller works out itself. Where
// both have a key, the controller's value has to win; keys it does not compute pass through
// untouched.
void tst_AppController::computedKeysReplaceAppKeys()
{
    LibraryRig rig;
    QDir().mkpath(rig.stateFolder);
    QJsonObject entry = libraryEntryJson(22, QStringLiteral("Reed"), 4);
    // toObject() returns a copy, so the changed object has to be inserted into the entry again
    // below.
    QJsonObject app = entry.value(QStringLiteral("app")).toObject();
    app.insert(QStringLiteral("version"), QStringLiteral("from the store"));
    app.insert(QStringLiteral("installed"), true);
    app.insert(QStringLiteral("developer"), QStringLiteral("Kept"));
    entry.insert(QStringLiteral("app"), app);
    // A play time that is not a whole number must read as 0 in the row, not be rounded to 1 or 2.
    entry.insert(QStringLiteral("playtimeSeconds"), 1.5);
    ql::test::writeFile(rig.statePath(QStringLiteral("library.json")), libraryJson({ entry }));
    AppController *controller = rig.make();
    const QVariantMap map = gameMap(*controller, 22);
    // No record was laid down, so the installed version is empty; "from the store" must not shine
    // through. The label of the offered build has a key of its own, "latestVersion".
    QCOMPARE(map.value(QStringLiteral("version")).toString(), QString());
    QCOMPARE(map.value(QStringLiteral("installed")).toBool(), false);
    QCOMPARE(map.value(QStringLiteral("developer")).toString(), QStringLiteral("Kept"));
    QCOMPARE(map.value(QStringLiteral("playtimeSeconds")).toLongLong(), qint64(0));
    QCOMPARE(map.value(QStringLiteral("latestVersion")).toString(), QStringLiteral("2.0"));
}

void tst_AppController::recordChangedOnDiskShowsAtTheNextQueueChange_data()
{
    // "change" names the branch the test takes after its first look at the list. In the row text
    // "update true" comes from the recorded build 3 against the offered build 4; only the
    // "updated" row raises the record to 4 and so turns it false. "folder" is the library folder
    // that holds the install folder.
    QTest::addColumn<QString>("change");
    QTest::addColumn<qint64>("appId");
    QTest::addColumn<QString>("row"); // the game's row after the change

    const QString absent
        = QStringLiteral("installed false, repair false, update false, version , folder ");
    QTest::addRow("left the installed state")
        << QStringLiteral("installing") << qint64(21)
        << QStringLiteral(
               "installed false, repair true, update false, version 1.0, folder LibraryA");
    QTest::addRow("version written in place, modification time put back")
        << QStringLiteral("in place") << qint64(21)
        << QStringLiteral(
               "installed true, repair false, update true, version 1.9, folder LibraryA");
    QTest::addRow("removed by another program")
        << QStringLiteral("removed") << qint64(21) << absent;
    // This row follows game 22, which starts without a record, so that a record that appears is
    // noticed as well as one that changes.
    QTest::addRow("installed by another program")
        << QStringLiteral("added") << qint64(22)
        << QStringLiteral(
               "installed true, repair false, update true, version 1.0, folder LibraryA");
    QTest::addRow("updated by another program")
        << QStringLiteral("updated") << qint64(21)
        << QStringLiteral(
               "installed true, repair false, update false, version 1.0, folder LibraryA");
    QTest::addRow("moved to the second library folder")
        << QStringLiteral("moved") << qint64(21)
        << QStringLiteral(
               "installed true, repair false, update true, version 1.0, folder LibraryB");
    // The record of game 23 lies in the second folder from the start, but that folder is not in
    // the settings. What changes is the list of folders, not the file.
    QTest::addRow("found in a library folder added")
        << QStringLiteral("folder added") << qint64(23)
        << QStringLiteral(
               "installed true, repair false, update true, version 1.0, folder LibraryB");
}

// The controller lists the records once, a record or the folder list is changed from outside, and
// the next queueChanged signal must bring the new row. The test emits that signal itself, so no
// download is needed to drive the lists.
void tst_AppController::recordChangedOnDiskShowsAtTheNextQueueChange()
{
    QFETCH(QString, change);
    QFETCH(qint64, appId);
    LibraryRig rig;
    // An hour ahead: the records just laid down count as at rest, so the lists trust the stamps
    // of the records they read before, which is where a stale row would come from.
    rig.env.fileClock = [] {
        // The clock counts nanoseconds, so the added term is 3600 seconds.
        return ql::platform::fileClockNow() + 3600LL * 1000000000;
    };
    QDir().mkpath(rig.stateFolder);
    ql::test::writeFile(rig.statePath(QStringLiteral("library.json")),
                        libraryJson({ libraryEntryJson(21, QStringLiteral("Quay"), 4),
                                      libraryEntryJson(22, QStringLiteral("Reed"), 4),
                                      libraryEntryJson(23, QStringLiteral("Sill"), 4) }));
    Settings settings;
    settings.libraries = { rig.libraryA };
    // For a move both folders have to be configured beforehand, so that only the record changes
    // its place. The "folder added" row must leave the second one out here, since adding it is the
    // change.
    if (change == QLatin1String("moved"))
        settings.libraries.append(rig.libraryB);
    rig.writeSettings(settings);
    rig.layInstall(rig.libraryA, 21, QStringLiteral("Quay"), 3);
    if (change == QLatin1String("folder added"))
        rig.layInstall(rig.libraryB, 23, QStringLiteral("Sill"), 3);
    AppController *app = rig.make();
    // Has the lists read the records once before the change, so that there is something remembered
    // that could go stale.
    emit app->downloadManager()->queueChanged();
    // Squeezes the row into one text, so a failure prints all five values at once. The outer
    // QFileInfo takes the name of the install folder's parent: for LibraryA/Quay that is
    // "LibraryA", and a row without a folder ends in an empty name.
    const auto rowText = [&] {
        const QVariantMap map = gameMap(*app, appId);
        return QStringLiteral("installed %1, repair %2, update %3, version %4, folder %5")
            .arg(map.value(QStringLiteral("installed")).toBool() ? "true" : "false",
                 map.value(QStringLiteral("needsRepair")).toBool() ? "true" : "false",
                 map.value(QStringLiteral("updateAvailable")).toBool() ? "true" : "false",
                 map.value(QStringLiteral("version")).toString(),
                 QFileInfo(QFileInfo(map.value(QStringLiteral("installDir")).toString()).path())
                     .fileName());
    };
    const QString installed
        = QStringLiteral("installed true, repair false, update true, version 1.0, folder LibraryA");
    const QString absent
        = QStringLiteral("installed false, repair false, update false, version , folder ");
    // The starting point has to be right first, otherwise the final comparison could pass without
    // any change having been noticed.
    QCOMPARE(rowText(), appId == 21 ? installed : absent);
    const QString path
        = ql::LibraryFolder(rig.libraryA).appStateDir(21) + QStringLiteral("/install.json");
    // The change must carry other times than the record read before.
    const std::int64_t stamped = ql::platform::fileStamp(path.toStdString()).latest();
    // Waits until the file clock is 50 ms past the newest time on the record of game 21, so that a
    // file written from here on gets a later one.
    QTRY_VERIFY(ql::platform::fileClockNow() > stamped + 50'000'000);

    if (change == QLatin1String("installing")) {
        // The record was laid down above, so the optional is known to hold a value here.
        ql::InstallRecord record = *ql::loadInstallRecord(rig.libraryA, 21);
        record.installed = false;
        QVERIFY(ql::LibraryFolder(rig.libraryA).saveInstallRecord(record));
    } else if (change == QLatin1String("updated")) {
        ql::InstallRecord record = *ql::loadInstallRecord(rig.libraryA, 21);
        record.buildId = 4;
        QVERIFY(ql::LibraryFolder(rig.libraryA).saveInstallRecord(record));
    } else if (change == QLatin1String("in place")) {
        QByteArray bytes = ql::test::readFile(path);
        QVERIFY(bytes.contains("\"1.0\""));
        // The new version has as many characters as the old one, so the file keeps its size. With
        // the modification time put back as well, size and modification time together give no hint
        // of the change.
        bytes.replace("\"1.0\"", "\"1.9\"");
        const auto modified = std::filesystem::last_write_time(path.toStdString());
        QFile file(path);
        // Truncating and writing the same file, rather than saving a new one over it, is what
        // makes this a change in place.
        QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
        // Closing flushes what is still buffered, which would set a new modification time, so it
        // has to come before the old time is put back.
        file.close();
        std::filesystem::last_write_time(path.toStdString(), modified);
    } else if (change == QLatin1String("removed")) {
        QVERIFY(ql::forgetInstall(rig.libraryA, 21));
    } else if (change == QLatin1String("added")) {
        rig.layInstall(rig.libraryA, 22, QStringLiteral("Reed"), 3);
    } else if (change == QLatin1String("moved")) {
        QVERIFY(ql::forgetInstall(rig.libraryA, 21));
        rig.layInstall(rig.libraryB, 21, QStringLiteral("Quay"), 3);
    } else {
        app->addLibrary(QUrl::fromLocalFile(rig.libraryB));
    }
    // The second signal is the moment at which the changed state has to show.
    emit app->downloadManager()->queueChanged();
    QTEST(rowText(), "row");
}

// The "change" column picks the branch in the test. The first two rows touch only the queue and
// the third only the service's data, so each one exercises a different source of what a row shows.
void tst_AppController::gameRowFollowsWhatItShows_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("row"); // game 21's row after the change

    QTest::addRow("queued") << QStringLiteral("queued")
                            << QStringLiteral("Quay, queued true, playtime 0");
    QTest::addRow("taken off the queue")
        << QStringLiteral("cancelled") << QStringLiteral("Quay, queued false, playtime 0");
    QTest::addRow("the service's library changed")
        << QStringLiteral("service") << QStringLiteral("Quay, queued false, playtime 600");
}

void tst_AppController::gameRowFollowsWhatItShows()
{
    QFETCH(QString, change);
    LibraryRig rig;
    rig.ownGame(21, QStringLiteral("Quay"));
    rig.ownGame(22, QStringLiteral("Reed"));
    QDir().mkpath(rig.stateFolder);
    ql::test::writeFile(rig.statePath(QStringLiteral("library.json")),
                        libraryJson({ libraryEntryJson(21, QStringLiteral("Quay"), 0),
                                      libraryEntryJson(22, QStringLiteral("Reed"), 0) }));
    AppController *app = rig.make();
    // Only the service row signs in. The others stay signed out, so an install waits in the queue
    // and neither starts nor fails while the row is looked at.
    if (change == QLatin1String("service"))
        QVERIFY(rig.startSignedIn());
    const auto rowText = [&](qint64 appId) {
        const QVariantMap map = gameMap(*app, appId);
        return QStringLiteral("%1, queued %2, playtime %3")
            .arg(map.value(QStringLiteral("title")).toString(),
                 map.value(QStringLiteral("queued")).toBool() ? "true" : "false")
            .arg(map.value(QStringLiteral("playtimeSeconds")).toLongLong());
    };
    QCOMPARE(rowText(21), QStringLiteral("Quay, queued false, playtime 0"));
    // Game 22 is touched by none of the changes. Its row is kept to prove at the end that
    // refreshing game 21 leaves the neighbour as it was.
    const QString other = rowText(22);

    // Each change is followed by a queue change, where the rows that did not change are kept.
    if (change == QLatin1String("queued")) {
        app->install(21);
    } else if (change == QLatin1String("cancelled")) {
        app->install(21);
        // Makes sure that the entry really was shown as queued, so that "queued false" afterwards
        // is the work of cancel().
        QCOMPARE(rowText(21), QStringLiteral("Quay, queued true, playtime 0"));
        app->cancel(21);
    } else {
        rig.library->setPlaytime(21, 600);
        QVERIFY(rig.refreshAndWait());
    }
    emit app->downloadManager()->queueChanged();
    QTEST(rowText(21), "row");
    QCOMPARE(rowText(22), other);
}

namespace {

using ql::test::LogLines;

} // namespace

void tst_AppController::olderLibraryReplyNeverWins()
{
    // Two library requests in flight answered in the other order: the older answer, which
    // does not know the game bought meanwhile, must not take it out of the list.
    LibraryRig rig;
    rig.ownGame(30, QStringLiteral("Sable"), 2);
    AppController *app = rig.make();
    QVERIFY(rig.startSignedIn());
    // This empty list is the older answer. If it were applied late, it would remove both games
    // from the list.
    ql::dev::HttpReply held = ql::dev::HttpReply::json("[]");
    held.holdTag = QStringLiteral("older");
    rig.library->scriptReplies({ held });
    app->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(rig.server.heldCount(QStringLiteral("older")), 1, WaitMs);
    // The held request has already taken the scripted reply. Clearing the script lets the second
    // request get the live library, with the game added on the next line.
    rig.library->clearScript();
    rig.ownGame(31, QStringLiteral("Tern"), 3);
    app->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(app->library().size(), 2, WaitMs);

    // Starts collecting log lines just before the release, so that only a line about this late
    // reply can match.
    const LogLines log;
    rig.server.releaseAll();
    // Ends on either outcome: the log line that says the old reply was dropped, or a list that
    // changed its size. The second condition makes a wrong result fail at once instead of after
    // the full wait; the comparison below decides.
    QTRY_VERIFY_WITH_TIMEOUT(
        log.contains(QStringLiteral("library reply of an older request dropped"))
            || app->library().size() != 2,
        WaitMs);
    QCOMPARE(app->library().size(), 2);
    // The cache file has to keep the newer answer too, or the bought game would vanish at the next
    // offline start.
    const QByteArray cached = ql::test::readFile(rig.statePath(QStringLiteral("library.json")));
    QVERIFY(cached.contains("Tern"));
}

void tst_AppController::failedLibraryReplyKeepsTheLibrary_data()
{
    // Status 0 stands for a connection closed without an answer. The other rows are complete
    // answers which are either no JSON array or not a success: even a well-formed "[]" with status
    // 500 must not empty the list.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addRow("2xx object") << 200 << QByteArray(R"({"items": []})");
    QTest::addRow("2xx not JSON") << 200 << QByteArray("<html>maintenance</html>");
    QTest::addRow("2xx empty body") << 204 << QByteArray();
    QTest::addRow("server error") << 500 << QByteArray("[]");
    QTest::addRow("no answer") << 0 << QByteArray();
}

void tst_AppController::failedLibraryReplyKeepsTheLibrary()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    LibraryRig rig;
    rig.ownGame(30, QStringLiteral("Sable"), 2);
    AppController *app = rig.make();
    QVERIFY(rig.startSignedIn());
    const QByteArray cached = ql::test::readFile(rig.statePath(QStringLiteral("library.json")));
    QCOMPARE(app->library().size(), 1);

    ql::dev::HttpReply bad
        = status == 0 ? ql::dev::HttpReply::noAnswer() : ql::dev::HttpReply::json(body, status);
    // Qt sends a request again once when a kept-alive connection closes without an answer.
    bad.times = status == 0 ? 2 : 1;
    rig.library->scriptReplies({ bad });
    // Created after the sign-in, so that the first library reply is not counted. Only the good
    // reply at the end may raise it.
    QSignalSpy changed(app, &AppController::libraryChanged);
    const int asked = rig.library->requestCount();
    // The orders and the subscription asked for by the same refresh, and calls of the start,
    // may be answered after the failed one and raise the flag again, so what is waited for is
    // that it went down.
    bool wentOffline = false;
    // The context object of the connection. It is declared after wentOffline and so destroyed
    // before it, which cuts the connection while the captured variable still exists.
    QObject watch;
    // The flag is only ever set, not cleared, so a short spell offline is remembered even if
    // another answer brings the controller back online before the wait looks.
    connect(app, &AppController::onlineChanged, &watch, [&] { wentOffline |= !app->online(); });
    app->refresh();
    if (status == 0)
        QTRY_VERIFY_WITH_TIMEOUT(wentOffline, WaitMs);
    else
        // A refresh also asks for the orders and the subscription, so an answer to any of those
        // is no sign that the library's scripted one has been given.
        QTRY_VERIFY_WITH_TIMEOUT(rig.library->requestCount() > asked, WaitMs);
    QCOMPARE(ql::test::readFile(rig.statePath(QStringLiteral("library.json"))), cached);

    // The next good reply replaces the list; the failed one never did.
    rig.library->clearScript();
    // Taking the game away makes the good reply "[]", which differs from the cached list, so that
    // its arrival can be seen in the list, the signal and the file.
    rig.library->removeGame(30);
    QVERIFY(rig.refreshAndWait());
    // Exactly one change for the whole sequence: the good reply counts, and the failed one before
    // it must not have raised the signal.
    QCOMPARE(changed.count(), 1);
    QVERIFY(app->library().isEmpty());
    QCOMPARE(ql::test::readFile(rig.statePath(QStringLiteral("library.json"))), QByteArray("[]"));
}

void tst_AppController::autoUpdatesByPolicy_data()
{
    // The stored policy is clamped to the range 0 to 2, and only 0 queues updates by itself: 7
    // becomes 2 and queues nothing, while -3 becomes 0 and does.
    QTest::addColumn<int>("policy");
    QTest::addColumn<bool>("queuedAfterRefresh");
    QTest::addRow("policy 0 installs automatically") << 0 << true;
    QTest::addRow("policy 1") << 1 << false;
    QTest::addRow("policy 2") << 2 << false;
    QTest::addRow("policy out of range, clamped to 2") << 7 << false;
    QTest::addRow("negative policy, clamped to 0") << -3 << true;
}

void tst_AppController::autoUpdatesByPolicy()
{
    QFETCH(int, policy);
    LibraryRig rig;
    rig.ownGame(40, QStringLiteral("Tern"), 9);
    rig.layInstall(rig.libraryA, 40, QStringLiteral("Tern"), 8);
    AppController *app = rig.make();
    // Set before the sign-in, because the first library reply is what decides whether the update
    // is queued.
    app->setUpdatePolicy(40, policy);
    QCOMPARE(app->updatePolicy(40), std::clamp(policy, 0, 2));
    // The fallback -1 lies outside the clamped range, so a policy that was never saved cannot pass
    // for a stored 0.
    QCOMPARE(rig.savedSettings().updatePolicies.value(40, -1), std::clamp(policy, 0, 2));
    // Hold the queue's manifest request so the entry stays put for the assertion.
    ql::dev::HttpReply held = ql::dev::HttpReply::withStatus(503);
    held.holdTag = QStringLiteral("hold");
    rig.routes->setReply(ql::dev::ManifestRoutes::Game, QStringLiteral("40"), held);
    QVERIFY(rig.startSignedIn());
    // Build 8 is installed and 9 is offered, so the policy alone decides whether an entry appears.
    // The row shows the update as available in either case.
    QTEST(queued(*app, 40, Kind::Update), "queuedAfterRefresh");
    QCOMPARE(gameMap(*app, 40).value(QStringLiteral("updateAvailable")).toBool(), true);
    rig.server.releaseAll();
}

void tst_AppController::autoUpdatesQueueEveryGame()
{
    // Each enqueue rebuilds the library list inside the call; all three must still be seen.
    LibraryRig rig;
    for (qint64 id : { 41, 42, 43 }) {
        rig.ownGame(id, QStringLiteral("Game %1").arg(id), 9, quint64(id));
        rig.layInstall(rig.libraryA, id, QStringLiteral("Game %1").arg(id), 8);
        ql::dev::HttpReply held = ql::dev::HttpReply::withStatus(503);
        held.holdTag = QStringLiteral("hold");
        // All three manifests are held, so no entry can finish or fail and change the queue before
        // it is checked.
        rig.routes->setReply(ql::dev::ManifestRoutes::Game, QString::number(id), held);
    }
    AppController *app = rig.make();
    QVERIFY(rig.startSignedIn());
    for (qint64 id : { 41, 42, 43 })
        QVERIFY2(queued(*app, id, Kind::Update), qPrintable(QString::number(id)));
    rig.server.releaseAll();
}

// A failed entry stays in the queue. The next library refresh has to set that same game going
// again, rather than leave it alone because it is already listed.
void tst_AppController::failedUpdateIsReArmed()
{
    LibraryRig rig;
    rig.ownGame(44, QStringLiteral("Wren"), 9);
    rig.layInstall(rig.libraryA, 44, QStringLiteral("Wren"), 8);
    rig.routes->setReply(ql::dev::ManifestRoutes::Game, QStringLiteral("44"),
                         ql::dev::HttpReply::withStatus(404));
    AppController *app = rig.make();
    QVERIFY(rig.startSignedIn());
    // The update fails on the missing manifest and stays as a failed entry.
    QTRY_VERIFY_WITH_TIMEOUT(
        !app->queue().isEmpty()
            && app->queue().first().toMap().value(QStringLiteral("status")).toInt()
                == ql::QueueEntry::Failed,
        WaitMs);
    QVERIFY(!rig.tray.isEmpty());
    // The tray text is "title|message", and only the title is fixed here.
    QVERIFY(rig.tray.last().startsWith(QStringLiteral("Wren|")));

    // With the manifest held, the second attempt can neither fail nor finish, so a status other
    // than Failed is a lasting state and not a passing one.
    ql::dev::HttpReply held = ql::dev::HttpReply::withStatus(503);
    held.holdTag = QStringLiteral("hold");
    rig.routes->setReply(ql::dev::ManifestRoutes::Game, QStringLiteral("44"), held);
    QVERIFY(rig.refreshAndWait());
    QTRY_VERIFY_WITH_TIMEOUT(app->queue().first().toMap().value(QStringLiteral("status")).toInt()
                                 != ql::QueueEntry::Failed,
                             WaitMs);
    QVERIFY(queued(*app, 44, Kind::Update));
    rig.server.releaseAll();
}

// Installs and the running job.

void tst_AppController::installFromTheLibraryEndToEnd()
{
    LibraryRig rig;
    rig.ownGame(50, QStringLiteral("Lantern"), 5);
    AppController *app = rig.make();
    QVERIFY(rig.startSignedIn());
    QSignalSpy finished(app->downloadManager(), &ql::DownloadManager::installFinished);
    QSignalSpy failed(app->downloadManager(), &ql::DownloadManager::installFailed);
    // An empty target chooses the first configured library folder, as the install folder compared
    // below shows.
    app->install(50, QString());
    QVERIFY(queued(*app, 50, Kind::Install));
    QVERIFY(gameMap(*app, 50).value(QStringLiteral("queued")).toBool());
    // Waits for either signal, so that a failed install ends the test at once with its reason
    // instead of running into the time limit.
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() + failed.count() > 0, 30000);
    // The fourth argument of installFailed is the reason. value() is used instead of an index,
    // because it gives an empty text when there was no failure.
    QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(3).toString()));
    QCOMPARE(rig.tray, QStringList { QStringLiteral("Lantern|Ready to play.") });
    const QVariantMap map = gameMap(*app, 50);
    QVERIFY(map.value(QStringLiteral("installed")).toBool());
    QCOMPARE(map.value(QStringLiteral("installDir")).toString(),
             QDir(rig.libraryA).filePath(QStringLiteral("Lantern")));
    QVERIFY(!map.value(QStringLiteral("queued")).toBool());
    QVERIFY(app->queue().isEmpty());
    QVERIFY(app->active().isEmpty());
    QVERIFY(app->activeChunks().isEmpty());
    QVERIFY(app->notice().isEmpty());
}

void tst_AppController::installWithoutLibraryFolder_data()
{
    // A relative path is refused wherever it comes from: as the first configured folder, used when
    // no target is given, or as the target itself, even though an absolute folder is configured.
    QTest::addColumn<QStringList>("libraries");
    QTest::addColumn<QString>("target");
    QTest::addRow("relative first folder") << QStringList { QStringLiteral("Games") } << QString();
    QTest::addRow("relative target")
        << QStringList { QStringLiteral("/abs") } << QStringLiteral("here");
}

void tst_AppController::installWithoutLibraryFolder()
{
    QFETCH(QStringList, libraries);
    QFETCH(QString, target);
    LibraryRig rig;
    Settings settings;
    settings.libraries = libraries;
    rig.writeSettings(settings);
    QDir().mkpath(rig.stateFolder);
    ql::test::writeFile(rig.statePath(QStringLiteral("library.json")),
                        libraryJson({ libraryEntryJson(51, QStringLiteral("Moth"), 2) }));
    AppController *app = rig.make();
    app->install(51, target);
    QVERIFY(app->queue().isEmpty());
    // The game is in the cached library, so it is the folder that stops the install, and the
    // player is told so. An unknown game gives no notice, as the next test shows.
    QCOMPARE(app->notice(),
             QStringLiteral("Choose a library folder in Settings before installing."));
}

void tst_AppController::installOfUnknownGameDoesNothing()
{
    LibraryRig rig;
    AppController *app = rig.make();
    app->install(999);
    app->update(999);
    app->verify(999);
    app->openFolder(999);
    QVERIFY(app->queue().isEmpty());
    QVERIFY(app->notice().isEmpty());
    QVERIFY(rig.opened.urls.isEmpty());
}

// update() looks at the record first. Game 52 is not marked as installed, so its files may be a
// mixture and are verified; game 53 is complete and gets a plain update.
void tst_AppController::updateOfUnfinishedCommitVerifies()
{
    LibraryRig rig;
    rig.layInstall(rig.libraryA, 52, QStringLiteral("Kite"), 3, false);
    rig.layInstall(rig.libraryA, 53, QStringLiteral("Lark"), 3, true);
    AppController *app = rig.make();
    // Not signed in, so the entries wait in the queue.
    app->update(52);
    app->update(53);
    QVERIFY(queued(*app, 52, Kind::Verify));
    QVERIFY(queued(*app, 53, Kind::Update));
}

// Looks at active() at three points: without a job, with a job that still waits for its manifest,
// and with one that is downloading. The two holds below, on the manifest and on the mirror, keep
// each state in place long enough to be read.
void tst_AppController::activeBeforeAndDuringAJob()
{
    LibraryRig rig;
    rig.ownGame(54, QStringLiteral("Heron"), 5);
    ql::dev::HttpReply held = ql::dev::HttpReply::withStatus(200);
    held.holdTag = QStringLiteral("manifest");
    // A real response, signed with the rig's key and pointing at the rig's mirror, so that the job
    // can go on with it once it is released.
    const QByteArray response = [&] {
        ql::dev::ContentBuilder builder = LibraryRig::smallBuild(54, 5);
        builder.build();
        return builder.signedResponse(rig.key, QStringLiteral("ql1"), QStringLiteral("1.0"),
                                      { rig.mirror->baseUrl() });
    }();
    held.body = response;
    held.addHeader("Content-Type", "application/json");
    rig.routes->setReply(ql::dev::ManifestRoutes::Game, QStringLiteral("54"), held);
    ql::dev::MirrorFault slow;
    // The mirror stalls, so the job cannot finish downloading before its values are read.
    slow.stallAfter = 10;
    rig.mirror->setDefaultFault(slow);

    AppController *app = rig.make();
    QVERIFY(app->active().isEmpty());
    QVERIFY(rig.startSignedIn());
    app->install(54);
    QTRY_COMPARE_WITH_TIMEOUT(rig.server.heldCount(QStringLiteral("manifest")), 1, WaitMs);
    QVariantMap active = app->active();
    QCOMPARE(active.value(QStringLiteral("state")).toString(), QStringLiteral("Starting"));
    QCOMPARE(active.value(QStringLiteral("title")).toString(), QStringLiteral("Heron"));
    QCOMPARE(active.value(QStringLiteral("kind")).toInt(), int(Kind::Install));
    QCOMPARE(active.value(QStringLiteral("appId")).toLongLong(), qint64(54));
    QCOMPARE(active.value(QStringLiteral("slot")).toString(), QString());
    // The progress keys are absent before the download has begun, rather than present with zeros,
    // so a reader has to expect a map without them.
    QVERIFY(!active.contains(QStringLiteral("downloaded")));
    QVERIFY(app->activeChunks().isEmpty());

    QSignalSpy activeChanged(app, &AppController::activeChanged);
    rig.server.release(QStringLiteral("manifest"));
    // activeJob() is tested first, since it is null while no job exists.
    QTRY_VERIFY_WITH_TIMEOUT(app->downloadManager()->activeJob()
                                 && app->downloadManager()->activeJob()->state()
                                     == ql::InstallJob::Downloading,
                             WaitMs);
    QVERIFY(!activeChanged.isEmpty());
    active = app->active();
    QCOMPARE(active.value(QStringLiteral("state")).toString(), QStringLiteral("Downloading"));
    for (const char *key : { "downloaded", "downloadTotal", "written", "writeTotal", "speed",
                             "writeSpeed", "eta", "chunksTotal", "chunksReused", "chunksFetched" })
        QVERIFY2(active.contains(QLatin1String(key)), key);
    QVERIFY(active.value(QStringLiteral("downloadTotal")).toLongLong() > 0);
    // The list holds one item for each chunk, so its size has to agree with the total in the map.
    QCOMPARE(active.value(QStringLiteral("chunksTotal")).toLongLong(),
             qint64(app->activeChunks().size()));
    QVERIFY(app->activeChunks().size() > 0);
    // The stalled download would not end by itself. Cancelling also shows that active() becomes
    // empty again.
    app->cancel(54);
    QTRY_VERIFY_WITH_TIMEOUT(app->active().isEmpty(), WaitMs);
}

// Routing of the shared queue's results.

void tst_AppController::routing_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("route"); // "sample", "pack", "engine" or ""

    // One line for each kind of owner, crossed with three job kinds below: 5 times 3 makes 15
    // rows, and the unknown kind makes 16. Slots are compared with their case, so "Sample" is not
    // the sample slot and is treated as an editor line.
    const struct
    {
        const char *slot;
        const char *name;
        const char *install;
        const char *route;
    } families[] = {
        { "", "game", "Ready to play.", "" },
        { "sample", "sample", "Ready to make projects from.", "sample" },
        { "pack", "pack", "Ready to add to projects.", "pack" },
        { "1.4", "editor line", "Ready to open.", "engine" },
        { "Sample", "slot in other case", "Ready to open.", "engine" },
    };
    for (const auto &s : families) {
        QTest::addRow("%s installed", s.name)
            << QString::fromLatin1(s.slot) << int(Kind::Install) << QString::fromLatin1(s.install)
            << QString::fromLatin1(s.route);
        QTest::addRow("%s updated", s.name)
            << QString::fromLatin1(s.slot) << int(Kind::Update)
            << QStringLiteral("Update installed.") << QString::fromLatin1(s.route);
        QTest::addRow("%s verified", s.name)
            << QString::fromLatin1(s.slot) << int(Kind::Verify) << QStringLiteral("Files verified.")
            << QString::fromLatin1(s.route);
    }
    // A kind without a text of its own sends no tray message, yet the owner of the slot still has
    // to hear of the result.
    QTest::addRow("unknown kind") << QStringLiteral("sample") << 3 << QString()
                                  << QStringLiteral("sample");
}

void tst_AppController::routing()
{
    QFETCH(QString, slot);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, route);
    LibraryRig rig;
    AppController *app = rig.make();
    // Signed in, the sample and pack libraries hold their catalogues (app 60 in each).
    QVERIFY(rig.startSignedIn());
    QTRY_VERIFY_WITH_TIMEOUT(rig.server.requestCount(QStringLiteral("/v1/engine/samples")) >= 1
                                 && rig.server.requestCount(QStringLiteral("/v1/engine/packs"))
                                     >= 1,
                             WaitMs);
    // A request that was counted may not have been answered yet. Waiting for both lists to stop
    // loading keeps their first fill out of the spies below.
    QTRY_VERIFY_WITH_TIMEOUT(!app->sampleLibrary()->property("loading").toBool()
                                 && !app->packLibrary()->property("loading").toBool(),
                             WaitMs);

    // The download lands as the queue leaves it: the record of the slot, so that the owner
    // that is told rebuilds a list that differs.
    ql::InstallRecord record;
    record.appId = 60;
    // A slot name that a record may not carry is saved as the empty slot instead. The signal below
    // still carries the slot of the row, so the routing is tested with the original name.
    record.slot = ql::isValidSlotName(slot) ? slot : QString();
    record.title = QStringLiteral("Item");
    record.installDir = QDir(rig.libraryA).filePath(QStringLiteral("Item"));
    record.buildId = 1;
    record.installed = true;
    QVERIFY(ql::LibraryFolder(rig.libraryA).saveInstallRecord(record));

    QSignalSpy library(app, &AppController::libraryChanged);
    QSignalSpy samples(app->sampleLibrary(), SIGNAL(samplesChanged()));
    QSignalSpy packs(app->packLibrary(), SIGNAL(packsChanged()));
    rig.tray.clear();
    // Emitting the queue's own signal stands in for a finished download, which makes it possible
    // to test any slot and kind without building content for it.
    emit app->downloadManager()->installFinished(60, slot, QStringLiteral("Item"), Kind(kind));
    QCOMPARE(library.count(), 1);
    QCOMPARE(rig.tray,
             text.isEmpty() ? QStringList() : QStringList { QStringLiteral("Item|") + text });
    // An editor line changes the lines the samples and projects follow, so only the other
    // routes show which list was told.
    if (route != QLatin1String("engine")) {
        QCOMPARE(!samples.isEmpty(), route == QLatin1String("sample"));
        QCOMPARE(!packs.isEmpty(), route == QLatin1String("pack"));
    }
    // The first finished editor line becomes the default one, saved at once.
    QCOMPARE(rig.savedSettings().engineDefaultLine,
             route == QLatin1String("engine") ? slot : QString());
    QVERIFY(app->notice().isEmpty());

    // A failure goes to the samples and packs only, and always shows its reason.
    QVERIFY(ql::forgetInstall(rig.libraryA, 60, record.slot));
    samples.clear();
    packs.clear();
    rig.tray.clear();
    emit app->downloadManager()->installFailed(60, slot, QStringLiteral("Item"),
                                               QStringLiteral("cannot write x: disk full"));
    QCOMPARE(rig.tray, QStringList { QStringLiteral("Item|cannot write x: disk full") });
    // An engine line's failure goes to nobody: no list changes.
    QCOMPARE(!samples.isEmpty(), route == QLatin1String("sample"));
    QCOMPARE(!packs.isEmpty(), route == QLatin1String("pack"));
    QVERIFY(app->notice().isEmpty());
}

void tst_AppController::routingWithNotificationsOff()
{
    LibraryRig rig;
    AppController *app = rig.make();
    app->setNotifications(false);
    emit app->downloadManager()->installFinished(62, QStringLiteral("sample"),
                                                 QStringLiteral("Item"), Kind::Update);
    QVERIFY(rig.tray.isEmpty());
    QCOMPARE(rig.savedSettings().notifications, false);
    // And without a tray notifier, before `main` hands over a tray icon: nothing either.
    rig.env.trayNotifier = {};
    rig.make()->trayMessage(QStringLiteral("a"), QStringLiteral("b"));
    QVERIFY(rig.tray.isEmpty());
}

// Uninstall.

void tst_AppController::uninstallRunningGame()
{
    LibraryRig rig;
    const ql::InstallRecord record = rig.layInstall(rig.libraryA, 70, QStringLiteral("Owl"), 2);
    AppController *app = rig.make();
    const QString folder = rig.dir.filePath(QStringLiteral("game"));
    // The script itself exits at once and leaves a child looping until a file named "stop" appears
    // in its working folder. The game therefore counts as running only if the runner follows what
    // the started process leaves behind.
    const QString game
        = ql::test::writeScript(QDir(folder).filePath(QStringLiteral("game.sh")),
                                "( while [ ! -e stop ]; do sleep 0.05; done ) &\nexit 0\n");
    // A failed check returns from the function early. The destructor writes the stop file in that
    // case too, so the looping child always ends.
    struct Stop
    {
        QString folder;
        ~Stop() { ql::test::writeFile(QDir(folder).filePath(QStringLiteral("stop")), {}); }
    } stop { folder };
    QVERIFY(app->gameRunner()->launch(70, game, QString()));
    app->uninstall(70);
    QCOMPARE(app->notice(), QStringLiteral("Close the game before uninstalling it."));
    // The same running game also holds back a restart for an update, with a text of its own.
    app->applyUpdate();
    QCOMPARE(app->notice(),
             QStringLiteral("Close your game first. QuorLaunch needs to restart to update."));
    QVERIFY(gameMap(*app, 70).isEmpty()); // not in the account's library, yet tracked
    QVERIFY(QFileInfo::exists(QDir(record.installDir).filePath(QStringLiteral("bin/app.exe"))));
    QVERIFY(ql::loadInstallRecord(rig.libraryA, 70));
    ql::test::writeFile(QDir(folder).filePath(QStringLiteral("stop")), {});
    // The comma expression polls before each look, so every retry gives the runner a chance to
    // notice that the child has gone.
    QTRY_VERIFY_WITH_TIMEOUT((app->gameRunner()->poll(), !app->gameRunner()->isRunning(70)), 10000);
}

void tst_AppController::uninstallQueuedGame()
{
    LibraryRig rig;
    const ql::InstallRecord record = rig.layInstall(rig.libraryA, 71, QStringLiteral("Rook"), 2);
    AppController *app = rig.make();
    // The controller is signed out, so the check waits in the queue and is still there when the
    // uninstall comes.
    app->verify(71);
    QVERIFY(queued(*app, 71, Kind::Verify));
    app->uninstall(71);
    // The uninstall takes the waiting entry off the queue first and then leaves nothing: no
    // install folder, no record and no state folder. A job left in the queue would have nothing to
    // work on.
    QVERIFY(app->queue().isEmpty());
    QVERIFY(!QFileInfo::exists(record.installDir));
    QVERIFY(!ql::loadInstallRecord(rig.libraryA, 71));
    QVERIFY(!QFileInfo::exists(ql::LibraryFolder(rig.libraryA).appStateDir(71)));
    QVERIFY(app->notice().isEmpty());
}

void tst_AppController::uninstallUnrecordedGame()
{
    LibraryRig rig;
    AppController *app = rig.make();
    QSignalSpy library(app, &AppController::libraryChanged);
    app->uninstall(72);
    // Without a record there is nothing to do, so not even a change of the library is reported.
    QCOMPARE(library.count(), 0);
    QVERIFY(app->notice().isEmpty());
}

void tst_AppController::uninstallLockedGame()
{
    LibraryRig rig;
    const ql::InstallRecord record = rig.layInstall(rig.libraryA, 73, QStringLiteral("Jay"), 2);
    // A file that cannot be deleted, as one another program holds open on Windows: a folder
    // without write permission, or (since that does not stop root) an immutable file.
    const QString bin = QDir(record.installDir).filePath(QStringLiteral("bin"));
    const QString exe = QDir(bin).filePath(QStringLiteral("app.exe"));
    const bool root = ::geteuid() == 0;
    if (root) {
        if (QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("+i"), exe }) != 0)
            QSKIP("no way to make a file undeletable for root on this file system");
    } else {
        // Removing a file needs write permission on the folder that holds it, not on the file, so
        // it is the folder that is made read-only.
        QFile::setPermissions(bin, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    // Undoes the lock however the test ends. It is declared after the rig and so destroyed before
    // it, which lets the rig's temporary folder be deleted.
    struct Unlock
    {
        QString bin, exe;
        bool root;
        ~Unlock()
        {
            if (root)
                QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), exe });
            else
                QFile::setPermissions(
                    bin, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    } unlock { bin, exe, root };
    AppController *app = rig.make();
    app->uninstall(73);
    QCOMPARE(app->notice(), QStringLiteral("cannot remove bin/app.exe"));
    // The record and the saved manifest must survive a failed uninstall: they are what a second
    // attempt needs to know which files are left to remove.
    QVERIFY(ql::loadInstallRecord(rig.libraryA, 73));
    QVERIFY(QFileInfo::exists(ql::LibraryFolder(rig.libraryA).appStateDir(73)
                              + QStringLiteral("/manifest.json")));
}

void tst_AppController::uninstallWithManifestFailingItsCheck_data()
{
    QTest::addColumn<bool>("oldKey");
    QTest::addColumn<QString>("arch");
    QTest::addRow("trust key changed") << true << ql::currentArch();
    // Takes whichever of the two processors this machine is not, so the manifest is foreign on
    // either one.
    QTest::addRow("other processor")
        << false
        << (ql::currentArch() == QLatin1String("x64") ? QStringLiteral("arm64")
                                                      : QStringLiteral("x64"));
}

void tst_AppController::uninstallWithManifestFailingItsCheck()
{
    // The saved manifest no longer passes its check, yet it still names the build's files.
    QFETCH(bool, oldKey);
    QFETCH(QString, arch);
    LibraryRig rig;
    const ql::dev::SigningKey otherKey = ql::dev::SigningKey::generate();
    // A null key leaves the signing to the rig's own key, so the "other processor" row fails for
    // its processor alone and the first row for its key alone.
    const ql::InstallRecord record = rig.layInstall(rig.libraryA, 74, QStringLiteral("Finch"), 2,
                                                    true, oldKey ? &otherKey : nullptr, arch);
    // Makes sure that the saved manifest really is refused, otherwise the test would only repeat
    // the ordinary uninstall.
    QVERIFY(!ql::loadSavedManifest(rig.libraryA, 74, rig.env.config.trustKeys));
    // A file of the player's own inside the install folder, which the manifest does not name.
    const QString extra = QDir(record.installDir).filePath(QStringLiteral("saves/slot1.sav"));
    ql::test::writeFile(extra, "mine");
    AppController *app = rig.make();
    app->uninstall(74);
    QVERIFY(app->notice().isEmpty());
    QVERIFY(!QFileInfo::exists(QDir(record.installDir).filePath(QStringLiteral("bin/app.exe"))));
    // The "data" folder goes as a whole, because all it held came from the build.
    QVERIFY(!QFileInfo::exists(QDir(record.installDir).filePath(QStringLiteral("data"))));
    // What the build did not bring stays.
    QVERIFY(QFileInfo::exists(extra));
    QVERIFY(!ql::loadInstallRecord(rig.libraryA, 74));
}

void tst_AppController::uninstallWithoutFileList()
{
    LibraryRig rig;
    const ql::InstallRecord record = rig.layInstall(rig.libraryA, 75, QStringLiteral("Crane"), 2);
    const QString manifest
        = ql::LibraryFolder(rig.libraryA).appStateDir(75) + QStringLiteral("/manifest.json");
    // Without the saved manifest the files of the build cannot be told from the player's own, so
    // the uninstall leaves both the folder and the record in place and says why.
    QVERIFY(QFile::remove(manifest));
    AppController *app = rig.make();
    app->uninstall(75);
    QCOMPARE(app->notice(),
             QStringLiteral("QuorLaunch could not tell which files belong to Crane, so it left "
                            "the folder %1 in place.")
                 .arg(QDir::toNativeSeparators(record.installDir)));
    QVERIFY(QFileInfo::exists(QDir(record.installDir).filePath(QStringLiteral("bin/app.exe"))));
    QVERIFY(ql::loadInstallRecord(rig.libraryA, 75));

    // Once the folder is gone there is nothing left to orphan: the record goes too.
    QVERIFY(QDir(record.installDir).removeRecursively());
    // Clears the first message, so that an empty notice afterwards speaks for the second
    // uninstall.
    app->dismissNotice();
    app->uninstall(75);
    QVERIFY(app->notice().isEmpty());
    QVERIFY(!ql::loadInstallRecord(rig.libraryA, 75));
}

void tst_AppController::uninstallKeepsFilesOutsideTheInstallFolder()
{
    LibraryRig rig;
    const ql::InstallRecord record = rig.layInstall(rig.libraryA, 76, QStringLiteral("Ibis"), 2);
    const QString victim = QDir(rig.libraryA).filePath(QStringLiteral("victim.txt"));
    ql::test::writeFile(victim, "keep me");
    // A saved manifest, signed by nobody we trust, that names a file outside the install.
    ql::dev::ContentBuilder builder = LibraryRig::smallBuild(76, 2);
    // Only the manifest object is wanted here, so the chunks are left out.
    builder.setMakeChunks(false);
    builder.build();
    QJsonObject manifest = builder.manifestObject();
    QJsonArray files = manifest.value(QStringLiteral("files")).toArray();
    QJsonObject first = files.at(0).toObject();
    // Seen from LibraryA/Ibis this path leads to LibraryA/victim.txt, the file written above.
    first.insert(QStringLiteral("path"), QStringLiteral("../victim.txt"));
    files.replace(0, first);
    // The JSON values are copies, so each level is put back into the one above it: the file into
    // the list, then the list into the manifest.
    manifest.insert(QStringLiteral("files"), files);
    const QJsonObject response = ql::dev::ContentBuilder::signedResponseObject(
        QJsonDocument(manifest).toJson(QJsonDocument::Compact), ql::dev::SigningKey::generate(),
        QStringLiteral("ql1"), 2, QStringLiteral("1.0"));
    ql::test::writeFile(ql::LibraryFolder(rig.libraryA).appStateDir(76)
                            + QStringLiteral("/manifest.json"),
                        QJsonDocument(response).toJson());
    AppController *app = rig.make();
    app->uninstall(76);
    // The file beside the install folder has to keep its contents, whatever the manifest names.
    QCOMPARE(ql::test::readFile(victim), QByteArray("keep me"));
    Q_UNUSED(record);
}

void tst_AppController::openFolder_data()
{
    QTest::addColumn<QString>("installDir"); // relative to the temporary folder; "" absolute
    QTest::addColumn<bool>("opens");
    QTest::addRow("an existing folder") << QStringLiteral("LibraryA/Heron") << true;
    // The path exists but is a file, and handing an executable to the desktop would start it. Only
    // an existing folder may be opened.
    QTest::addRow("an executable file") << QStringLiteral("LibraryA/Heron/bin/app.exe") << false;
    QTest::addRow("a missing folder") << QStringLiteral("LibraryA/Gone") << false;
    // The leading "=" marks a path that is stored as it stands, without the temporary folder in
    // front, so the record really holds the relative path "Heron".
    QTest::addRow("a relative path") << QStringLiteral("=Heron") << false;
}

void tst_AppController::openFolder()
{
    QFETCH(QString, installDir);
    LibraryRig rig;
    ql::InstallRecord record = rig.layInstall(rig.libraryA, 77, QStringLiteral("Heron"), 2);
    record.installDir = installDir.startsWith(QLatin1Char('=')) ? installDir.mid(1)
                                                                : rig.dir.filePath(installDir);
    ql::LibraryFolder(rig.libraryA).saveInstallRecord(record);
    AppController *app = rig.make();
    app->openFolder(77);
    QFETCH(bool, opens);
    if (opens)
        QCOMPARE(rig.opened.urls, QList<QUrl> { QUrl::fromLocalFile(record.installDir) });
    else
        QVERIFY(rig.opened.urls.isEmpty());
}

// Library folders.

void tst_AppController::addLibrary_data()
{
    QTest::addColumn<bool>("ignoreCase");
    QTest::addColumn<QString>("url");
    // One folder is configured before, so 2 means added and 1 means refused or recognised as the
    // same.
    QTest::addColumn<int>("count"); // folders afterwards (one configured before)
    QTest::addRow("new folder with a trailing slash") << false << QStringLiteral("/games/B/") << 2;
    QTest::addRow("same folder") << false << QStringLiteral("/games/A") << 1;
    // The path is cleaned before it is compared: "/games/x/../A/." becomes "/games/A", which is
    // listed already.
    QTest::addRow("same folder with dots") << false << QStringLiteral("/games/x/../A/.") << 1;
    QTest::addRow("other case, case-sensitive names") << false << QStringLiteral("/Games/a") << 2;
    QTest::addRow("other case, names ignore case") << true << QStringLiteral("/Games/a") << 1;
    QTest::addRow("not a local file") << false << QStringLiteral("https://example.test/a") << 1;
}

void tst_AppController::addLibrary()
{
    QFETCH(bool, ignoreCase);
    QFETCH(QString, url);
    LibraryRig rig;
    Settings settings;
    settings.libraries = { QStringLiteral("/games/A") };
    rig.writeSettings(settings);
    rig.env.fileNamesIgnoreCase = ignoreCase;
    AppController *app = rig.make();
    QSignalSpy changed(app, &AppController::settingsChanged);
    QSignalSpy library(app, &AppController::libraryChanged);
    // A leading slash marks a local path; everything else is parsed as a full address and turns
    // out not to be a local file.
    const QUrl folder = url.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(url) : QUrl(url);
    app->addLibrary(folder);
    QFETCH(int, count);
    QCOMPARE(app->libraries().size(), count);
    QCOMPARE(rig.savedSettings().libraries.size(), count);
    // Works for both outcomes: an added folder gives 2 - 1 = 1 signal, and a refused one gives 1 -
    // 1 = 0.
    QCOMPARE(changed.count(), count - 1);
    QCOMPARE(library.count(), count - 1);
    if (count == 2)
        QVERIFY(!app->libraries().last().endsWith(QLatin1Char('/')));
    // A folder that is added is only listed; it is not created on disk.
    QVERIFY(!QFileInfo::exists(app->libraries().last()));
}

void tst_AppController::removeLibrary_data()
{
    QTest::addColumn<QStringList>("libraries");
    QTest::addColumn<QString>("path");
    // An empty slot is the record of a game, so "-" is needed to say that there is no record at
    // all.
    QTest::addColumn<QString>("slot"); // a record of this slot in the folder; "-" none
    QTest::addColumn<QString>("notice");
    QTest::addColumn<int>("left");

    const QString keep = QStringLiteral("Keep at least one library folder.");
    const QString inUse
        = QStringLiteral("Uninstall the games and QuorEngine versions in this folder first.");
    QTest::addRow("the only folder") << QStringList { QStringLiteral("A") } << QStringLiteral("A")
                                     << QStringLiteral("-") << keep << 1;
    // The number of folders is judged before the path: with a single folder configured, even one
    // that is not listed brings the "keep" notice.
    QTest::addRow("a folder not listed, one listed")
        << QStringList { QStringLiteral("A") } << QStringLiteral("Z") << QStringLiteral("-") << keep
        << 1;
    QTest::addRow("a folder not listed, two listed")
        << QStringList { QStringLiteral("A"), QStringLiteral("B") } << QStringLiteral("Z")
        << QStringLiteral("-") << QString() << 2;
    QTest::addRow("an empty folder")
        << QStringList { QStringLiteral("A"), QStringLiteral("B") } << QStringLiteral("B")
        << QStringLiteral("-") << QString() << 1;
    // Every copy of the folder goes at once, so three entries leave one, not two.
    QTest::addRow("listed twice") << QStringList { QStringLiteral("A"), QStringLiteral("B"),
                                                   QStringLiteral("B") }
                                  << QStringLiteral("B") << QStringLiteral("-") << QString() << 1;
    QTest::addRow("a game inside") << QStringList { QStringLiteral("A"), QStringLiteral("B") }
                                   << QStringLiteral("B") << QString() << inUse << 2;
    QTest::addRow("an editor line inside")
        << QStringList { QStringLiteral("A"), QStringLiteral("B") } << QStringLiteral("B")
        << QStringLiteral("1.4") << inUse << 2;
    QTest::addRow("a sample inside")
        << QStringList { QStringLiteral("A"), QStringLiteral("B") } << QStringLiteral("B")
        << QStringLiteral("sample") << inUse << 2;
}

void tst_AppController::removeLibrary()
{
    QFETCH(QStringList, libraries);
    QFETCH(QString, path);
    QFETCH(QString, slot);
    LibraryRig rig;
    auto full = [&](const QString &name) {
        return rig.dir.filePath(name);
    };
    Settings settings;
    for (const QString &name : std::as_const(libraries))
        settings.libraries.append(full(name));
    rig.writeSettings(settings);
    if (slot != QLatin1String("-")) {
        ql::InstallRecord record;
        record.appId = 80;
        record.slot = slot;
        record.title = QStringLiteral("Thing");
        record.installDir = QDir(full(path)).filePath(QStringLiteral("Thing"));
        record.installed = true;
        QVERIFY(ql::LibraryFolder(full(path)).saveInstallRecord(record));
    }
    AppController *app = rig.make();
    QSignalSpy changed(app, &AppController::settingsChanged);
    app->removeLibrary(full(path));
    QTEST(app->notice(), "notice");
    QTEST(int(app->libraries().size()), "left");
    QTEST(int(rig.savedSettings().libraries.size()), "left");
    // The settings change is reported exactly when no notice was given. That includes the row with
    // the unlisted folder, where the list keeps its two entries.
    QCOMPARE(changed.count(), app->notice().isEmpty() ? 1 : 0);
}

void tst_AppController::removeLibraryWithQueuedInstall()
{
    // A first install queued into the folder has no record there yet.
    LibraryRig rig;
    Settings settings;
    settings.libraries = { rig.libraryA, rig.libraryB };
    rig.writeSettings(settings);
    QDir().mkpath(rig.stateFolder);
    ql::test::writeFile(rig.statePath(QStringLiteral("library.json")),
                        libraryJson({ libraryEntryJson(81, QStringLiteral("Swift"), 2) }));
    AppController *app = rig.make();
    // The controller is signed out, so the install stays queued. Until it runs, the queue entry is
    // the only trace of the folder being in use, and removeLibrary() has to look there as well as
    // at the records.
    app->install(81, rig.libraryB);
    QVERIFY(queued(*app, 81, Kind::Install));
    app->removeLibrary(rig.libraryB);
    QCOMPARE(app->notice(),
             QStringLiteral("Downloads are queued for this folder. Cancel them or let them finish "
                            "first."));
    QCOMPARE(app->libraries().size(), 2);
    // With the entry gone the same call succeeds, which shows that the refusal came from the queue
    // alone.
    app->cancel(81);
    app->removeLibrary(rig.libraryB);
    QCOMPARE(app->libraries(), QStringList { rig.libraryA });
}

// Notice line and self-update texts.

void tst_AppController::noticeLine()
{
    LibraryRig rig;
    AppController *app = rig.make();
    QSignalSpy notice(app, &AppController::noticeChanged);
    app->showNotice(QStringLiteral("one"));
    app->showNotice(QStringLiteral("one"));
    // The same text twice gives two signals, so a message that is repeated can be shown again.
    QCOMPARE(notice.count(), 2);
    app->dismissNotice();
    QCOMPARE(app->notice(), QString());
    // A failed sign-in lands on the notice line too.
    emit app->authClient()->signInFailed(QStringLiteral("The browser did not answer."));
    QCOMPARE(app->notice(), QStringLiteral("The browser did not answer."));
    // The browser of a sign-in goes through the desktop services.
    emit app->authClient()->browserRequested(QUrl(QStringLiteral("https://example.test/a")));
    QCOMPARE(rig.opened.urls, QList<QUrl> { QUrl(QStringLiteral("https://example.test/a")) });
}

void tst_AppController::updateTexts()
{
    LibraryRig rig;
    AppController *app = rig.make();
    QCOMPARE(app->updateStatus(),
             QStringLiteral("Updates apply to installed copies of QuorLaunch."));
    QCOMPARE(app->updateVersion(), QString());
    app->applyUpdate();
    QCOMPARE(app->notice(),
             QStringLiteral("The update could not start. QuorLaunch will download it again."));
    QVERIFY(!app->applyStagedUpdateAtLogin());
    // A copy that is not installed asks the server for nothing, even when the check is called
    // directly.
    app->checkForUpdates();
    QCOMPARE(rig.server.requestCount(), 0);

    rig.env.installedCopy = true;
    // The environment has changed, so a new controller is needed, and the pointer is taken again
    // because the rig now holds that one.
    app = rig.make();
    QVERIFY(app->updatesEnabled());
    QCOMPARE(app->updateStatus(), QStringLiteral("QuorLaunch keeps itself up to date."));
}

// An installed copy starts, reports the failed update of the run before, finds the offer of 0.5.0,
// downloads it and has it ready. It also has to leave the timer for later checks running.
void tst_AppController::installedCopyChecksForUpdates()
{
    LibraryRig rig;
    ql::dev::LauncherRoutes launcher(&rig.server);
    const QByteArray setup(4096, 's');
    launcher.setups()->addFile(QStringLiteral("QuorLaunch-0.5.0-Setup.exe"), setup);
    // The offer is made from the same bytes that the server hands out, so the downloaded setup
    // agrees with it.
    launcher.setOffer(launcher.offerFor(QStringLiteral("0.5.0"), setup));
    // A setup of an earlier run failed to install 0.4.1 and said so in its result file.
    ql::test::writeFile(rig.statePath(QStringLiteral("update-failed.txt")), "0.4.1\n");
    rig.env.installedCopy = true;
    // The setup is only 4096 filler bytes, so the check of the downloaded file is replaced by one
    // that accepts it.
    rig.env.selfUpdateHooks.verify = [](const QString &, const QString &, QString *) {
        return true;
    };
    AppController *app = rig.make();
    QSignalSpy update(app, &AppController::updateChanged);
    app->start();
    // Read right after start(), without waiting: the result file is local, so its message does not
    // depend on the network.
    QCOMPARE(app->notice(),
             QStringLiteral("QuorLaunch could not update to 0.4.1, so it stayed on 0.4.0."));
    QTRY_COMPARE_WITH_TIMEOUT(launcher.latestRequests(), 1, WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(app->updateStatus(),
                              QStringLiteral("Version 0.5.0 is ready to install."), WaitMs);
    QCOMPARE(app->updateVersion(), QStringLiteral("0.5.0"));
    // At least two signals, since the status changes more than once on the way to "ready to
    // install".
    QVERIFY(update.count() >= 2);
    bool updateTimerRuns = false;
    const QList<QTimer *> timers = app->findChildren<QTimer *>(Qt::FindDirectChildrenOnly);
    for (const QTimer *timer : timers)
        updateTimerRuns
            |= timer->interval() == AppController::UpdateCheckIntervalMs && timer->isActive();
    QVERIFY(updateTimerRuns);
    // The next start finds the failure reported already.
    QCOMPARE(rig.make()->notice(), QString());
}

void tst_AppController::destroyedDuringADownload()
{
    // The children hold the network manager and the settings; a running job in the middle of
    // its transfers must go before them.
    LibraryRig rig;
    rig.ownGame(90, QStringLiteral("Egret"), 5);
    ql::dev::MirrorFault slow;
    // Slow enough that transfers are still under way when the controller is destroyed.
    slow.bytesPerSecond = 20000;
    rig.mirror->setDefaultFault(slow);
    AppController *app = rig.make();
    QVERIFY(rig.startSignedIn());
    app->install(90);
    QTRY_VERIFY_WITH_TIMEOUT(app->downloadManager()->activeJob()
                                 && app->downloadManager()->activeJob()->state()
                                     == ql::InstallJob::Downloading,
                             WaitMs);
    // A library request and a launcher update check still out as well.
    ql::dev::HttpReply held = ql::dev::HttpReply::json("[]");
    held.holdTag = QStringLiteral("late");
    rig.library->scriptReplies({ held });
    app->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(rig.server.heldCount(QStringLiteral("late")), 1, WaitMs);
    // A QPointer becomes null when its object is deleted, so it can be read after the controller
    // has gone, where a plain pointer could not.
    QPointer<ql::DownloadManager> downloads = app->downloadManager();
    rig.controller.reset();
    QVERIFY(downloads.isNull());
    // Lets the late reply go only after the controller is destroyed, when nothing may be left that
    // would still handle it.
    rig.server.releaseAll();
}

namespace {

// A child that still reads what the controller holds by value when it is deleted, as the
// library objects and the queue may.
class Probe : public QObject
{
public:
    // The results go out through pointers to variables of the test, because the probe itself no
    // longer exists when they are read.
    Probe(const Settings *settings, QObject *sibling, QStringList *seen, bool *siblingAlive,
          QObject *parent)
        : QObject(parent)
        , m_settings(settings)
        , m_sibling(sibling)
        , m_seen(seen)
        , m_siblingAlive(siblingAlive)
    {
    }
    // Both reads happen at the moment of deletion: the settings have to be whole still, and the
    // sibling must not have been deleted earlier.
    ~Probe() override
    {
        *m_seen = m_settings->libraries;
        *m_siblingAlive = !m_sibling.isNull();
    }

private:
    // A plain pointer into the controller, valid only as long as the controller's members are.
    const Settings *m_settings;
    QPointer<QObject> m_sibling;
    QStringList *m_seen;
    bool *m_siblingAlive;
};

} // namespace

// QObject's own destructor deletes the children only after the members of the derived class are
// gone, and it takes the oldest first. Both checks therefore hold only if the controller deletes
// its children itself, newest first, while its members still exist.
void tst_AppController::childrenGoBeforeTheMembers()
{
    LibraryRig rig;
    AppController *app = rig.make();
    QStringList seen;
    bool downloadsAlive = false;
    // The controller owns the probe as its parent. Being created last, it is the newest child and
    // should be the first to go.
    new Probe(&app->settingsRecord(), app->downloadManager(), &seen, &downloadsAlive, app);
    rig.controller.reset();
    QCOMPARE(seen, QStringList { rig.libraryA });
    // The newest child goes first: what it was built on is still there.
    QVERIFY(downloadsAlive);
}

// Supplies main() and runs the slots of the class. Since the class with Q_OBJECT is declared in a
// source file, its generated meta-object code is included right after.
QTEST_MAIN(tst_AppController)
#include "tst_appcontroller.moc"
