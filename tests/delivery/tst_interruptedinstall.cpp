// Installs and updates stopped where a crash, a kill or a power cut stops them: a child process
// runs the queue and kills itself at a named point; a new one starts over the same files. What
// the restart fetches is counted at the local mirror, what it moves into the install folder by
// the child.
#include "delivery/digest.h"
#include "delivery/installfiles.h"
#include "delivery/ownfile.h"
#include "tests/support/queuerig.h"

#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <functional>

using ql::dev::ContentBuilder;
using Family = ql::dev::ManifestRoutes::Family;
using Rig = ql::test::QueueRig;

namespace {

constexpr qint64 AppId = 42;

struct ChildRun
{
    bool killed = false;
    int exitCode = -1;
    QByteArray output;

    QString result() const
    {
        for (const QByteArray &line : output.split('\n')) {
            if (line.startsWith("result "))
                return QString::fromUtf8(line.mid(7));
        }
        return QString();
    }
    qint64 figure(const char *name, int index = 0) const
    {
        for (const QByteArray &line : output.split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.value(0) == name)
                return words.value(1 + index).toLongLong();
        }
        return -1;
    }
};

// Three files; build n's content of each file is chosen by the caller, all of the same size so
// that only their digests tell builds apart.
ContentBuilder buildOf(qint64 buildId, quint64 seedF, quint64 seedG)
{
    ContentBuilder b(AppId, buildId);
    b.setChunkSize(65536);
    b.addGeneratedFile(QStringLiteral("bin/f.dll"), 200000, 0.0, seedF);
    b.addGeneratedFile(QStringLiteral("data/g.pak"), 300000, 0.0, seedG);
    b.addGeneratedFile(QStringLiteral("data/h.pak"), 150000, 0.0, 900);
    b.addLaunch(QStringLiteral("Play"), QStringLiteral("bin/f.dll"));
    return b;
}

qint64 compressedSizeOf(const ContentBuilder &b, const QString &path)
{
    for (const ql::dev::BuiltFile &file : b.files()) {
        if (file.path == path) {
            qint64 total = 0;
            for (const ql::dev::BuiltChunk &chunk : file.chunks)
                total += chunk.csize;
            return total;
        }
    }
    return -1;
}

} // namespace

class TestInterruptedInstall : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Rig> m_rig;

    QString installDir() const
    {
        return QDir(m_rig->library).filePath(QStringLiteral("Game %1").arg(AppId));
    }

    // Runs the child to its end or its kill, serving the mirror meanwhile; killWhen, when given,
    // is asked as it runs, and the child is killed once it holds.
    ChildRun runChild(const QString &kind, const QString &killPoint = {},
                      const std::function<bool()> &killWhen = {})
    {
        ChildRun run;
        const QJsonObject tokens = m_rig->signIn->issueTokens();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        QStringList args { m_rig->server.baseUrl().toString(),
                           m_rig->key.trustKeyEntry(QStringLiteral("ql1")),
                           tokens.value(QLatin1String("refresh_token")).toString(),
                           m_rig->library,
                           m_rig->queuePath,
                           QString::number(AppId),
                           kind };
        if (!killPoint.isEmpty())
            args << killPoint;
        child.start(QStringLiteral(QL_RESUMECHILD_EXECUTABLE), args);
        if (!child.waitForStarted(10000))
            return run;
        bool killedHere = false;
        (void)QTest::qWaitFor(
            [&] {
                if (killWhen && !killedHere && child.state() == QProcess::Running && killWhen()) {
                    child.kill();
                    killedHere = true;
                }
                return child.state() == QProcess::NotRunning;
            },
            120000);
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(10000);
            return run;
        }
        run.output = child.readAllStandardOutput();
        const QByteArray errors = child.readAllStandardError();
        if (!errors.isEmpty())
            qInfo("child said: %s", errors.constData());
        run.killed = child.exitStatus() == QProcess::CrashExit;
        run.exitCode = child.exitCode();
        return run;
    }

    // The install folder holds exactly the build's files, byte for byte.
    void checkTree(const ContentBuilder &b)
    {
        QStringList expected;
        for (const ql::dev::BuiltFile &file : b.files()) {
            expected << file.path;
            QString digest;
            QVERIFY2(ql::sha256File(QDir(installDir()).filePath(file.path), digest),
                     qPrintable(file.path));
            QVERIFY2(digest == file.sha256, qPrintable(file.path + QStringLiteral(" is stale")));
        }
        QStringList found;
        QDirIterator it(installDir(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(installDir()).relativeFilePath(it.next());
        expected.sort();
        found.sort();
        QCOMPARE(found, expected);
    }

    void checkRecord(qint64 buildId)
    {
        const std::optional<ql::InstallRecord> record = m_rig->record(AppId);
        QVERIFY(record);
        QVERIFY(record->installed);
        QCOMPARE(record->buildId, buildId);
        const std::optional<ql::Manifest> saved
            = m_rig->folder().loadSavedManifest(AppId, m_rig->config.trustKeys);
        QVERIFY(saved);
        QCOMPARE(saved->buildId, buildId);
    }

    void publish(ContentBuilder &b)
    {
        m_rig->publish(Family::Game, QString::number(AppId), b,
                       QStringLiteral("%1.0").arg(b.files().isEmpty() ? 0 : 1));
    }

    // Publishes the build the stopped run installs: build 1, or, for an update, build 2 once build
    // 1 is installed. False when that first install does not finish.
    bool publishBuildToStop(bool update, ContentBuilder &build)
    {
        build = buildOf(1, 100, 200);
        publish(build);
        if (!update)
            return true;
        if (runChild(QStringLiteral("install")).result() != QLatin1String("finished"))
            return false;
        build = buildOf(2, 101, 201);
        publish(build);
        return true;
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(QFile::exists(QStringLiteral(QL_RESUMECHILD_EXECUTABLE)));
    }

    void init() { m_rig = std::make_unique<Rig>(); }
    void cleanup() { m_rig.reset(); }

    // Build 1 installed; the update to build 2 stops right after the commit moved f.dll in;
    // build 3 is then offered, whose f.dll is build 1's again (same size). The resumed job
    // must not take f.dll for build 3's on its size.
    void resumeOntoANewerBuild()
    {
        ContentBuilder one = buildOf(1, 100, 200);
        publish(one);
        ChildRun first = runChild(QStringLiteral("install"));
        QCOMPARE(first.result(), QStringLiteral("finished"));
        checkRecord(1);

        ContentBuilder two = buildOf(2, 101, 201);
        publish(two);
        ChildRun stopped = runChild(QStringLiteral("update"), QStringLiteral("moved:bin/f.dll"));
        QVERIFY2(stopped.killed, stopped.output.constData());
        const std::optional<ql::InstallRecord> between = m_rig->record(AppId);
        QVERIFY(between && !between->installed);

        ContentBuilder three = buildOf(3, 100, 201);
        publish(three);
        m_rig->mirror->resetCounters();
        ChildRun resumed = runChild(QStringLiteral("update"));
        QCOMPARE(resumed.result(), QStringLiteral("finished"));
        checkRecord(3);
        checkTree(three);
        // f.dll's build 1 chunks are nowhere else (its file holds build 2's bytes): they are the
        // only download, and what was fetched is what the plan said.
        const qint64 fetched = m_rig->mirror->bytesServed();
        QCOMPARE(fetched, compressedSizeOf(three, QStringLiteral("bin/f.dll")));
        QCOMPARE(resumed.figure("plan", 0) - resumed.figure("plan", 2), fetched);
    }

    // A build large enough to be staged beside its download, one of whose chunks the mirror
    // holds back: the child is killed once the other file is staged and its chunks have gone.
    // The next run takes the staged file as it is and fetches only the held file's chunks that
    // are not stored.
    void killWhileStagingBesideTheDownload()
    {
        ContentBuilder b(AppId, 1);
        b.setChunkSize(1048576);
        // A round of staged files goes to the disk once it holds 256 MiB; only then are its
        // chunks deleted.
        b.addGeneratedFile(QStringLiteral("data/big.pak"), 257 * 1048576, 0.5, 300);
        b.addGeneratedFile(QStringLiteral("data/held.pak"), 2 * 1048576, 0.0, 301);
        b.addLaunch(QStringLiteral("Play"), QStringLiteral("data/big.pak"));
        publish(b);
        const ql::dev::BuiltFile *big = nullptr;
        const ql::dev::BuiltFile *held = nullptr;
        for (const ql::dev::BuiltFile &file : b.files())
            (file.path == QLatin1String("data/big.pak") ? big : held) = &file;
        QVERIFY(big && held);
        ql::dev::MirrorFault hold;
        hold.hold = true;
        m_rig->mirror->setFault(held->chunks.last().hash, hold);

        ql::ManifestFile bigFile;
        bigFile.sha256 = big->sha256;
        const auto bigIsStaged = [&] {
            const std::optional<ql::InstallRecord> record = m_rig->record(AppId);
            if (!record)
                return false;
            const ql::InstallPaths paths = m_rig->folder().installPaths(*record);
            return ql::isOwnFile(ql::stagedFilePath(paths, bigFile))
                && !QFileInfo::exists(QDir(paths.chunksDir).filePath(big->chunks.first().hash));
        };
        ChildRun stopped = runChild(QStringLiteral("install"), {}, bigIsStaged);
        QVERIFY2(stopped.killed, stopped.output.constData());

        m_rig->mirror->clearFaults();
        m_rig->mirror->releaseHeld();
        m_rig->mirror->resetCounters();
        ChildRun resumed = runChild(QStringLiteral("install"));
        QCOMPARE(resumed.result(), QStringLiteral("finished"));
        checkTree(b);
        checkRecord(1);
        for (const ql::dev::BuiltChunk &chunk : big->chunks)
            QCOMPARE(m_rig->mirror->requestCount(chunk.hash), 0);
        // The held chunk, and any other chunk of held.pak the kill stopped on its way.
        QVERIFY(m_rig->mirror->requestCount(held->chunks.last().hash) >= 1);
        qint64 heldBytes = 0;
        for (const ql::dev::BuiltChunk &chunk : held->chunks)
            heldBytes += chunk.csize;
        QVERIFY(m_rig->mirror->bytesServed() <= heldBytes);
    }

    void stopBetweenCommitAndRecord_data()
    {
        QTest::addColumn<bool>("update");
        QTest::addColumn<QString>("killPoint");
        QTest::addRow("first install, after the last file moved in")
            << false << QStringLiteral("commit-end");
        QTest::addRow("first install, as the job finishes") << false << QStringLiteral("finished");
        QTest::addRow("update, after the last file moved in")
            << true << QStringLiteral("commit-end");
        QTest::addRow("update, as the job finishes") << true << QStringLiteral("finished");
    }
    // A stop after the commit and before the record must not cost the build again: the restart
    // finds every file in place and neither fetches nor writes one.
    void stopBetweenCommitAndRecord()
    {
        QFETCH(bool, update);
        QFETCH(QString, killPoint);
        ContentBuilder one;
        QVERIFY(publishBuildToStop(update, one));
        const QString kind = update ? QStringLiteral("update") : QStringLiteral("install");
        ChildRun stopped = runChild(kind, killPoint);
        QVERIFY2(stopped.killed, stopped.output.constData());

        m_rig->mirror->resetCounters();
        ChildRun resumed = runChild(kind);
        // An update whose build is recorded as installed has nothing left and is let go.
        QVERIFY2(resumed.result() == QLatin1String("finished")
                     || (update && resumed.result() == QLatin1String("dropped")),
                 resumed.output.constData());
        checkRecord(update ? 2 : 1);
        checkTree(one);
        QCOMPARE(m_rig->mirror->bytesServed(), 0);
        QCOMPARE(resumed.figure("moved"), 0);
        QVERIFY(!QDir(m_rig->folder().stagingDir(AppId)).exists());
        QVERIFY(!QDir(m_rig->folder().chunksDir(AppId)).exists());
    }

    void stopAfterRecordLeavesNoFolders_data()
    {
        QTest::addColumn<bool>("update");
        QTest::addColumn<bool>("queueLost");
        QTest::addRow("first install") << false << false;
        QTest::addRow("update") << true << false;
        QTest::addRow("update, queue file lost") << true << true;
    }
    // A stop after the build is recorded and before its folders are removed: the restart finds
    // the build installed and must not leave the staging and chunk folders behind, whether it
    // runs the entry again, lets it go, or finds no entry at all.
    void stopAfterRecordLeavesNoFolders()
    {
        QFETCH(bool, update);
        QFETCH(bool, queueLost);
        ContentBuilder one;
        QVERIFY(publishBuildToStop(update, one));
        const QString kind = update ? QStringLiteral("update") : QStringLiteral("install");
        ChildRun stopped = runChild(kind, QStringLiteral("recorded"));
        QVERIFY2(stopped.killed, stopped.output.constData());
        checkRecord(update ? 2 : 1);
        // The stop came before the clean-up: the chunk folder is there for the restart to find.
        QVERIFY(QDir(m_rig->folder().chunksDir(AppId)).exists());
        if (queueLost)
            QVERIFY(QFile::remove(m_rig->queuePath));

        m_rig->mirror->resetCounters();
        ChildRun resumed = runChild(kind);
        QVERIFY2(resumed.result() == QLatin1String("finished")
                     || (update && resumed.result() == QLatin1String("dropped")),
                 resumed.output.constData());
        checkRecord(update ? 2 : 1);
        checkTree(one);
        QCOMPARE(m_rig->mirror->bytesServed(), 0);
        QCOMPARE(resumed.figure("moved"), 0);
        // Discarded folders are deleted on the pool, which the program waits for as it ends:
        // nothing of the slot is left in either area.
        const QDir state(QDir(m_rig->library).filePath(QStringLiteral(".quorlaunch")));
        for (const QString &area : { QStringLiteral("staging"), QStringLiteral("chunks") }) {
            QCOMPARE(QDir(state.filePath(area))
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
        }
    }
};

QTEST_GUILESS_MAIN(TestInterruptedInstall)
#include "tst_interruptedinstall.moc"
