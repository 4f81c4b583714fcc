/*
 * Checks the exit code of a process that runs under the watchdog, and that a quick one ends before
 * its limit. The program plays both roles: main looks at its arguments and either becomes the
 * child or runs the tests. endsProcess passes a row's numbers as text in the order in which main
 * reads them back, so the two must change together.
 */
#include "app/watchdog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

// The health check's watchdog ends the whole process, so each case runs this test program again
// as a child that starts the watchdog and then hangs or finishes on its own.
class TestWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void endsProcess_data();
    void endsProcess();
};

void TestWatchdog::endsProcess_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("childExitAfterMs"); // -1: the child hangs in its event loop
    QTest::addColumn<int>("expectedExitCode");

    // The literal 3 pins the constant's value, so changing the constant fails this row.
    QTest::addRow("hung check ends with code 3") << 200 << healthCheckTimeoutExitCode << -1 << 3;
    QTest::addRow("other exit code") << 200 << 7 << -1 << 7;
    // The child quits at once with 0; a result of 3 would mean that the watchdog had ended it.
    QTest::addRow("check that finishes in time is not cut short") << 20000 << 3 << 0 << 0;
}

void TestWatchdog::endsProcess()
{
    QFETCH(int, timeoutMs);
    QFETCH(int, exitCode);
    QFETCH(int, childExitAfterMs);
    QFETCH(int, expectedExitCode);

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                { u"--watchdog-child"_qs, QString::number(timeoutMs), QString::number(exitCode),
                  QString::number(childExitAfterMs) });
    QVERIFY(child.waitForStarted(10000));
    QElapsedTimer clock;
    clock.start();
    // Longer than the largest limit in the rows, 20000 ms, so a watchdog firing there shows as a
    // wrong exit code, not as a failed wait.
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), expectedExitCode);
    if (childExitAfterMs >= 0)
        QVERIFY(clock.elapsed() < timeoutMs);
}

int main(int argc, char *argv[])
{
    if (argc == 5 && qstrcmp(argv[1], "--watchdog-child") == 0) {
        QCoreApplication app(argc, argv);
        startHealthCheckWatchdog(std::chrono::milliseconds(atoi(argv[2])), atoi(argv[3]));
        const int exitAfter = atoi(argv[4]);
        // With -1 no timer is set, which leaves the watchdog to end the process. The timer also
        // makes exit() run inside the event loop, since calling it before exec() would have no
        // effect.
        if (exitAfter >= 0)
            QTimer::singleShot(exitAfter, &app, [] { QCoreApplication::exit(0); });
        return app.exec();
    }
    QCoreApplication app(argc, argv);
    TestWatchdog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_watchdog.moc"
