// The process, file-hold and command-line facilities of the platform layer on this system.
#include "platform/filehold.h"
#include "platform/process.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace ql;

// Calls the platform functions directly, without the launcher classes above them. They take and
// return standard library types, hence the conversions from and to Qt strings around the calls.
class TestPlatformFacilities : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void windowsCommandLine_data();
    void windowsCommandLine();
    void startFailures_data();
    void startFailures();
    void startFailureNamesTheSystemReason();
    void groupOutlivesItsFirstProcess();
    void elevatedRunReturnsTheExitCode_data();
    void elevatedRunReturnsTheExitCode();
    void fileHold_data();
    void fileHold();
    void fileHoldRefusesMissingFiles();
};

// The expected texts follow the quoting that Windows programs undo when they split their command
// line. An empty program leaves only the arguments, which keeps the later rows short.
void TestPlatformFacilities::windowsCommandLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    // The program is quoted even without a blank in it, while plain arguments stay bare.
    QTest::addRow("plain") << "C:\\Games\\game.exe" << QStringList { "-a", "b" }
                           << "\"C:\\Games\\game.exe\" -a b";
    QTest::addRow("blank inside") << "" << QStringList { "My Game" } << "\"My Game\"";
    // Without its pair of quotes an empty argument would vanish, and "x" would move up one place.
    QTest::addRow("empty argument") << "" << QStringList { "", "x" } << "\"\" x";
    QTest::addRow("quote inside") << "" << QStringList { "say \"hi\"" } << "\"say \\\"hi\\\"\"";
    // A backslash right before the closing quote is doubled. Left single, it would escape that
    // quote and the argument would run on into the next one.
    QTest::addRow("trailing backslash quoted")
        << "" << QStringList { "C:\\My Dir\\" } << "\"C:\\My Dir\\\\\"";
    // Backslashes that stand before no quote have no special meaning, so they are neither doubled
    // nor a reason to quote.
    QTest::addRow("backslashes alone stay") << "" << QStringList { "C:\\a\\b" } << "C:\\a\\b";
    // The one backslash before the quote becomes two, and a third escapes the quote itself, so
    // three stand before it in the result.
    QTest::addRow("backslash before quote") << "" << QStringList { "a\\\"b" } << "\"a\\\\\\\"b\"";
    QTest::addRow("installer switches")
        << "" << QStringList { "/install", "/quiet", "/norestart" } << "/install /quiet /norestart";
}

void TestPlatformFacilities::windowsCommandLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    std::vector<std::u16string> args;
    for (const QString &a : arguments)
        args.push_back(a.toStdU16String());
    QCOMPARE(
        QString::fromStdU16String(platform::windowsCommandLine(program.toStdU16String(), args)),
        expected);
}

void TestPlatformFacilities::startFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("missing program") << "missing";
    QTest::addRow("missing working folder") << "folder";
}

// Only one thing is wrong in each row. By default the folder exists and the program does not; the
// "folder" row swaps this, so its failure can come only from the working folder.
void TestPlatformFacilities::startFailures()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString program = dir.filePath(QStringLiteral("nothing"));
    QString folder = dir.path();
    if (kind == QLatin1String("folder")) {
        program = test::writeScript(dir.filePath(QStringLiteral("game.sh")), "exit 0\n");
        folder = dir.filePath(QStringLiteral("gone"));
    }
    std::string error;
    QVERIFY(!platform::startProcessGroup(program.toStdString(), {}, folder.toStdString(), &error));
    QVERIFY(!error.empty());
}

void TestPlatformFacilities::startFailureNamesTheSystemReason()
{
    // The program's own start fails at once, racing the report of its process id: over many
    // starts, every one must still come back as that failure with the system's reason.
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("game.sh"));
    QVERIFY(test::writeFile(program, "#!/bin/sh\nexit 0\n")); // not executable
    for (int i = 0; i < 300; ++i) {
        std::string error;
        const auto group = platform::startProcessGroup(program.toStdString(), {},
                                                       dir.path().toStdString(), &error);
        // The number of the round is the failure message, which shows how often the start went
        // right before.
        QVERIFY2(!group, qPrintable(QString::number(i)));
        QCOMPARE(QString::fromStdString(error), QStringLiteral("Permission denied"));
    }
}

// Follows a group whose first process exits while a background child goes on. isAlive() must
// answer for the whole group, not just for the process whose id it reports.
void TestPlatformFacilities::groupOutlivesItsFirstProcess()
{
    QTemporaryDir dir;
    // The child stops when the stop file appears or the script is removed with its folder, and
    // writes "ended" as its last act.
    const QString game = test::writeScript(
        dir.filePath(QStringLiteral("game.sh")),
        "( while [ ! -e stop ] && [ -e game.sh ]; do sleep 0.05; done; echo done > ended ) &\n"
        "echo $$ > first.pid\n");
    auto group = platform::startProcessGroup(game.toStdString(), {}, dir.path().toStdString());
    QVERIFY(group);
    QVERIFY(group->tracksGroup());
    QTRY_VERIFY(QFile::exists(dir.filePath(QStringLiteral("first.pid"))));
    // The id the script sees as its own must be the one the group reports, so the start may not
    // leave a helper process in between.
    QCOMPARE(QString::fromLatin1(test::readFile(dir.filePath(QStringLiteral("first.pid"))))
                 .trimmed()
                 .toLongLong(),
             group->processId());
    QTRY_VERIFY(!test::processAlive(group->processId()));
    QVERIFY(group->isAlive());
    test::writeFile(dir.filePath(QStringLiteral("stop")), {});
    QTRY_VERIFY(QFile::exists(dir.filePath(QStringLiteral("ended"))));
    // The file "ended" is written just before the child exits, so the group may still be alive for
    // a moment and has to be waited for.
    QTRY_VERIFY(!group->isAlive());
}

// Besides the program's own exit codes, two special results are fixed here: 1 for a program ended
// by a signal and -1 for one that could not be started.
void TestPlatformFacilities::elevatedRunReturnsTheExitCode_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expected");
    QTest::addRow("success") << QByteArray("exit 0\n") << 0;
    QTest::addRow("failure code") << QByteArray("exit 42\n") << 42;
    QTest::addRow("killed") << QByteArray("kill -9 $$\n") << 1;
    QTest::addRow("cannot start") << QByteArray() << -1;
}

void TestPlatformFacilities::elevatedRunReturnsTheExitCode()
{
    QFETCH(QByteArray, body);
    QFETCH(int, expected);
    QTemporaryDir dir;
    QString program = dir.filePath(QStringLiteral("missing.sh"));
    // An empty body means that no script is written, so the program stays a path at which there is
    // no file.
    if (!body.isEmpty())
        program = test::writeScript(dir.filePath(QStringLiteral("installer.sh")), body);
    QCOMPARE(platform::runElevatedAndWait(program.toStdString(), { "/quiet" }), expected);
}

// Reading is the one use by others that may leave the hold unchanged; a rewrite, a replacement and
// a removal must each be noticed.
void TestPlatformFacilities::fileHold_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("unchanged");
    QTest::addRow("untouched") << "" << true;
    QTest::addRow("read by others") << "read" << true;
    QTest::addRow("rewritten in place") << "rewrite" << false;
    QTest::addRow("replaced by rename") << "rename" << false;
    QTest::addRow("deleted") << "delete" << false;
}

// Takes the hold first, then changes the file behind its back and asks the hold for its verdict. A
// caller can so learn whether the file it checked is still the file it is about to use.
void TestPlatformFacilities::fileHold()
{
    QFETCH(QString, change);
    QFETCH(bool, unchanged);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("setup.exe"));
    QVERIFY(test::writeFile(path, "original"));
    auto hold = platform::holdFile(path.toStdString());
    QVERIFY(hold);
    if (change == QLatin1String("read")) {
        QCOMPARE(test::readFile(path), QByteArray("original"));
    } else if (change == QLatin1String("rewrite")) {
        // Writes into the same file, changing both its first letter and its length. The QFile
        // closes at the end of this branch, so the bytes have reached the file before unchanged()
        // is asked.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.write("Original plus");
    } else if (change == QLatin1String("rename")) {
        // The replacement holds the very same bytes, so the change can be noticed only by looking
        // at which file stands there, not at its content.
        QVERIFY(test::writeFile(dir.filePath(QStringLiteral("other")), "original"));
        // QFile::rename() refuses a name that is already taken, whereas the system's rename puts
        // the new file in the old one's place.
        QVERIFY(std::rename(dir.filePath(QStringLiteral("other")).toLocal8Bit().constData(),
                            path.toLocal8Bit().constData())
                == 0);
    } else if (change == QLatin1String("delete")) {
        QVERIFY(QFile::remove(path));
    }
    QCOMPARE(hold->unchanged(), unchanged);
}

void TestPlatformFacilities::fileHoldRefusesMissingFiles()
{
    QTemporaryDir dir;
    std::string error;
    QVERIFY(!platform::holdFile(dir.filePath(QStringLiteral("none")).toStdString(), &error));
    QVERIFY(!error.empty());
    // Emptied so that the next check proves a message from the second call and not the one left by
    // the first.
    error.clear();
    // A folder exists but is not a file to hold, so it is refused with a reason like a missing
    // path.
    QVERIFY(!platform::holdFile(dir.path().toStdString(), &error));
    QVERIFY(!error.empty());
}

QTEST_GUILESS_MAIN(TestPlatformFacilities)
#include "tst_platformfacilities.moc"
