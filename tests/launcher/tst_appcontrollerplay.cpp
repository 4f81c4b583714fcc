// The controller's play flow and playtime against the local service over loopback: a script
// "game" installed in a real library folder, recording prerequisite hooks, the playtime posts
// with every kind of answer while other seconds are in flight, two flushes at once, a sign-out
// with seconds pending, and a quit while a game runs.
#include "core/apiclient.h"
#include "core/auth.h"
#include "core/credentialstore.h"
#include "core/savefile.h"
#include "delivery/downloadmanager.h"
#include "devservice/contentbuilder.h"
#include "devservice/shopservice.h"
#include "launcher/appcontroller.h"
#include "launcher/gamerunner.h"
#include "tests/support/controllerrig.h"
#include "tests/support/memoryvault.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>

using namespace ql;
using ql::dev::HttpReply;
using ql::dev::HttpRequest;
using ql::dev::ShopService;
using ql::test::ControllerRig;

namespace {

// The two account ids tell whose seconds a report carries and serve as keys in the file of held
// playtime.
const QString Player = QStringLiteral("player-1");
const QString Other = QStringLiteral("player-2");
// The one prerequisite id in these tests that the controller knows how to install.
const QString Runtime = QStringLiteral("vcredist-2022-x64");

// Writes its arguments one per line, then runs until the file "stop" appears in its folder or
// the folder goes (so that no game outlives its test).
const QByteArray RecordingGame = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\n"
                                 "while [ ! -e stop ] && [ -e game.sh ]; do sleep 0.05; done\n";

// A file that cannot be opened reads as empty, so a test can poll for a file that the game has not
// written yet.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A body that is not JSON or has no "seconds" counts as 0, which matches none of the amounts the
// tests look for.
qint64 secondsOf(const HttpRequest &request)
{
    return QJsonDocument::fromJson(request.body)
        .object()
        .value(QStringLiteral("seconds"))
        .toInteger();
}

// Returns an empty map when the app is not in the library. Flags read from it, such as "running",
// are then false, and signedInWithGame() uses the emptiness to wait for the first library load.
QVariantMap entryOf(AppController *app, qint64 appId)
{
    for (const QVariant &item : app->library()) {
        if (item.toMap().value(QStringLiteral("id")).toLongLong() == appId)
            return item.toMap();
    }
    return {};
}

} // namespace

// Each test builds its own ControllerRig, which brings the local server, the fake services and the
// controller. The tests that need a real process start the script game, while the playtime tests
// mostly emit the runner's signals themselves to choose exact seconds.
class TestAppControllerPlay : public QObject
{
    Q_OBJECT

private slots:
    // Test mode points the standard paths to separate folders, so the user's own settings and data
    // are not touched.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Qt Test runs this after every test function and data row. Two tests also call it themselves
    // to end the game midway.
    void cleanup();

    void playDoesNothingOrExplains_data();
    void playDoesNothingOrExplains();
    void playStartsTheGameWithItsArguments();
    void prerequisitesPresentOrUnknown_data();
    void prerequisitesPresentOrUnknown();
    void missingPrerequisiteIsPreparedOnce();
    void noUsableMirrorForThePrerequisite_data();
    void noUsableMirrorForThePrerequisite();
    void playIsRefusedWhileItsJobRuns();
    void playtimeAnswers_data();
    void playtimeAnswers();
    void zeroSecondsReportNothing();
    void twoFlushesAtOncePostOnce();
    void pendingSecondsBelongToTheAccountThatPlayed();
    void playtimeInFlightAcrossSignOutPostsOnce_data();
    void playtimeInFlightAcrossSignOutPostsOnce();
    void playtimeWithoutAccountIdIsReported();
    void sessionThatLearnsItsAccountIdKeepsItsSeconds();
    void runningGameIsCountedAtQuit();

private:
    // Returns null when a step fails, because QVERIFY can only leave a function that returns void.
    // Callers must check the result before using it.
    std::unique_ptr<ControllerRig> signedInWithGame(const QByteArray &script,
                                                    const QString &args = {},
                                                    const QStringList &prerequisites = {});
    // The folder in which the game with id 1 is installed, derived from the library root.
    QString installDir(ControllerRig &rig) const;
    // Folders of started games, so that every one of them is told to stop.
    QStringList m_gameFolders;
};

// Writes the "stop" file that the script looks for, which ends its loop. In a folder that no
// longer exists the file cannot be created, and the script ends by itself there.
void TestAppControllerPlay::cleanup()
{
    for (const QString &folder : std::as_const(m_gameFolders)) {
        QFile stop(QDir(folder).filePath(QStringLiteral("stop")));
        stop.open(QIODevice::WriteOnly);
    }
    // After a direct call from a test, the automatic call finds an empty list and does nothing.
    m_gameFolders.clear();
}

QString TestAppControllerPlay::installDir(ControllerRig &rig) const
{
    // The id and name must be those given to installGame(), or the tests would look in another
    // folder.
    return ql::LibraryFolder(rig.libraryRoot()).installFolderFor(1, QStringLiteral("Free Falls"));
}

std::unique_ptr<ControllerRig>
TestAppControllerPlay::signedInWithGame(const QByteArray &script, const QString &args,
                                        const QStringList &prerequisites)
{
    // The order matters: the grant and the install come first so that the new controller finds
    // both, then the sign-in, then the wait for the library that it loads.
    auto rig = std::make_unique<ControllerRig>();
    rig->shop->grant(Player, 1, QStringLiteral("claim"));
    if (!rig->installGame(1, QStringLiteral("Free Falls"), script, args, prerequisites))
        return nullptr;
    // Registered before the controller exists, so a game is told to stop even when a later step of
    // the test fails.
    m_gameFolders.append(installDir(*rig));
    rig->createController();
    if (!rig->signInAs(Player, QStringLiteral("Player One")))
        return nullptr;
    // The library arrives some time after the sign-in. Without this wait a test could read an
    // empty entry and take it for a game that is not running.
    if (!QTest::qWaitFor([&] { return !entryOf(rig->app.get(), 1).isEmpty(); }, 10000))
        return nullptr;
    return rig;
}

// An empty notice means that play() must stay silent, and any other text must be shown exactly. In
// no row does the game start.
void TestAppControllerPlay::playDoesNothingOrExplains_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("notice");
    QTest::addRow("not installed") << "none"
                                   << "";
    QTest::addRow("still installing") << "installing"
                                      << "";
    QTest::addRow("saved manifest missing")
        << "noManifest"
        << "This install is damaged. Run Verify files to restore it.";
    QTest::addRow("saved manifest unreadable") << "badManifest"
                                               << "The saved manifest is unreadable.";
    QTest::addRow("no launch entry") << "noLaunch"
                                     << "This install is damaged. Run Verify files to restore it.";
}

// Alters the install on disk, creates a controller without signing in, and calls play() once. The
// results are read directly afterwards, so each refusal has to happen inside the call.
void TestAppControllerPlay::playDoesNothingOrExplains()
{
    QFETCH(QString, kind);
    QFETCH(QString, notice);
    ControllerRig rig;
    // "none" installs nothing at all, and "noLaunch" turns off the last argument of installGame().
    // The other kinds start from a complete install and damage it below.
    if (kind != QLatin1String("none"))
        QVERIFY(rig.installGame(1, QStringLiteral("Free Falls"), RecordingGame, {}, {},
                                kind != QLatin1String("noLaunch")));
    m_gameFolders.append(installDir(rig));
    // The saved record is loaded, marked as not installed and written back, which leaves the
    // game's files in place but the install unfinished.
    if (kind == QLatin1String("installing")) {
        ql::LibraryFolder folder(rig.libraryRoot());
        std::optional<ql::InstallRecord> record = folder.loadInstallRecord(1);
        QVERIFY(record);
        record->installed = false;
        QVERIFY(folder.saveInstallRecord(*record));
    } else if (kind == QLatin1String("noManifest")) {
        QVERIFY(QFile::remove(rig.savedManifestPath(1)));
    } else if (kind == QLatin1String("badManifest")) {
        // Truncating first makes the broken text the whole content of the manifest, which exists
        // but does not parse.
        QFile file(rig.savedManifestPath(1));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{ not json");
    }
    // Created only after the files were changed, so the controller sees the altered state from its
    // start.
    rig.createController();
    // The spies are attached after construction, so that what happens while the controller starts
    // up is not counted.
    QSignalSpy notices(rig.app.get(), &AppController::noticeChanged);
    QSignalSpy started(rig.app->gameRunner(), &GameRunner::started);
    rig.app->play(1);
    QCOMPARE(notices.size(), notice.isEmpty() ? 0 : 1);
    QCOMPARE(rig.app->notice(), notice);
    QCOMPARE(started.size(), 0);
    // The refusal comes before any prerequisite is looked up.
    QVERIFY(rig.prerequisitesAsked.isEmpty());
}

// Follows one real process from start to end: its arguments, the refusal of a second start, and
// the "running" flag in the library entry.
void TestAppControllerPlay::playStartsTheGameWithItsArguments()
{
    // The quotes must keep "Two Words" together, so the script receives four arguments and writes
    // four lines.
    auto rig = signedInWithGame(RecordingGame, QStringLiteral("--level 3 --name \"Two Words\""));
    QVERIFY(rig);
    QSignalSpy started(rig->app->gameRunner(), &GameRunner::started);
    rig->app->play(1);
    // The start is reported within play(), so no waiting is needed.
    QCOMPARE(started.size(), 1);
    QVERIFY(rig->app->notice().isEmpty());
    const QString args = QDir(installDir(*rig)).filePath(QStringLiteral("args.txt"));
    // The script writes this file in its own process some time after the start, hence the polling.
    QTRY_COMPARE(readFile(args), QByteArray("--level\n3\n--name\nTwo Words\n"));
    QCOMPARE(entryOf(rig->app.get(), 1).value(QStringLiteral("running")).toBool(), true);

    // The second call has to leave the running game alone: it sets a notice, and the count of
    // starts stays at 1.
    rig->app->play(1);
    QCOMPARE(rig->app->notice(), QStringLiteral("This game is already running."));
    QCOMPARE(started.size(), 1);

    QSignalSpy ended(rig->app->gameRunner(), &GameRunner::ended);
    // Called directly to end the game now. The spy for the end is attached before it, so the
    // signal cannot be missed.
    cleanup();
    // The comma expression calls poll() on every attempt and then checks the count, so the end is
    // noticed without waiting for the runner's own schedule.
    QTRY_VERIFY_WITH_TIMEOUT((rig->app->gameRunner()->poll(), ended.size() == 1), 10000);
    QCOMPARE(entryOf(rig->app.get(), 1).value(QStringLiteral("running")).toBool(), false);
}

// The second row puts the known prerequisite between two unknown ones. The notice must list the
// unknown names in their order and leave the known one out.
void TestAppControllerPlay::prerequisitesPresentOrUnknown_data()
{
    QTest::addColumn<QStringList>("prerequisites");
    QTest::addColumn<QString>("notice");
    QTest::addRow("installed already") << QStringList { Runtime } << "";
    QTest::addRow("one this version does not know")
        << QStringList { QStringLiteral("dx9-legacy"), Runtime, QStringLiteral("physx-7") }
        << "This game needs dx9-legacy, physx-7, which this version of QuorLaunch cannot "
           "install. If it does not start, update QuorLaunch.";
}

// Neither a prerequisite that is present nor one that is unknown keeps the game from starting. An
// unknown one only adds a notice.
void TestAppControllerPlay::prerequisitesPresentOrUnknown()
{
    QFETCH(QStringList, prerequisites);
    QFETCH(QString, notice);
    auto rig = signedInWithGame(RecordingGame, {}, prerequisites);
    QVERIFY(rig);
    // Has to be set before play(), which asks for the prerequisite within the call.
    rig->prerequisitesPresent.insert(Runtime);
    QSignalSpy started(rig->app->gameRunner(), &GameRunner::started);
    rig->app->play(1);
    QCOMPARE(rig->app->notice(), notice);
    // The unknown ids are not asked about: of the three in the second row, one lookup is made.
    QCOMPARE(rig->prerequisitesAsked, QStringList { Runtime });
    QCOMPARE(started.size(), 1);
    QVERIFY(rig->prerequisitesRun.isEmpty());
}

// Takes a missing prerequisite from the first notice, through the held manifest request, to the
// failed download, and checks that repeated calls to play() do not start the work twice.
void TestAppControllerPlay::missingPrerequisiteIsPreparedOnce()
{
    auto rig = signedInWithGame(RecordingGame, {}, { Runtime });
    QVERIFY(rig);
    // The manifest request only serves to learn the mirrors; it is held to see the preparing
    // state.
    {
        // A small signed manifest that names the rig's prerequisite mirror, so the controller gets
        // a usable link from the answer.
        dev::ContentBuilder builder(1, 1);
        builder.addFile(QStringLiteral("game.sh"), "#!/bin/sh\n");
        QVERIFY(builder.build());
        HttpReply reply = HttpReply::json(builder.signedResponse(
            rig->key, QStringLiteral("ql1"), QStringLiteral("1.0"), { rig->prereqs->mirrorUrl() }));
        // The tag keeps the answer at the server until release() is called. Without it the
        // preparing state could be over before the test looks at it.
        reply.holdTag = QStringLiteral("mirrors");
        rig->manifests->setReply(dev::ManifestRoutes::Game, QStringLiteral("1"), reply);
    }
    QSignalSpy started(rig->app->gameRunner(), &GameRunner::started);
    rig->app->play(1);
    // The notice is already set when play() returns, before the manifest has been answered.
    QCOMPARE(rig->app->notice(),
             QStringLiteral("Installing the Microsoft Visual C++ Runtime. Windows will ask for "
                            "permission."));
    QCOMPARE(entryOf(rig->app.get(), 1).value(QStringLiteral("preparing")).toBool(), true);
    // Once the request is held it has surely reached the server, so its query can be read.
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("mirrors")), 1);
    QCOMPARE(rig->manifests->lastQuery(dev::ManifestRoutes::Game, QStringLiteral("1")),
             QStringLiteral("platform=windows&arch=%1").arg(ql::currentArch()));

    // While preparing, Play does nothing more.
    QSignalSpy notices(rig->app.get(), &AppController::noticeChanged);
    rig->app->play(1);
    // Silence is expected here, unlike for a game already running, where a second call sets a
    // notice.
    QCOMPARE(notices.size(), 0);
    // Still one manifest request, so the second call did not begin another preparation.
    QCOMPARE(rig->manifests->requestCount(dev::ManifestRoutes::Game, QStringLiteral("1")), 1);

    rig->server.release(QStringLiteral("mirrors"));
    // This build knows no digest of the runtime's installer (or the mirror has none): the run
    // fails with the installer's message, and the game does not start.
    QTRY_COMPARE(rig->app->notice(),
                 QStringLiteral("Could not download the Microsoft Visual C++ Runtime. Check your "
                                "connection and select Play to try again."));
    // The flag must be cleared after a failure too, since play() does nothing while it is set and
    // the notice tells the player to try again.
    QCOMPARE(entryOf(rig->app.get(), 1).value(QStringLiteral("preparing")).toBool(), false);
    QCOMPARE(started.size(), 0);
    QVERIFY(rig->prerequisitesRun.isEmpty());
    // The installer is released after it finished.
    QTRY_VERIFY(!rig->app->findChild<PrerequisiteInstaller *>());
}

// Three ways to end up without a mirror: no answer, an answer that holds no signed manifest, and a
// signed manifest whose links are all rejected.
void TestAppControllerPlay::noUsableMirrorForThePrerequisite_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("manifest request fails") << "500";
    QTest::addRow("no signed manifest in the body") << "garbage";
    QTest::addRow("no mirror passes the link rule") << "badMirrors";
}

// Each case ends in the same notice, which asks for a connection. It differs from the one shown
// when a mirror was found but the download failed.
void TestAppControllerPlay::noUsableMirrorForThePrerequisite()
{
    QFETCH(QString, kind);
    auto rig = signedInWithGame(RecordingGame, {}, { Runtime });
    QVERIFY(rig);
    if (kind == QLatin1String("500")) {
        rig->manifests->setReply(dev::ManifestRoutes::Game, QStringLiteral("1"),
                                 HttpReply::withStatus(500));
    } else if (kind == QLatin1String("garbage")) {
        rig->manifests->setReply(dev::ManifestRoutes::Game, QStringLiteral("1"),
                                 HttpReply::json("{\"manifest\":1}"));
    } else {
        // The manifest itself is properly signed, so the links alone decide: one has the wrong
        // scheme, one has no host, and one is not a URL.
        dev::ContentBuilder builder(1, 1);
        builder.addFile(QStringLiteral("game.sh"), "#!/bin/sh\n");
        QVERIFY(builder.build());
        rig->manifests->setResponse(
            dev::ManifestRoutes::Game, QStringLiteral("1"),
            builder.signedResponse(rig->key, QStringLiteral("ql1"), QStringLiteral("1.0"),
                                   { QStringLiteral("ftp://mirror.example/"),
                                     QStringLiteral("https://"), QStringLiteral("not a url") }));
    }
    QSignalSpy started(rig->app->gameRunner(), &GameRunner::started);
    rig->app->play(1);
    QTRY_COMPARE(rig->app->notice(),
                 QStringLiteral("This game needs the Microsoft Visual C++ Runtime. Connect to the "
                                "internet and select Play to install it."));
    // Play can be selected again, because the failed preparation does not leave the entry in the
    // preparing state.
    QCOMPARE(entryOf(rig->app.get(), 1).value(QStringLiteral("preparing")).toBool(), false);
    QCOMPARE(started.size(), 0);
    // Checked without polling: when the notice appears there must be no installer object left
    // under the controller.
    QVERIFY(!rig->app->findChild<PrerequisiteInstaller *>());
}

// Keeps a repair of the game's files running and checks that play() refuses to start the game
// meanwhile.
void TestAppControllerPlay::playIsRefusedWhileItsJobRuns()
{
    auto rig = signedInWithGame(RecordingGame);
    QVERIFY(rig);
    // A damaged file needs its chunks again, and the mirror sends nothing: the repair stays in
    // its download.
    QFile data(QDir(installDir(*rig)).filePath(QStringLiteral("data/world.pak")));
    // Opened for reading and writing so that the file is not truncated. The six bytes overwrite
    // its beginning, and what follows stays as it was.
    QVERIFY(data.open(QIODevice::ReadWrite));
    data.write("damage");
    data.close();
    dev::MirrorFault stall;
    stall.stallAfter = 0;
    // Set before verify(), so that the first chunk request of the repair already stalls.
    rig->mirror->setDefaultFault(stall);
    rig->app->verify(1);
    // The job starts some time after the call. Before it is active for this app, play() would have
    // no reason to refuse.
    QTRY_VERIFY_WITH_TIMEOUT(rig->app->downloadManager()->activeJob()
                                 && rig->app->downloadManager()->activeAppId() == 1,
                             10000);
    QSignalSpy started(rig->app->gameRunner(), &GameRunner::started);
    rig->app->play(1);
    QCOMPARE(rig->app->notice(),
             QStringLiteral("QuorLaunch is working on this game's files. Play it once the download "
                            "has finished."));
    QCOMPARE(started.size(), 0);
    // The stalled download would not finish by itself, so the job is cancelled and the test waits
    // until it is gone.
    rig->app->cancel(1);
    QTRY_VERIFY(!rig->app->downloadManager()->activeJob());
}

// "kept" tells whether the seconds stay pending after the answer. Status 0 stands for no answer.
// That case and 401, 408, 429, 500 and 503 keep them, while 200, 400, 404 and 422 drop them.
void TestAppControllerPlay::playtimeAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("inFlight");
    QTest::addColumn<bool>("kept");
    const QList<std::pair<int, bool>> statuses = { { 0, true },   { 200, false }, { 400, false },
                                                   { 401, true }, { 429, true },  { 500, true } };
    // Each status in the list runs twice, once with nothing else played and once with 30 seconds
    // played while the first report is under way.
    for (const auto &[status, kept] : statuses) {
        for (const qint64 inFlight : { qint64(0), qint64(30) }) {
            QTest::addRow("status %d, %lld s more while in flight", status, inFlight)
                << status << inFlight << kept;
        }
    }
    QTest::addRow("404") << 404 << qint64(30) << false;
    QTest::addRow("422") << 422 << qint64(30) << false;
    QTest::addRow("408") << 408 << qint64(30) << true;
    QTest::addRow("503") << 503 << qint64(30) << true;
}

// Reports 100 seconds, optionally plays more while that report waits, then lets the chosen answer
// through and checks what stays pending. Since the first report is always 100 seconds and the
// second 30, the amount tells them apart.
void TestAppControllerPlay::playtimeAnswers()
{
    QFETCH(int, status);
    QFETCH(qint64, inFlight);
    QFETCH(bool, kept);
    auto rig = std::make_unique<ControllerRig>();
    rig->createController();
    QVERIFY(rig->signInAs(Player));
    QList<HttpRequest> posts;
    // Takes over the playtime route, so the test decides the answer from the seconds in the body.
    rig->server.routeFunction("POST", QStringLiteral("/v1/me/playtime"),
                              [&](const HttpRequest &request) {
                                  posts.append(request);
                                  // Seconds played in the meantime are accepted at once, so just
                                  // the first report is subject to the tested status.
                                  if (secondsOf(request) != 100)
                                      return HttpReply::json("{}", 200);
                                  HttpReply reply = HttpReply::withStatus(status);
                                  // The first report waits: no answer at all comes for status 0,
                                  // and the others until the test lets them go.
                                  if (status == 0)
                                      reply.holdTag = QStringLiteral("never");
                                  else if (posts.size() == 1)
                                      reply.holdTag = QStringLiteral("first");
                                  return reply;
                              });
    // Nothing ever releases the "never" tag, so a timeout of half a second has to end that request
    // as a failure.
    if (status == 0)
        rig->app->apiClient()->setTransferTimeout(500);

    GameRunner *runner = rig->app->gameRunner();
    // Emitting the runner's signals replaces a real game and sets the played time to exactly 100
    // seconds.
    emit runner->started(1);
    emit runner->ended(1, 100);
    // The seconds are saved before any answer, so that a crash or a failed post would not lose
    // them.
    QCOMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> { { 1, 100 } }));
    QTRY_COMPARE(posts.size(), 1);
    // With 30 more seconds, 130 are unreported but 100 of them are already on their way, so the
    // second post must carry 30. Once it is accepted, the pending amount returns to 100.
    if (inFlight > 0) {
        emit runner->started(1);
        emit runner->ended(1, inFlight);
        // Only the seconds not already on their way are posted.
        QTRY_COMPARE(posts.size(), 2);
        QCOMPARE(secondsOf(posts.at(1)), inFlight);
        QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> { { 1, 100 } }));
    }
    QCOMPARE(posts.first().body, QByteArray("{\"appId\":1,\"seconds\":100}"));

    // Has no effect for status 0, whose answer is held under the other tag.
    rig->server.release(QStringLiteral("first"));
    // Either the service took the seconds or it refused them in a way that repeating would not
    // change, so nothing may stay pending.
    if (!kept) {
        QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));
        return;
    }
    // Kept: once the answer is in, the next flush posts the seconds again (a 401 was retried
    // once with a fresh token first).
    const int before = int(std::count_if(posts.cbegin(), posts.cend(),
                                         [](const HttpRequest &r) { return secondsOf(r) == 100; }));
    // For 401 the retry with a new token is itself a second post of 100 seconds. The test must see
    // a third before it counts as a later flush.
    const int expectedBefore = status == 401 ? 2 : 1;
    // Every attempt signals that the service is reachable, which starts a flush. One signal might
    // not be enough, because a flush posts nothing while the earlier report is still unanswered.
    QTRY_VERIFY_WITH_TIMEOUT(
        (emit rig->app->apiClient()->onlineChanged(true),
         std::count_if(posts.cbegin(), posts.cend(),
                       [](const HttpRequest &r) { return secondsOf(r) == 100; })
             > std::max(before, expectedBefore)),
        10000);
    // The repeated report gets the same answer, so the amount must be exactly 100, neither lost
    // nor added a second time.
    QCOMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> { { 1, 100 } }));
}

// A game that ends after 0 seconds must leave nothing pending and send no report.
void TestAppControllerPlay::zeroSecondsReportNothing()
{
    auto rig = std::make_unique<ControllerRig>();
    rig->createController();
    QVERIFY(rig->signInAs(Player));
    emit rig->app->gameRunner()->started(1);
    emit rig->app->gameRunner()->ended(1, 0);
    // Both outcomes are accepted: no file written, or a file without pending seconds.
    QVERIFY(!QFile::exists(rig->statePath(QStringLiteral("playtime.json")))
            || rig->pendingPlaytime().isEmpty());
    QSignalSpy library(rig->app.get(), &AppController::libraryChanged);
    // A library load is an occasion for a flush. Waiting for it gives a wrong report the time to
    // reach the service before the requests are counted.
    rig->app->refresh();
    QTRY_VERIFY(library.size() >= 1);
    QCOMPARE(rig->shop->requestCount(ShopService::Playtime), 0);
}

// Holds the first report at the service while several further occasions for a flush occur, and
// checks that the 50 seconds are posted and credited once.
void TestAppControllerPlay::twoFlushesAtOncePostOnce()
{
    auto rig = std::make_unique<ControllerRig>();
    rig->shop->grant(Player, 1, QStringLiteral("claim"));
    // Seconds left from an earlier run, not yet taken by the service.
    QVERIFY(ql::writeFileAtomic(rig->statePath(QStringLiteral("playtime.json")),
                                "{\n    \"1\": 50\n}\n"));
    // Set before the controller exists, because the saved seconds are posted right after the
    // sign-in.
    rig->shop->setHold(ShopService::Playtime, QStringLiteral("playtime"));
    rig->createController();
    QVERIFY(rig->signInAs(Player));
    // From here on a report is known to be under way, which is the state the following flushes
    // must respect.
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("playtime")), 1);

    // The service is reachable again and the library loads again, in the same moment.
    QSignalSpy library(rig->app.get(), &AppController::libraryChanged);
    emit rig->app->apiClient()->onlineChanged(true);
    emit rig->app->apiClient()->onlineChanged(true);
    rig->app->refresh();
    QTRY_VERIFY(library.size() >= 1);
    // The load has finished and the count is still 1, so none of the three triggers posted the
    // same seconds again.
    QCOMPARE(rig->shop->requestCount(ShopService::Playtime), 1);

    rig->server.release(QStringLiteral("playtime"));
    QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));
    // A second accepted report would have made this 100.
    QCOMPARE(rig->shop->playtimeSeconds(Player, 1), 50);
    QCOMPARE(rig->shop->requestCount(ShopService::Playtime), 1);
    // The figures the service now has arrive with the next library load.
    QTRY_COMPARE(entryOf(rig->app.get(), 1).value(QStringLiteral("playtimeSeconds")).toLongLong(),
                 50);
}

// Follows seconds of two accounts through sign-outs, a late end of a game and a restart. Pending
// seconds move to a file keyed by account id at the sign-out and return when that account signs
// in.
void TestAppControllerPlay::pendingSecondsBelongToTheAccountThatPlayed()
{
    auto rig = std::make_unique<ControllerRig>();
    rig->shop->grant(Player, 1, QStringLiteral("claim"));
    rig->createController();
    QVERIFY(rig->signInAs(Player));
    HttpReply failing = HttpReply::withStatus(500);
    // Enough repeats that every report fails until the scripts are cleared, however often the
    // controller tries again.
    failing.times = 1000;
    rig->shop->script(ShopService::Playtime, { failing });
    GameRunner *runner = rig->app->gameRunner();
    emit runner->started(1);
    emit runner->ended(1, 40);
    QTRY_COMPARE(rig->shop->requestCount(ShopService::Playtime), 1);
    // The failed report leaves the 40 seconds pending, ready to be set aside at the sign-out.
    QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> { { 1, 40 } }));
    // A game of this account still running at the sign-out.
    emit runner->started(1);

    // After the sign-out the pending list is empty and the held file has 40 seconds for app 1
    // under the first account's id.
    rig->app->signOut();
    QCOMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));
    QCOMPARE(rig->stateObject(QStringLiteral("playtime-held.json"))
                 .value(Player)
                 .toObject()
                 .value(QStringLiteral("1"))
                 .toInteger(),
             40);
    // The game was started by the first account, so its 25 seconds are added to that account's 40,
    // which makes 65, although nobody is signed in now.
    emit runner->ended(1, 25);
    QCOMPARE(rig->stateObject(QStringLiteral("playtime-held.json"))
                 .value(Player)
                 .toObject()
                 .value(QStringLiteral("1"))
                 .toInteger(),
             65);
    // Has to happen before the next sign-in, since the second account's report is meant to be
    // accepted.
    rig->shop->clearScripts();

    // Another account signs in: it is sent nothing, also when it plays and the service answers.
    // (The first account's reports may be retried at a library load before its sign-out.)
    const auto postedBy = [&](const QString &account) {
        // Lists the seconds of each playtime request whose token belongs to the given account.
        // Requests that cannot be matched to an account are left out.
        QList<qint64> seconds;
        const QList<HttpRequest> posts = rig->server.requests(QStringLiteral("/v1/me/playtime"));
        for (const HttpRequest &request : posts) {
            const std::optional<dev::SignInAccount> sender
                = rig->signIn->accountForRequest(request);
            if (sender && sender->sub == account)
                seconds.append(secondsOf(request));
        }
        return seconds;
    };
    QVERIFY(rig->signInAs(Other, QStringLiteral("Player Two")));
    // The flush and the library load give held seconds of the first account every chance to be
    // sent by mistake, before the test checks that none were.
    QSignalSpy library(rig->app.get(), &AppController::libraryChanged);
    emit rig->app->apiClient()->onlineChanged(true);
    rig->app->refresh();
    QTRY_VERIFY(library.size() >= 1);
    QCOMPARE(postedBy(Other), QList<qint64> {});
    QCOMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));
    emit runner->started(1);
    emit runner->ended(1, 7);
    // The second account's own 7 seconds go out alone, without the 65 that are held for the first.
    QTRY_COMPARE(postedBy(Other), QList<qint64> { 7 });
    QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));

    // The first account again: its seconds go out now, with its own token, and survive a
    // restart of the program in between.
    rig->app->signOut();
    // A new controller stands for the restart: it can know the 65 seconds only from the file.
    rig->createController();
    QVERIFY(rig->signInAs(Player));
    // The emptiness is checked first because last() must not be called on an empty list.
    QTRY_VERIFY(!rig->shop->playtimeReports().isEmpty()
                && rig->shop->playtimeReports().last().account == Player);
    const dev::PlaytimeReport report = rig->shop->playtimeReports().last();
    // The 40 and the 25 seconds arrive together in one report.
    QCOMPARE(report.seconds, 65);
    QCOMPARE(report.status, 200);
    QCOMPARE(rig->shop->playtimeSeconds(Player, 1), 65);
    QCOMPARE(rig->shop->playtimeSeconds(Other, 1), 7);
    QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));
    // The held entry must go once the seconds were handed back, or the next sign-in would report
    // them again.
    QVERIFY(!rig->stateObject(QStringLiteral("playtime-held.json")).contains(Player));
    QCOMPARE(postedBy(Other), QList<qint64> { 7 });
}

// No row has an answer in between without another account, because the test releases the report
// early only while the other account is signed in.
void TestAppControllerPlay::playtimeInFlightAcrossSignOutPostsOnce_data()
{
    // Who signs in between the sign-out and the same account's return, and whether the held
    // report is answered before that return.
    QTest::addColumn<bool>("otherBetween");
    QTest::addColumn<bool>("answeredBetween");
    QTest::addRow("the same account again") << false << false;
    QTest::addRow("another account between") << true << false;
    QTest::addRow("answered while another account is in") << true << true;
}

// Signs out while a report of 100 seconds is unanswered. When the account returns, those seconds
// must be neither posted again nor lost.
void TestAppControllerPlay::playtimeInFlightAcrossSignOutPostsOnce()
{
    QFETCH(bool, otherBetween);
    QFETCH(bool, answeredBetween);
    auto rig = std::make_unique<ControllerRig>();
    rig->shop->grant(Player, 1, QStringLiteral("claim"));
    rig->createController();
    QVERIFY(rig->signInAs(Player));
    rig->shop->setHold(ShopService::Playtime, QStringLiteral("first"));
    GameRunner *runner = rig->app->gameRunner();
    emit runner->started(1);
    emit runner->ended(1, 100);
    // Waits until the report is really held, so that the sign-out happens with the request under
    // way.
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("first")), 1);
    // Later reports are no longer held under this tag, so a wrongly repeated one would go through
    // and show in the counts.
    rig->shop->setHold(ShopService::Playtime, QString());

    // Each flush is followed by a library load the test waits for, so that a post it made has
    // reached the service by then.
    const auto flushAndLoad = [&] {
        // A new spy for each call counts just the loads that follow this flush.
        QSignalSpy library(rig->app.get(), &AppController::libraryChanged);
        emit rig->app->apiClient()->onlineChanged(true);
        rig->app->refresh();
        return QTest::qWaitFor([&] { return library.size() >= 1; }, 10000);
    };
    rig->app->signOut();
    if (otherBetween) {
        QVERIFY(rig->signInAs(Other, QStringLiteral("Player Two")));
        QVERIFY(flushAndLoad());
        if (answeredBetween) {
            // The answer to the first account's report arrives while the other is signed in. It
            // must clear the first account's held entry and not touch the current session.
            rig->server.release(QStringLiteral("first"));
            QTRY_COMPARE(rig->shop->playtimeReports().size(), 1);
            QTRY_VERIFY(!rig->stateObject(QStringLiteral("playtime-held.json")).contains(Player));
        }
        rig->app->signOut();
    }
    QVERIFY(rig->signInAs(Player));
    QVERIFY(flushAndLoad());
    // The account is back and has flushed, yet there is still one request: the seconds already on
    // their way are recognized after the new sign-in.
    QCOMPARE(rig->shop->requestCount(ShopService::Playtime), 1);

    // In the row that answered early the report is already gone and this changes nothing. In the
    // others it delivers the answer now.
    rig->server.release(QStringLiteral("first"));
    QTRY_COMPARE(rig->shop->playtimeSeconds(Player, 1), 100);
    QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));
    // One more flush after the answer shows that the accepted seconds do not come back.
    QVERIFY(flushAndLoad());
    QCOMPARE(rig->shop->requestCount(ShopService::Playtime), 1);
    QCOMPARE(rig->shop->playtimeSeconds(Player, 1), 100);
    QVERIFY(!rig->stateObject(QStringLiteral("playtime-held.json")).contains(Player));
}

void TestAppControllerPlay::playtimeWithoutAccountIdIsReported()
{
    // The sign-in service may leave the account id out of its tokens; the seconds of such a
    // session go to that session all the same, and to no account that has an id.
    auto rig = std::make_unique<ControllerRig>();
    // The grant goes to the account without an id, so that the service can credit playtime to it.
    rig->shop->grant(QString(), 1, QStringLiteral("claim"));
    rig->createController();
    QVERIFY(rig->signInAs(QString(), QStringLiteral("No Id")));
    // Confirms the condition the test depends on: the controller is signed in without knowing an
    // account id.
    QVERIFY(rig->app->authClient()->accountId().isEmpty());
    GameRunner *runner = rig->app->gameRunner();
    emit runner->started(1);
    emit runner->ended(1, 100);
    QTRY_COMPARE(rig->shop->playtimeSeconds(QString(), 1), 100);
    QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));
    // The missing id must neither suppress the report nor cause a second one.
    QCOMPARE(rig->shop->playtimeReports().size(), 1);
    QCOMPARE(rig->shop->playtimeReports().constFirst().status, 200);

    // Seconds it could not report wait for it, not for the next account with an id.
    HttpReply failing = HttpReply::withStatus(503);
    failing.times = 1000;
    rig->shop->script(ShopService::Playtime, { failing });
    emit runner->started(1);
    emit runner->ended(1, 30);
    // The total is 2: the accepted report of 100 seconds and the failed one of 30, which stays
    // pending.
    QTRY_COMPARE(rig->shop->requestCount(ShopService::Playtime), 2);
    QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> { { 1, 30 } }));
    // Signing out sets the 30 seconds aside. The scripts are cleared next, so a wrong report under
    // the other account would be accepted and show up in its total.
    rig->app->signOut();
    rig->shop->clearScripts();
    QVERIFY(rig->signInAs(Player));
    QCOMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));
    rig->app->signOut();
    QVERIFY(rig->signInAs(QString(), QStringLiteral("No Id")));
    // 100 seconds from before and the 30 that waited make 130.
    QTRY_COMPARE(rig->shop->playtimeSeconds(QString(), 1), 130);
    QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));
    // The account with an id was signed in while the 30 seconds waited and must have received none
    // of them.
    QCOMPARE(rig->shop->playtimeSeconds(Player, 1), 0);
}

// Restores a session from a stored refresh token alone and checks that seconds left by an earlier
// run are reported to the account once its id becomes known.
void TestAppControllerPlay::sessionThatLearnsItsAccountIdKeepsItsSeconds()
{
    // A session saved without its account id comes back: until its first token names the
    // account, it is a session without an id, and the seconds it has are that account's.
    auto rig = std::make_unique<ControllerRig>();
    rig->shop->grant(Player, 1, QStringLiteral("claim"));
    // Written before the controller is created, so it finds the 50 seconds as pending from its
    // start.
    QVERIFY(ql::writeFileAtomic(rig->statePath(QStringLiteral("playtime.json")),
                                "{\n    \"1\": 50\n}\n"));
    rig->createController();
    rig->signIn->setAccount({ Player, QStringLiteral("Player One"), QString() });
    // Takes a refresh token directly from the sign-in service, so no ordinary sign-in gives the
    // controller the account id in advance.
    const QString refresh
        = rig->signIn->issueTokens().value(QStringLiteral("refresh_token")).toString();
    // The token must be in the vault before restoreSession() is called.
    QVERIFY(ql::writeSecret(*rig->vault, QStringLiteral("refresh-token"), refresh));
    rig->app->authClient()->restoreSession();
    // The session counts as signed in at once, while the id is still empty. The two checks must
    // come before the event loop runs and the first token arrives.
    QCOMPARE(rig->app->authState(), 2);
    QVERIFY(rig->app->authClient()->accountId().isEmpty());

    // The id changes from empty to the real one within the same session. Treating this as a change
    // of account would set the 50 seconds aside instead of reporting them.
    QTRY_COMPARE(rig->app->authClient()->accountId(), Player);
    QTRY_COMPARE(rig->shop->playtimeSeconds(Player, 1), 50);
    QTRY_COMPARE(rig->pendingPlaytime(), (QHash<qint64, qint64> {}));
    // Nothing may be left in the held file for the session without an id, since another such
    // session could then receive it.
    QVERIFY(!rig->stateObject(QStringLiteral("playtime-held.json")).contains(QString()));
}

// Quits the event loop while the script game runs, then lets the game end under the same
// controller, and compares the saved seconds with the runner's own total.
void TestAppControllerPlay::runningGameIsCountedAtQuit()
{
    auto rig = signedInWithGame(RecordingGame);
    QVERIFY(rig);
    // Reports are refused with a temporary error, so the seconds stay pending and can be read. An
    // accepted report would empty the list.
    HttpReply failing = HttpReply::withStatus(503);
    failing.times = 1000;
    rig->shop->script(ShopService::Playtime, { failing });
    GameRunner *runner = rig->app->gameRunner();
    rig->app->play(1);
    // At least one full second must have been played, or there would be nothing to save at the
    // quit.
    QTRY_VERIFY_WITH_TIMEOUT(runner->runningSeconds().value(1) >= 1, 10000);

    // The program quits while the game runs: the seconds so far are saved.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    // The queued quit() takes effect only in a running event loop. As the loop ends, Qt emits
    // aboutToQuit, and exec() returns with the controller still alive.
    QCoreApplication::exec();
    const qint64 counted = rig->pendingPlaytime().value(1);
    QVERIFY(counted >= 1);

    // Should the game still end under this controller, its seconds are not counted twice.
    QSignalSpy ended(runner, &GameRunner::ended);
    // Stops the script, and the polling below makes the runner notice its end.
    cleanup();
    QTRY_VERIFY_WITH_TIMEOUT((runner->poll(), ended.size() == 1), 10000);
    const qint64 total = ended.first().at(1).toLongLong();
    // The total covers the whole session, including the part saved at the quit. With 1 second
    // saved and a total of 3, the pending amount must be 3 and not 4.
    QTRY_COMPARE(rig->pendingPlaytime().value(1), std::max(total, counted));
}

QTEST_MAIN(TestAppControllerPlay)
#include "tst_appcontrollerplay.moc"
