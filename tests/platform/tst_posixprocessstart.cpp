// The detached start of editors and uninstallers on posix: standard handles on the null device,
// the working folder, arguments whole, a program without execute bits, and the running-program
// test on a program file that a process runs.
#include "platform/process.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

using ql::test::readFile;
using ql::test::writeFile;

class TestPosixProcessStart : public QObject
{
    Q_OBJECT

private slots:
    void detachedOnTheNullDevice();
    void programWithoutExecuteBits();
    void failures();
    void runningProgramFile();
};

void TestPosixProcessStart::detachedOnTheNullDevice()
{
    QTemporaryDir dir;
    // The space in the folder name, like the one in "b c" below, shows that nothing on the way
    // splits text into words.
    const QString work = dir.filePath(QStringLiteral("work folder"));
    QVERIFY(QDir().mkpath(work));
    const QString report = dir.filePath(QStringLiteral("report.txt"));
    // The script writes to a ".part" file and renames it at the end. The test waits only for
    // report.txt to exist, so without the rename it could read a half-written report.
    const QString script = ql::test::writeScript(
        dir.filePath(QStringLiteral("report.sh")),
        // Read before any redirection, which the shell may apply to itself for a while.
        "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink "
        "/proc/$$/fd/2)\n"
        "exec 3> \""
            + report.toUtf8()
            + ".part\"\n"
              "printf '%s\\n%s\\n%s\\n' \"$in\" \"$out\" \"$err\" >&3\n"
              "pwd >&3\n"
              "for a in \"$@\"; do echo \"[$a]\" >&3; done\n"
              "exec 3>&-\n"
              "mv \""
            + report.toUtf8() + ".part\" \"" + report.toUtf8() + "\"");
    QVERIFY(!script.isEmpty());
    std::string error;
    // The call returns without waiting for the script, so the report has to be polled for
    // afterwards.
    QVERIFY(ql::platform::startDetached(script.toStdString(),
                                        { "-a", "b c", "--project=/x y/z.quorproj" },
                                        work.toStdString(), &error));
    QCOMPARE(QString::fromStdString(error), QString());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(report), 10000);
    // The report lists the three handles, then the working folder, then one bracketed line per
    // argument, so a split or joined argument would change the line count. The folder is compared
    // in canonical form because the temporary path may itself lead through a link.
    QCOMPARE(QString::fromUtf8(readFile(report)),
             QStringLiteral(
                 "/dev/null\n/dev/null\n/dev/null\n%1\n[-a]\n[b c]\n[--project=/x y/z.quorproj]\n")
                 .arg(QDir(work).canonicalPath()));
}

void TestPosixProcessStart::programWithoutExecuteBits()
{
    // Builds carry no modes: an installed program is a plain readable file.
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("ran"));
    const QString program = dir.filePath(QStringLiteral("QuorEngine.exe"));
    QVERIFY(writeFile(program, "#!/bin/sh\ntouch \"" + marker.toUtf8() + "\"\n"));
    // This is mode 0640: readable by owner and group, executable by nobody.
    QVERIFY(QFile::setPermissions(
        program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    QVERIFY(ql::platform::startDetached(program.toStdString(), {}, dir.path().toStdString()));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    // Execute is added just where read was granted, turning 0640 into 0750. Others could not read
    // the file and gain nothing.
    QCOMPARE(QFileInfo(program).permissions()
                 & (QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther),
             QFileDevice::ExeOwner | QFileDevice::ExeGroup);
}

void TestPosixProcessStart::failures()
{
    QTemporaryDir dir;
    std::string error;
    QVERIFY(!ql::platform::startDetached(dir.filePath(QStringLiteral("missing")).toStdString(), {},
                                         dir.path().toStdString(), &error));
    // The error is the system's own text for a missing file, not merely some non-empty message.
    QCOMPARE(QString::fromStdString(error), QString::fromLocal8Bit(strerror(ENOENT)));
    // The program is valid this time, so only the missing working folder can make the start fail.
    const QString script = ql::test::writeScript(dir.filePath(QStringLiteral("ok.sh")), "exit 0");
    // Cleared so that the text left by the first failure cannot satisfy the last check.
    error.clear();
    QVERIFY(!ql::platform::startDetached(
        script.toStdString(), {}, dir.filePath(QStringLiteral("no folder")).toStdString(), &error));
    QVERIFY(!error.empty());
}

void TestPosixProcessStart::runningProgramFile()
{
    QTemporaryDir dir;
    const QString shell = dir.filePath(QStringLiteral("QuorEngine.exe"));
    // A private copy of the shell is a program file that no other process runs, unlike /bin/sh
    // itself.
    QVERIFY(QFile::copy(QStringLiteral("/bin/sh"), shell));
    // A file nobody runs, a missing file and a folder all count as not in use.
    QVERIFY(!ql::platform::isProgramFileInUse(shell.toStdString()));
    QVERIFY(
        !ql::platform::isProgramFileInUse(dir.filePath(QStringLiteral("missing")).toStdString()));
    QVERIFY(!ql::platform::isProgramFileInUse(dir.path().toStdString()));
    const QString quit = dir.filePath(QStringLiteral("quit"));
    // The copied shell loops until the "quit" file appears, which lets the test decide how long
    // the program file stays in use.
    QVERIFY(ql::platform::startDetached(
        shell.toStdString(),
        { "-c", "while [ ! -e \"" + quit.toStdString() + "\" ]; do sleep 0.05; done" },
        dir.path().toStdString()));
    // Polled in both directions: the new process needs time to start, and after "quit" is written
    // it may sleep once more before it ends.
    QTRY_VERIFY_WITH_TIMEOUT(ql::platform::isProgramFileInUse(shell.toStdString()), 10000);
    QVERIFY(writeFile(quit, QByteArray()));
    QTRY_VERIFY_WITH_TIMEOUT(!ql::platform::isProgramFileInUse(shell.toStdString()), 10000);
}

QTEST_GUILESS_MAIN(TestPosixProcessStart)
#include "tst_posixprocessstart.moc"
