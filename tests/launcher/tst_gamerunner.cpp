// The game runner against real child processes: a game is tracked with everything it starts,
// its arguments arrive whole, and its seconds are reported once.
#include "launcher/gamerunner.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace ql;

namespace {

// A first process that starts a child which lives until the file "stop" appears, then exits.
const QByteArray SpawningGame
    = "echo $$ > first.pid\n"
      "( while [ ! -e stop ] && [ -e first.pid ]; do sleep 0.05; done ) &\n"
      "echo $! > child.pid\n"
      "exit 0\n";

// Ends the children of SpawningGame when a test leaves early, so none outlives the test.
struct StopOnExit
{
    QString folder;
    // Declare this after the QTemporaryDir it points into. Locals are destroyed in reverse order,
    // so the stop file is written while the folder still exists. The loop in SpawningGame also
    // ends once first.pid is gone, which covers a folder removed before the child looked again.
    ~StopOnExit() { test::writeFile(QDir(folder).filePath(QStringLiteral("stop")), {}); }
};

// Text that is empty or not a number gives 0, so callers wait for a value above 0 to know that the
// script has written its process id.
qint64 readPid(const QString &path)
{
    return QString::fromLatin1(test::readFile(path)).trimmed().toLongLong();
}

} // namespace

// The games are small shell scripts steered through files in their own folder. Most waits call
// poll() themselves and so do not depend on how often the runner looks on its own.
class TestGameRunner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void refusedLaunches_data();
    void refusedLaunches();
    void gameCountsUntilItsLastProcessEnds();
    void quotedArgumentArrivesWhole();
    void shortGameReportsZeroSeconds();
    void twoGamesEndInOnePoll();
    void destroyingTheRunnerLeavesTheGameRunning();
    void gameCanStartAgainAfterItEnded();
    void runningSecondsCountEachRunningGame();

private:
    QTemporaryDir m_dir;
};

// The kind column selects what refusedLaunches() puts at the executable's path, and expected is
// the full message for the player. A folder at that path gives the same message as no file at all,
// while a failed start carries the system's reason after a fixed beginning.
void TestGameRunner::refusedLaunches_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::addRow("missing executable")
        << "missing"
        << "The game's executable is missing. Run Verify files to restore it.";
    QTest::addRow("a folder instead of a file")
        << "folder"
        << "The game's executable is missing. Run Verify files to restore it.";
    QTest::addRow("not executable") << "noexec"
                                    << "The game could not start: Permission denied";
    QTest::addRow("already running") << "twice"
                                     << "This game is already running.";
}

// Prepares one obstacle, launches once and checks that the refusal changes nothing: no started
// signal, and no game counted as running beyond the one that was there before.
void TestGameRunner::refusedLaunches()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const StopOnExit stop { dir.path() };
    GameRunner runner;
    QSignalSpy started(&runner, &GameRunner::started);
    // For the kind "missing" nothing is created here, so the path itself is the obstacle.
    QString path = dir.filePath(QStringLiteral("game.sh"));
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("noexec")) {
        QVERIFY(test::writeFile(path, "#!/bin/sh\nexit 0\n"));
    } else if (kind == QLatin1String("twice")) {
        test::writeScript(path, SpawningGame);
        // This first launch must succeed; the refusal under test is the second one with the same
        // id.
        QVERIFY(runner.launch(5, path, QString()));
    }
    QString error;
    QVERIFY(!runner.launch(5, path, QString(), &error));
    QCOMPARE(error, expected);
    // In the "twice" case the single signal comes from the first launch.
    QCOMPARE(started.count(), kind == QLatin1String("twice") ? 1 : 0);
    // The refused second launch must not drop the first game from the runner's books.
    QCOMPARE(runner.isRunning(5), kind == QLatin1String("twice"));
    if (kind == QLatin1String("twice")) {
        test::writeFile(dir.filePath(QStringLiteral("stop")), {});
        // The comma runs poll() first and yields the second value. The macro evaluates the whole
        // expression on each try, so each try looks at the processes again.
        QTRY_VERIFY_WITH_TIMEOUT((runner.poll(), !runner.isRunning(5)), 10000);
    }
}

// Follows one game through its whole life: launched, left by its first process, kept alive by the
// child, then ended by the stop file. The runner must report one start and one end, however many
// processes came and went between.
void TestGameRunner::gameCountsUntilItsLastProcessEnds()
{
    QTemporaryDir dir;
    // The scripts run in the folder of their executable, so the stop file has to go into "bin" and
    // not into the temporary folder itself.
    const StopOnExit stop { dir.filePath(QStringLiteral("bin")) };
    const QString game
        = test::writeScript(dir.filePath(QStringLiteral("bin/game.sh")), SpawningGame);
    GameRunner runner;
    QSignalSpy started(&runner, &GameRunner::started);
    QSignalSpy ended(&runner, &GameRunner::ended);
    QString error;
    QVERIFY2(runner.launch(42, game, QString(), &error), qPrintable(error));
    QCOMPARE(started.count(), 1);
    QCOMPARE(started.first().first().toLongLong(), 42);
    QCOMPARE(runner.runningAppIds(), QSet<qint64> { 42 });
    QVERIFY(runner.isWatching());
    QVERIFY(runner.runningSeconds().contains(42));

    // The game runs in its executable's folder: its pid files appear there.
    const QString childPidFile = dir.filePath(QStringLiteral("bin/child.pid"));
    // The script writes first.pid before child.pid, so once the child's id can be read the first
    // one can be read as well.
    QTRY_VERIFY_WITH_TIMEOUT(readPid(childPidFile) > 0, 10000);
    const qint64 firstPid = readPid(dir.filePath(QStringLiteral("bin/first.pid")));
    // Only with the first process gone does the next poll show that the child alone keeps the game
    // running.
    QTRY_VERIFY_WITH_TIMEOUT(!test::processAlive(firstPid), 10000);
    QVERIFY(test::processAlive(readPid(childPidFile)));

    // The first process is gone; the child keeps the game running.
    runner.poll();
    QVERIFY(runner.isRunning(42));
    QCOMPARE(ended.count(), 0);

    test::writeFile(dir.filePath(QStringLiteral("bin/stop")), {});
    QTRY_VERIFY_WITH_TIMEOUT((runner.poll(), !runner.isRunning(42)), 10000);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.first().at(0).toLongLong(), 42);
    QVERIFY(ended.first().at(1).toLongLong() >= 0);
    QVERIFY(runner.runningAppIds().isEmpty());
    QVERIFY(runner.runningSeconds().isEmpty());
    // With the last game ended there is nothing left to look for, so the watching must stop as
    // well.
    QVERIFY(!runner.isWatching());
    // Seen ended once: further polls report nothing more.
    runner.poll();
    QCOMPARE(ended.count(), 1);
}

void TestGameRunner::quotedArgumentArrivesWhole()
{
    QTemporaryDir dir;
    // The script writes each argument in brackets on a line of its own, so an argument split or
    // joined on the way shows in the file.
    const QString game
        = test::writeScript(dir.filePath(QStringLiteral("game.sh")),
                            "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> args.txt; done\n");
    GameRunner runner;
    QSignalSpy ended(&runner, &GameRunner::ended);
    // The quotes group the blank in "My Game" and are then dropped, while the backslashes stay.
    // Three arguments must arrive; splitting at blanks alone would give four.
    QVERIFY(runner.launch(1, game, QStringLiteral("-windowed \"C:\\Saves\\My Game\" --level=2")));
    QTRY_VERIFY_WITH_TIMEOUT((runner.poll(), ended.count() == 1), 10000);
    QCOMPARE(QString::fromUtf8(test::readFile(dir.filePath(QStringLiteral("args.txt")))),
             QStringLiteral("[-windowed]\n[C:\\Saves\\My Game]\n[--level=2]\n"));
}

void TestGameRunner::shortGameReportsZeroSeconds()
{
    QTemporaryDir dir;
    // The exit code is not zero, yet this counts as an ordinary end with its seconds reported.
    const QString game = test::writeScript(dir.filePath(QStringLiteral("game.sh")), "exit 3\n");
    GameRunner runner;
    QSignalSpy ended(&runner, &GameRunner::ended);
    QElapsedTimer outer;
    outer.start();
    QVERIFY(runner.launch(9, game, QString()));
    QTRY_VERIFY_WITH_TIMEOUT((runner.poll(), ended.count() == 1), 10000);
    // The runner's clock starts after ours and stops before it: whole seconds, truncated.
    const qint64 upper = outer.elapsed();
    const qint64 seconds = ended.first().at(1).toLongLong();
    QVERIFY(seconds >= 0);
    // Truncation keeps the bound valid: if 1400 ms passed on the outer clock, the game may report
    // 0 or 1 but not 2.
    QVERIFY(seconds <= upper / 1000);
    if (upper < 1000)
        QCOMPARE(seconds, 0);
}

// Both games are dead before the last poll, which must leave none behind. A runner that drops an
// ended game from its list while walking through it has to get this case right.
void TestGameRunner::twoGamesEndInOnePoll()
{
    QTemporaryDir dir;
    const StopOnExit stopA { dir.filePath(QStringLiteral("a")) };
    const StopOnExit stopB { dir.filePath(QStringLiteral("b")) };
    const QString a = test::writeScript(dir.filePath(QStringLiteral("a/game.sh")), SpawningGame);
    const QString b = test::writeScript(dir.filePath(QStringLiteral("b/game.sh")), SpawningGame);
    GameRunner runner;
    QSignalSpy ended(&runner, &GameRunner::ended);
    QVERIFY(runner.launch(1, a, QString()));
    QVERIFY(runner.launch(2, b, QString()));
    QTRY_VERIFY_WITH_TIMEOUT(readPid(dir.filePath(QStringLiteral("a/child.pid"))) > 0
                                 && readPid(dir.filePath(QStringLiteral("b/child.pid"))) > 0,
                             10000);
    const qint64 childA = readPid(dir.filePath(QStringLiteral("a/child.pid")));
    const qint64 childB = readPid(dir.filePath(QStringLiteral("b/child.pid")));
    const qint64 firstA = readPid(dir.filePath(QStringLiteral("a/first.pid")));
    const qint64 firstB = readPid(dir.filePath(QStringLiteral("b/first.pid")));
    // With both first processes out of the way, each game hangs on its child alone and the stop
    // files decide when it ends.
    QTRY_VERIFY_WITH_TIMEOUT(!test::processAlive(firstA) && !test::processAlive(firstB), 10000);
    test::writeFile(dir.filePath(QStringLiteral("a/stop")), {});
    test::writeFile(dir.filePath(QStringLiteral("b/stop")), {});
    // Waits on the processes themselves and not on the runner, so that both have ended by the time
    // poll() is called.
    QTRY_VERIFY_WITH_TIMEOUT(!test::processAlive(childA) && !test::processAlive(childB), 10000);
    QVERIFY(runner.isWatching());
    runner.poll();
    QCOMPARE(ended.count(), 2);
    // The order of the two signals is not fixed, so the ids are compared as a set.
    QCOMPARE(QSet<qint64>({ ended.at(0).at(0).toLongLong(), ended.at(1).at(0).toLongLong() }),
             QSet<qint64>({ 1, 2 }));
    QVERIFY(!runner.isWatching());
}

// Closing the launcher must not close a game. The runner goes away while the child is still
// running, and the child must neither be killed nor reported as ended.
void TestGameRunner::destroyingTheRunnerLeavesTheGameRunning()
{
    QTemporaryDir dir;
    const StopOnExit stop { dir.path() };
    const QString game = test::writeScript(dir.filePath(QStringLiteral("game.sh")), SpawningGame);
    // Held by pointer so that the runner can be destroyed in the middle of the test while the spy
    // and the folder stay.
    auto runner = std::make_unique<GameRunner>();
    QSignalSpy ended(runner.get(), &GameRunner::ended);
    QVERIFY(runner->launch(3, game, QString()));
    const QString childPidFile = dir.filePath(QStringLiteral("child.pid"));
    QTRY_VERIFY_WITH_TIMEOUT(readPid(childPidFile) > 0, 10000);
    runner.reset();
    QCOMPARE(ended.count(), 0);
    const qint64 child = readPid(childPidFile);
    QVERIFY(test::processAlive(child));
    // The child outlives the runner, so the test ends it by hand and waits for it before the
    // folder is removed.
    test::writeFile(dir.filePath(QStringLiteral("stop")), {});
    QTRY_VERIFY_WITH_TIMEOUT(!test::processAlive(child), 10000);
}

void TestGameRunner::gameCanStartAgainAfterItEnded()
{
    QTemporaryDir dir;
    const QString game = test::writeScript(dir.filePath(QStringLiteral("game.sh")), "exit 0\n");
    GameRunner runner;
    QSignalSpy started(&runner, &GameRunner::started);
    QSignalSpy ended(&runner, &GameRunner::ended);
    QVERIFY(runner.launch(4, game, QString()));
    QTRY_VERIFY_WITH_TIMEOUT((runner.poll(), ended.count() == 1), 10000);
    // The same id is accepted again because the first run has been seen to end; before that, the
    // launch would be refused as already running.
    QVERIFY(runner.launch(4, game, QString()));
    QCOMPARE(started.count(), 2);
    QTRY_VERIFY_WITH_TIMEOUT((runner.poll(), ended.count() == 2), 10000);
}

// Checks the seconds of games still running against clocks kept by the test. The second game
// starts at least a second after the first, so one clock shared by both would show.
void TestGameRunner::runningSecondsCountEachRunningGame()
{
    QTemporaryDir dir;
    const StopOnExit stopA { dir.filePath(QStringLiteral("a")) };
    const StopOnExit stopB { dir.filePath(QStringLiteral("b")) };
    const QString a = test::writeScript(dir.filePath(QStringLiteral("a/game.sh")), SpawningGame);
    const QString b = test::writeScript(dir.filePath(QStringLiteral("b/game.sh")), SpawningGame);
    GameRunner runner;
    // Starts before the launch, so it reads at least as much as the runner's clock for this game.
    // The clock started after the launch reads at most as much.
    QElapsedTimer beforeA;
    beforeA.start();
    QVERIFY(runner.launch(1, a, QString()));
    QElapsedTimer afterA;
    afterA.start();
    QTRY_VERIFY_WITH_TIMEOUT(runner.runningSeconds().value(1) >= 1, 10000);
    QVERIFY(runner.launch(2, b, QString()));
    QElapsedTimer afterB;
    afterB.start();
    // Each game's own clock lies between the test's clocks read around its launch.
    const qint64 lowA = afterA.elapsed();
    const qint64 lowB = afterB.elapsed();
    // The order of the readings matters: the lower bounds are taken before this call and the upper
    // one after it, so the time between them cannot push a correct value out of range.
    const QHash<qint64, qint64> seconds = runner.runningSeconds();
    const qint64 highA = beforeA.elapsed();
    QCOMPARE(seconds.size(), 2);
    // With 1990 ms as the lower and 2010 ms as the upper reading, both 1 and 2 are right.
    QVERIFY2(
        seconds.value(1) >= lowA / 1000 && seconds.value(1) <= highA / 1000,
        qPrintable(
            QStringLiteral("%1 s, not in [%2, %3] ms").arg(seconds.value(1)).arg(lowA).arg(highA)));
    // In whole seconds, less than one more than the first game means at most equal to it, as the
    // second game started later.
    QVERIFY(seconds.value(2) >= lowB / 1000 && seconds.value(2) < seconds.value(1) + 1);
    // Asking does not end or reset anything.
    QVERIFY(runner.isRunning(1) && runner.isRunning(2));
    QVERIFY(runner.runningSeconds().value(1) >= seconds.value(1));

    // Both games end before their folders go: a game still starting while its folder is being
    // removed could write its pid file after the stop file was removed and run on for ever.
    test::writeFile(dir.filePath(QStringLiteral("a/stop")), {});
    test::writeFile(dir.filePath(QStringLiteral("b/stop")), {});
    // Ends the watching too, so nothing is left for the runner to follow when it is destroyed.
    QTRY_VERIFY_WITH_TIMEOUT((runner.poll(), !runner.isRunning(1) && !runner.isRunning(2)), 10000);
}

QTEST_GUILESS_MAIN(TestGameRunner)
#include "tst_gamerunner.moc"
