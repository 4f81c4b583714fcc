/*
 * Drives install jobs from start to end against a local HTTP mirror and a temporary library
 * folder, and checks the states, counters, requests and files they leave. A test makes a build,
 * hands it to the mirror with serve(), turns it into a request and starts a job, then waits while
 * the event loop delivers the results of the pool and the downloader. Faults on the mirror or in a
 * substitute file system force the stalls, errors and retries. The tests share the server, mirror,
 * folder and paths held by the class, which are made anew for each test.
 */
#include "delivery/installfiles.h"
#include "delivery/installjob.h"
#include "delivery/libraryfolder.h"
#include "delivery/ownfile.h"
#include "devservice/contentbuilder.h"
#include "devservice/httpserver.h"
#include "devservice/mirror.h"
#include "tests/support/builds.h"
#include "tests/support/faultyfilesystem.h"
#include "tests/support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

using ql::InstallJob;
using ql::dev::ContentBuilder;
using ql::dev::ContentMirror;
using ql::dev::HttpServer;
using ql::dev::MirrorFault;

// Lets the enum travel in a QVariant; qRegisterMetaType in initTestCase() builds on this
// declaration.
Q_DECLARE_METATYPE(ql::InstallJob::State)

using ql::test::readFile;
using ql::test::writeFile;

namespace {

// Runs the event loop until the job enters the state and not one event further, so that what
// the job does next (its pool's results, the mirror's answers), posted later, stays unapplied
// however fast the machine is. The plan itself is made on the pool, so a job that was just
// started reaches Downloading only through the event loop.
bool runUntil(InstallJob &job, InstallJob::State state)
{
    // A job already in the state may not announce it again, so without this check the loop would
    // sit out its 10 seconds.
    if (job.state() == state)
        return true;
    QEventLoop loop;
    // A job that gets stuck or ends in another state would otherwise keep the loop running for
    // ever; the timeout turns that into a false result.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // The job and the loop live in the same thread, so the lambda runs directly inside the state
    // change and quit() takes effect before later events are handled.
    QObject::connect(&job, &InstallJob::stateChanged, &loop, [&loop, state](InstallJob::State s) {
        if (s == state)
            loop.quit();
    });
    loop.exec();
    // Asks the job again instead of trusting the loop's end, since the timeout quits the same
    // loop.
    return job.state() == state;
}

bool runUntilAssembling(InstallJob &job)
{
    return runUntil(job, InstallJob::Assembling);
}

// Waits, without running the event loop, until the assembly on the pool has written something: its
// result can then not have been applied yet, whatever the speed of the machine.
bool assemblyHasBegun(const InstallJob &job)
{
    // The spin reads written(), which advances from the pool without events. The result of the
    // assembly needs the event loop to reach the job, so the state must still be Assembling
    // afterwards. Callers therefore must not process events between this check and the step they
    // test.
    QElapsedTimer clock;
    clock.start();
    while (job.written() == 0 && clock.elapsed() < 10000)
        std::this_thread::yield();
    return job.written() > 0 && job.state() == InstallJob::Assembling;
}

// Reads the builder's own JSON back through the production parser, so jobs see what a real
// manifest would give them. A parse error only prints a warning and still returns a manifest; the
// test then fails later, in the job.
ql::Manifest manifestOf(const ContentBuilder &builder)
{
    ql::Manifest m;
    QString error;
    if (!ql::parseManifest(builder.manifestJson(), m, &error))
        qWarning() << "manifest does not parse:" << error;
    return m;
}

} // namespace

// The private helpers prepare builds, requests and checks; the private slots are run by Qt Test,
// with init() before and cleanup() after each. A build has to pass through serve() before its
// manifest, files or chunks are used, because that is where it is built.
class TestInstallJob : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<ContentMirror> m_mirror;
    std::unique_ptr<QTemporaryDir> m_dir;
    ql::InstallPaths m_paths;

    // Two builds: the first, and one that changes a file, adds one and drops one.
    static ContentBuilder firstBuild()
    {
        // Sizes are chosen around the 65536-byte chunk: 300000 bytes make four full chunks and one
        // of 37856, 200000 make three and one of 3392, 70000 make one and one of 4464, and the
        // readme is a tiny chunk of its own.
        ContentBuilder b(42, 1);
        b.setChunkSize(65536);
        b.addGeneratedFile(QStringLiteral("Game.exe"), 300000, 0.5, 1);
        b.addGeneratedFile(QStringLiteral("data/level1.pak"), 200000, 0.0, 2);
        b.addGeneratedFile(QStringLiteral("data/old.pak"), 70000, 0.3, 3);
        b.addFile(QStringLiteral("readme.txt"), "hello");
        return b;
    }
    static ContentBuilder secondBuild()
    {
        // Game.exe and readme.txt repeat the first build's arguments, so their chunks can be taken
        // from the installed files. level1.pak keeps its size and changes only its last argument,
        // which gives new content that a comparison of sizes would miss.
        ContentBuilder b(42, 2);
        b.setChunkSize(65536);
        b.addGeneratedFile(QStringLiteral("Game.exe"), 300000, 0.5, 1);
        b.addGeneratedFile(QStringLiteral("data/level1.pak"), 200000, 0.0, 20);
        b.addGeneratedFile(QStringLiteral("data/level2.pak"), 100000, 0.0, 4);
        b.addFile(QStringLiteral("readme.txt"), "hello");
        return b;
    }

    // Three contents staged beside the download: held.pak and big.pak begin with the same chunk,
    // whose file must stay until both are staged; copy.txt has small.txt's content.
    static ContentBuilder besideBuild()
    {
        // big.pak is 6 * 65536 + 1000 = 394216 bytes, seven chunks; held.pak has two, the first of
        // them shared with big.pak; small.txt and copy.txt share one. That makes 7 + 1 + 1 = 9
        // distinct chunks, the number of requests a full install should cause.
        ContentBuilder b(42, 1);
        b.setChunkSize(65536);
        const QByteArray shared = ql::dev::incompressibleBytes(65536, 7);
        b.addFile(QStringLiteral("big.pak"),
                  shared + ql::dev::incompressibleBytes(5 * 65536 + 1000, 8));
        b.addFile(QStringLiteral("held.pak"), shared + ql::dev::incompressibleBytes(65536, 9));
        b.addFile(QStringLiteral("small.txt"), ql::dev::incompressibleBytes(3000, 10));
        b.addFile(QStringLiteral("copy.txt"), ql::dev::incompressibleBytes(3000, 10));
        return b;
    }

    // Returns a reference into the builder, so the builder must outlive its use. An unknown path
    // is a mistake in the test itself: qFatal ends the program, which is why no return follows it.
    static const ql::dev::BuiltFile &fileOf(const ContentBuilder &b, const QString &path)
    {
        for (const ql::dev::BuiltFile &f : b.files()) {
            if (f.path == path)
                return f;
        }
        qFatal("no file %s in the build", qPrintable(path));
    }

    // Only the hash is filled in, so the staged path follows from the content and not from the
    // file's name. small.txt and copy.txt therefore lead to the same staged file, and checking one
    // covers both.
    QString stagedOf(const ContentBuilder &b, const QString &path) const
    {
        ql::ManifestFile file;
        file.sha256 = fileOf(b, path).sha256;
        return ql::stagedFilePath(m_paths, file);
    }

    // Looks for the finished chunk under its plain hash; a download in progress has the suffix
    // .part and does not count.
    bool stored(const QString &hash) const
    {
        return ql::isOwnFile(QDir(m_paths.chunksDir).filePath(hash));
    }

    // Starts a job that stages beside the download while the mirror holds held.pak's last
    // chunk, and waits until every other content is staged and its chunks have gone.
    bool stageAllButHeld(InstallJob &job, const ContentBuilder &b)
    {
        const ql::dev::BuiltFile &big = fileOf(b, QStringLiteral("big.pak"));
        job.start();
        // Waits for the staged files and also for their chunks to go, as the two are separate
        // steps and a caller that saw only the first could look at the store too early. The last
        // chunk of big.pak is used because the first is shared with held.pak and has to stay.
        // False means 20 seconds were not enough.
        return QTest::qWaitFor(
            [&] {
                return ql::isOwnFile(stagedOf(b, QStringLiteral("big.pak")))
                    && ql::isOwnFile(stagedOf(b, QStringLiteral("small.txt")))
                    && !stored(big.chunks.last().hash)
                    && !stored(fileOf(b, QStringLiteral("small.txt")).chunks.first().hash);
            },
            20000);
    }

    // Starts from the plain request and sets the threshold to 0, so that even the 3000 bytes of
    // small.txt are staged while the download still runs.
    InstallJob::Request besideRequest(const ContentBuilder &b)
    {
        InstallJob::Request r = request(b);
        r.stageBesideDownloadFrom = 0;
        r.stagedRoundBytes = 1; // every staged file goes to the disk at once
        return r;
    }

    // The last chunk belongs to held.pak alone. Holding the first would also stop big.pak, which
    // begins with it, and nothing large could be staged. Call it after serve(), since the hash
    // comes from the built files, and before the job starts.
    void holdLastChunkOfHeld(const ContentBuilder &b)
    {
        MirrorFault hold;
        hold.hold = true;
        m_mirror->setFault(fileOf(b, QStringLiteral("held.pak")).chunks.last().hash, hold);
    }

    // Builds the content and adds its chunks to those already on the mirror, so two builds can be
    // served together. A failed QVERIFY2 leaves only this helper, not the test that called it,
    // though the test is still marked as failed.
    void serve(ContentBuilder &builder)
    {
        QString error;
        QVERIFY2(builder.build(&error), qPrintable(error));
        for (auto it = builder.chunks().cbegin(); it != builder.chunks().cend(); ++it)
            m_mirror->addChunk(it.key(), it.value());
    }

    // Without an old manifest the job is a first install; with one it may reuse what is installed.
    // The mirror and the paths come from init(). The retry delay of 10 ms keeps the tests with
    // failing requests short.
    InstallJob::Request request(const ContentBuilder &builder, std::optional<ql::Manifest> old = {})
    {
        InstallJob::Request r;
        r.manifest = manifestOf(builder);
        r.oldManifest = std::move(old);
        r.baseUrls = { m_mirror->baseUrl() };
        r.paths = m_paths;
        r.downloaderSettings.retryDelayMs = 10;
        return r;
    }

    // Compares the installed bytes with the builder's for each file of the build. Files that do
    // not belong to it go unnoticed, so a test that expects a file to be removed has to check that
    // itself.
    void checkTree(const ContentBuilder &builder)
    {
        for (const ql::dev::BuiltFile &f : builder.files()) {
            QByteArray expected;
            QVERIFY(builder.fileContent(f, expected));
            QVERIFY2(readFile(QDir(m_paths.installDir).filePath(f.path)) == expected,
                     qPrintable(f.path));
        }
    }

    // Records what a job reports. It has to be created before start(), or the first states are
    // missed, and it must stay where it is, because the connected lambda holds its address. Idle
    // does not appear in the list, as it is the state before any change.
    struct Run
    {
        explicit Run(InstallJob *job)
            : failed(job, &InstallJob::failed)
            , finished(job, &InstallJob::finished)
        {
            QObject::connect(job, &InstallJob::stateChanged, job,
                             [this](InstallJob::State s) { states.append(s); });
        }
        QSignalSpy failed;
        QSignalSpy finished;
        QList<InstallJob::State> states;
        // A pause or a cancel emits neither signal, so tests that stop a job must look at its
        // state instead of waiting for this.
        bool done() const { return !failed.isEmpty() || !finished.isEmpty(); }
        // Empty when the job has not failed. After done() has become true, comparing it with an
        // empty string is thus a check for success that prints the job's own message if it does
        // not hold.
        QString reason() const
        {
            return failed.isEmpty() ? QString() : failed.first().first().toString();
        }
    };

private slots:
    void initTestCase()
    {
        // Sends QStandardPaths to its test locations, so that nothing the tests write there mixes
        // with the user's own data.
        QStandardPaths::setTestModeEnabled(true);
        qRegisterMetaType<ql::InstallJob::State>();
    }

    // Each test gets an empty library folder and a mirror without faults, chunks or counted
    // requests, so exact request counts hold whatever ran before. If the server cannot listen, Qt
    // Test skips the test body.
    void init()
    {
        m_server = std::make_unique<HttpServer>();
        QVERIFY(m_server->listen());
        m_mirror = std::make_unique<ContentMirror>(m_server.get(), QStringLiteral("/cdn"));
        m_dir = std::make_unique<QTemporaryDir>();
        const ql::LibraryFolder library(m_dir->path());
        ql::InstallRecord record;
        record.appId = 42;
        record.installDir = m_dir->filePath(QStringLiteral("Game"));
        m_paths = library.installPaths(record);
    }

    // The mirror goes first because it was given a pointer to the server. The folder goes last,
    // and its destructor deletes what the test left on the disk.
    void cleanup()
    {
        m_mirror.reset();
        m_server.reset();
        m_dir.reset();
    }

    void firstInstall()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        InstallJob job(request(b));
        Run run(&job);
        QCOMPARE(job.state(), InstallJob::Idle);
        // An estimate of -1 stands for no estimate: it is expected before the start, after the end
        // and while paused or verifying.
        QCOMPARE(job.etaSeconds(), qint64(-1));
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 20000);
        QCOMPARE(run.reason(), QString());
        QCOMPARE(run.states,
                 (QList<InstallJob::State> { InstallJob::Planning, InstallJob::Downloading,
                                             InstallJob::Assembling, InstallJob::Committing,
                                             InstallJob::Finished }));
        checkTree(b);
        QVERIFY(!QDir(m_paths.stagingDir).exists());
        QVERIFY(!QDir(m_paths.chunksDir).exists());
        // The bytes of chunkStates() follow from the tests: 2 for a chunk that is in the store or
        // was fetched, 1 for one found in the installed files (see the test with nothing to
        // download), 0 for one still to come, even when half of it lies in a part file.
        QCOMPARE(job.chunkStates(), QByteArray(b.distinctChunks().size(), char(2)));
        QCOMPARE(job.downloaded(), job.downloadTotal());
        QCOMPARE(job.written(), job.writeTotal());
        QCOMPARE(job.downloadSpeed(), 0.0);
        QCOMPARE(job.etaSeconds(), qint64(-1));
        QCOMPARE(m_mirror->requestCount(), int(b.distinctChunks().size()));
    }

    void updateFetchesOnlyWhatChanged()
    {
        ContentBuilder one = firstBuild();
        serve(one);
        // Puts the first build in place directly, without a job, so only the update itself causes
        // requests. The mirror holds the chunks of both builds, so a needless fetch of an old one
        // would succeed and show in bytesServed().
        QVERIFY(one.writeTree(m_paths.installDir));
        ContentBuilder two = secondBuild();
        serve(two);
        m_mirror->resetCounters();
        InstallJob job(request(two, manifestOf(one)));
        Run run(&job);
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 20000);
        QCOMPARE(run.reason(), QString());
        checkTree(two);
        // checkTree() looks only at files of the new build, so the dropped one is checked by hand.
        QVERIFY(!QFile::exists(QDir(m_paths.installDir).filePath(QStringLiteral("data/old.pak"))));
        // Exactly the compressed size of the chunks not found in the installed build.
        QCOMPARE(m_mirror->bytesServed(), job.downloadTotal());
        QVERIFY(job.downloadTotal() > 0);
        QVERIFY(job.chunkStates().contains(char(1)));
    }

    void nothingToDownloadGoesStraightToAssembling()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        QVERIFY(b.writeTree(m_paths.installDir));
        // The same build as old and new: the chunks are all found on the disk, and the state list
        // must go from Planning to Assembling without Downloading.
        InstallJob job(request(b, manifestOf(b)));
        Run run(&job);
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 10000);
        QCOMPARE(run.states,
                 (QList<InstallJob::State> { InstallJob::Planning, InstallJob::Assembling,
                                             InstallJob::Committing, InstallJob::Finished }));
        QCOMPARE(job.downloadTotal(), qint64(0));
        QCOMPARE(job.chunkStates(), QByteArray(b.distinctChunks().size(), char(1)));
        QCOMPARE(m_mirror->requestCount(), 0);
    }

    void resumesFromStoredChunksAndPartFiles()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        const QList<ql::dev::BuiltChunk> chunks = b.distinctChunks();
        QVERIFY(chunks.size() >= 5);
        qint64 expected = 0;
        // Three chunks are complete and count with their full compressed size. The fourth gets
        // half a part file, and integer division gives the same number in the file, the total and
        // the Range header: a csize of 1001 would give 500 in all three.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(writeFile(QDir(m_paths.chunksDir).filePath(chunks.at(i).hash),
                              b.chunkBytes(chunks.at(i).hash)));
            expected += chunks.at(i).csize;
        }
        // A part file longer than its chunk counts only up to csize.
        const ql::dev::BuiltChunk &partial = chunks.at(3);
        QVERIFY(writeFile(QDir(m_paths.chunksDir).filePath(partial.hash + QStringLiteral(".part")),
                          b.chunkBytes(partial.hash).left(int(partial.csize / 2))));
        expected += partial.csize / 2;
        // Passing a csize of 1 for the fourth chunk makes its part file longer than the chunk
        // claims to be, so it may add 1 and not its real length.
        QCOMPARE(
            ql::bytesAlreadyFetched(m_paths.chunksDir,
                                    { { chunks.at(0).hash, chunks.at(0).size, chunks.at(0).csize },
                                      { partial.hash, partial.size, 1 } }),
            chunks.at(0).csize + 1);
        MirrorFault stall;
        // No new bytes may arrive, or downloaded() would move past the expected sum before it is
        // compared.
        stall.stallAfter = 0;
        m_mirror->setDefaultFault(stall);
        InstallJob::Request r = request(b);
        // Stalled requests keep their connections, so there must be enough of them for the partial
        // chunk to be asked for as well.
        r.downloaderSettings.maxConnections = 16;
        InstallJob job(std::move(r));
        Run run(&job);
        job.start();
        QVERIFY(runUntil(job, InstallJob::Downloading));
        QCOMPARE(job.downloaded(), expected);
        const QByteArray states = job.chunkStates();
        QCOMPARE(states.left(3), QByteArray(3, char(2)));
        QCOMPARE(states.at(3), char(0));
        // runUntil() stopped right at the start of Downloading, so no request for this chunk may
        // have reached the mirror yet.
        QCOMPARE(m_mirror->rangeHeaders(partial.hash).value(0, "none"), QByteArray("none"));
        // The part file is resumed with a Range request once the mirror is asked for it.
        QTRY_VERIFY_WITH_TIMEOUT(!m_mirror->rangeHeaders(partial.hash).isEmpty(), 5000);
        QCOMPARE(m_mirror->rangeHeaders(partial.hash).first(),
                 "bytes=" + QByteArray::number(partial.csize / 2) + '-');
        // The stall would keep this download from ending, so the test stops the job itself.
        QVERIFY(job.cancel());
    }

    void notEnoughDiskSpace_data()
    {
        QTest::addColumn<qint64>("free");
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("fails");
        // The build holds 570005 bytes, which would fit into 1 MiB. The refusal expected here
        // means that the plan must ask for more than the size of the finished files.
        QTest::addRow("1 MiB free") << qint64(1048576) << false << true;
        QTest::addRow("plenty") << (qint64(1) << 40) << false << false;
        // Free space of 0 would fail any check; with the drive marked unreadable the job must go
        // on, as an unknown amount is not treated as a full disk.
        QTest::addRow("unreadable drive skips the check") << qint64(0) << true << false;
    }
    void notEnoughDiskSpace()
    {
        QFETCH(qint64, free);
        QFETCH(bool, unreadable);
        QFETCH(bool, fails);
        ContentBuilder b = firstBuild();
        serve(b);
        // The request carries a plain pointer to it, so it is declared before the job and outlives
        // it.
        ql::test::FaultyFileSystem fs;
        fs.setFreeSpace(free, unreadable);
        InstallJob::Request r = request(b);
        r.fileSystem = &fs;
        InstallJob job(std::move(r));
        Run run(&job);
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 20000);
        if (fails) {
            const qint64 needed = job.updatePlan().requiredDiskSpace();
            // Both numbers are whole MiB, rounded down, so 1048576 free bytes read as 1. The
            // needed amount comes from the job's own plan and so follows changes to the builds.
            QCOMPARE(run.reason(),
                     QStringLiteral("Not enough disk space: %1 MB needed, %2 MB free.")
                         .arg(needed / 1048576)
                         .arg(1));
            QCOMPARE(job.error(), run.reason());
            QCOMPARE(run.states,
                     (QList<InstallJob::State> { InstallJob::Planning, InstallJob::Failed }));
            QCOMPARE(m_mirror->requestCount(), 0);
        } else {
            QCOMPARE(run.reason(), QString());
        }
    }

    void cleanVerifyNeedsNoSpace()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        QVERIFY(b.writeTree(m_paths.installDir));
        ql::test::FaultyFileSystem fs;
        // 1 KiB is far too little for any file of this build but readme.txt, so the job can finish
        // only if intact files are neither fetched nor staged again.
        fs.setFreeSpace(qint64(1024));
        InstallJob::Request r = request(b, manifestOf(b));
        r.verifyFirst = true;
        r.fileSystem = &fs;
        InstallJob job(std::move(r));
        Run run(&job);
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 10000);
        QCOMPARE(run.reason(), QString());
        QCOMPARE(run.states.first(), InstallJob::Verifying);
        QCOMPARE(run.states.last(), InstallJob::Finished);
    }

    void repairRewritesDamagedFiles()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        QVERIFY(b.writeTree(m_paths.installDir));
        const QString exe = QDir(m_paths.installDir).filePath(QStringLiteral("Game.exe"));
        QByteArray damaged = readFile(exe);
        // Flips one bit, which always changes the byte but keeps the file's size, so only a look
        // at the content can find it. Byte 1000 lies in the first chunk of 65536, which is why one
        // request is enough for the repair.
        damaged[1000] = char(damaged.at(1000) ^ 0x40);
        QVERIFY(writeFile(exe, damaged));
        InstallJob::Request r = request(b, manifestOf(b));
        r.verifyFirst = true;
        InstallJob job(std::move(r));
        Run run(&job);
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 10000);
        QCOMPARE(run.reason(), QString());
        QCOMPARE(run.states.first(), InstallJob::Verifying);
        QCOMPARE(run.states.at(1), InstallJob::Planning);
        checkTree(b);
        // Only the damaged chunk had to come over the network; the rest was in the file.
        QCOMPARE(m_mirror->requestCount(), 1);
    }

    void stagesFilesBesideTheDownload()
    {
        ContentBuilder b = besideBuild();
        serve(b);
        holdLastChunkOfHeld(b);
        InstallJob job(besideRequest(b));
        Run run(&job);
        QVERIFY(stageAllButHeld(job, b));
        // The download still waits for the held chunk; the chunk held.pak shares with big.pak
        // stays until held.pak is staged too.
        QCOMPARE(job.state(), InstallJob::Downloading);
        QVERIFY(!QFileInfo::exists(stagedOf(b, QStringLiteral("held.pak"))));
        QVERIFY(stored(fileOf(b, QStringLiteral("held.pak")).chunks.first().hash));
        m_mirror->releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 20000);
        QCOMPARE(run.reason(), QString());
        checkTree(b);
        QCOMPARE(run.states,
                 (QList<InstallJob::State> { InstallJob::Planning, InstallJob::Downloading,
                                             InstallJob::Assembling, InstallJob::Committing,
                                             InstallJob::Finished }));
        QCOMPARE(job.written(), job.writeTotal());
        // Every chunk came once: none was deleted before its last content was staged.
        QCOMPARE(m_mirror->requestCount(), int(b.distinctChunks().size()));
        QVERIFY(!QDir(m_paths.stagingDir).exists());
        QVERIFY(!QDir(m_paths.chunksDir).exists());
    }

    void jobAfterAStopFetchesOnlyWhatIsNotStaged_data()
    {
        QTest::addColumn<bool>("pause");
        QTest::addRow("paused") << true;
        QTest::addRow("let go of, as at a crash") << false;
    }
    void jobAfterAStopFetchesOnlyWhatIsNotStaged()
    {
        // The chunks of the staged contents are gone from the store; the next job takes the
        // staged files as they are instead of fetching those chunks again.
        QFETCH(bool, pause);
        ContentBuilder b = besideBuild();
        serve(b);
        // The hold leaves the first job stopped at a known point: all but held.pak is staged, and
        // the shared chunk is still in the store.
        holdLastChunkOfHeld(b);
        {
            InstallJob job(besideRequest(b));
            QVERIFY(stageAllButHeld(job, b));
            if (pause)
                job.pause();
            else
                job.abandon();
            // The first job must have no task left on the pool before the next one works in the
            // same folders; the closing brace then destroys it.
            QTRY_COMPARE_WITH_TIMEOUT(job.runningPoolTasks(), 0, 20000);
        }
        // The fault has to go before the second job asks for the same chunk, or it would be held
        // again. Resetting the counters leaves only the second job's requests to be counted.
        m_mirror->clearFaults();
        m_mirror->releaseHeld();
        m_mirror->resetCounters();
        const QString heldChunk = fileOf(b, QStringLiteral("held.pak")).chunks.last().hash;
        InstallJob job(request(b));
        Run run(&job);
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 20000);
        QCOMPARE(run.reason(), QString());
        checkTree(b);
        QCOMPARE(m_mirror->requestCount(), 1);
        QCOMPARE(m_mirror->requestCount(heldChunk), 1);
        // The plan holds held.pak's chunks only, the shared one already stored.
        qint64 heldBytes = 0;
        for (const ql::dev::BuiltChunk &chunk : fileOf(b, QStringLiteral("held.pak")).chunks)
            heldBytes += chunk.csize;
        // The total covers both chunks of held.pak although only one is requested: a stored chunk
        // belongs to the plan and counts as already downloaded.
        QCOMPARE(job.downloadTotal(), heldBytes);
    }

    void largestContentIsFetchedFirst()
    {
        // One connection, so the order of the requests is the downloader's own: the longest
        // build can begin while the rest still arrives.
        ContentBuilder b = besideBuild();
        serve(b);
        // Connected before the start so the very first request is recorded; each entry carries the
        // chunk's hash as its first argument.
        QSignalSpy requested(m_mirror.get(), &ContentMirror::chunkRequested);
        InstallJob::Request r = besideRequest(b);
        r.downloaderSettings.maxConnections = 1;
        InstallJob job(std::move(r));
        Run run(&job);
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 20000);
        QCOMPARE(run.reason(), QString());
        checkTree(b);
        const ql::dev::BuiltFile &big = fileOf(b, QStringLiteral("big.pak"));
        QVERIFY(requested.size() >= big.chunks.size());
        // The first seven requests must be big.pak's chunks in file order, the one shared with
        // held.pak included.
        for (int i = 0; i < big.chunks.size(); ++i)
            QCOMPARE(requested.at(i).first().toString(), big.chunks.at(i).hash);
    }

    void missingChunkThreeTimesFails()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        InstallJob job(request(b));
        Run run(&job);
        const QString victim = b.distinctChunks().first().hash;
        // The disk loses one chunk every time, right before the assembly reads the store.
        connect(&job, &InstallJob::stateChanged, this, [&](InstallJob::State s) {
            if (s == InstallJob::Assembling)
                QFile::remove(QDir(m_paths.chunksDir).filePath(victim));
        });
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 20000);
        QCOMPARE(run.states,
                 (QList<InstallJob::State> { InstallJob::Planning, InstallJob::Downloading,
                                             InstallJob::Assembling, InstallJob::Downloading,
                                             InstallJob::Assembling, InstallJob::Downloading,
                                             InstallJob::Assembling, InstallJob::Failed }));
        QCOMPARE(run.reason(),
                 QStringLiteral(
                     "Some files could not be rebuilt. Try Verify files, or check the disk."));
        // The lost chunk is fetched three times but may count once, or the progress would run past
        // its total.
        QVERIFY(job.downloaded() <= job.downloadTotal());
        QCOMPARE(m_mirror->requestCount(victim), 3);
    }

    void downloaderFailureIsPassedOn()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        MirrorFault f;
        // Far more failures than the downloader will try, so no retry can get through and the
        // error must reach the job.
        f.failTimes = 1000;
        f.failStatus = 404;
        m_mirror->setDefaultFault(f);
        InstallJob job(request(b));
        Run run(&job);
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 10000);
        QVERIFY2(run.reason().startsWith(QStringLiteral("could not download chunk ")),
                 qPrintable(run.reason()));
        QVERIFY(run.reason().endsWith(QStringLiteral(": HTTP 404")));
        QCOMPARE(job.state(), InstallJob::Failed);
        // Many chunks fail at the same mirror, yet the job may report its failure once only.
        QCOMPARE(run.failed.count(), 1);
    }

    void pauseAndCancelWhileDownloading_data()
    {
        QTest::addColumn<bool>("pause");
        QTest::addRow("pause keeps part files") << true;
        QTest::addRow("cancel deletes the folders") << false;
    }
    void pauseAndCancelWhileDownloading()
    {
        QFETCH(bool, pause);
        ContentBuilder b = firstBuild();
        serve(b);
        MirrorFault stall;
        // A little data arrives and then the transfer stands still, so the job is certain to be in
        // the middle of the download, with part files open, when it is stopped.
        stall.stallAfter = 100;
        m_mirror->setDefaultFault(stall);
        InstallJob job(request(b));
        Run run(&job);
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(job.downloaded() > 0, 5000);
        if (pause) {
            job.pause();
            QCOMPARE(job.state(), InstallJob::Paused);
            QCOMPARE(job.etaSeconds(), qint64(-1));
            // Checked without running the event loop: when pause() returns, the part files a later
            // job resumes from must be on the disk.
            QVERIFY(!QDir(m_paths.chunksDir)
                         .entryList({ QStringLiteral("*.part") }, QDir::Files)
                         .isEmpty());
            QCOMPARE(job.downloadSpeed(), 0.0);
            job.pause(); // nothing more happens
            QCOMPARE(run.states.last(), InstallJob::Paused);
        } else {
            QVERIFY(job.cancel());
            QCOMPARE(job.state(), InstallJob::Failed);
            QCOMPARE(job.error(), QStringLiteral("cancelled"));
            QVERIFY(!QDir(m_paths.chunksDir).exists());
            QVERIFY(!QDir(m_paths.stagingDir).exists());
        }
        // The owner asked for the stop, so even a cancel, which ends in the state Failed with an
        // error text, sends no failed signal.
        QCOMPARE(run.failed.count(), 0);
    }

    void stoppedDownloadDoesNotCarryOn_data()
    {
        QTest::addColumn<bool>("pause");
        QTest::addRow("paused") << true;
        QTest::addRow("cancelled") << false;
    }
    void stoppedDownloadDoesNotCarryOn()
    {
        // Every chunk is stored, so the downloader reports its end as soon as its thread runs,
        // before the stop queued behind it; that word must find the job paused or cancelled.
        QFETCH(bool, pause);
        ContentBuilder b = firstBuild();
        serve(b);
        QVERIFY(b.writeChunkStore(m_paths.chunksDir));
        InstallJob job(request(b));
        Run run(&job);
        job.start();
        QVERIFY(runUntil(job, InstallJob::Downloading));
        if (pause)
            job.pause();
        else
            QVERIFY(job.cancel());
        const InstallJob::State stopped = pause ? InstallJob::Paused : InstallJob::Failed;
        QCOMPARE(job.state(), stopped);
        // Gives the downloader's queued report its chance to arrive; the second pass takes what
        // was posted while the first was handled.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(job.state(), stopped);
        QCOMPARE(run.states.last(), stopped);
        QVERIFY(!run.states.contains(InstallJob::Assembling));
        QCOMPARE(job.runningPoolTasks(), 0);
        QVERIFY(run.failed.isEmpty());
        QVERIFY(!QDir(m_paths.stagingDir).exists());
    }

    void pauseWhileAssemblingAndCancelWhileCommittingDoNothing()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        InstallJob job(request(b));
        Run run(&job);
        // Starts as false, so the test passes only if the handler really ran in Committing and
        // cancel() returned false there.
        bool cancelRefused = false;
        connect(&job, &InstallJob::stateChanged, this, [&](InstallJob::State s) {
            if (s == InstallJob::Assembling)
                job.pause();
            if (s == InstallJob::Committing)
                cancelRefused = !job.cancel();
        });
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 20000);
        QVERIFY(cancelRefused);
        QCOMPARE(job.state(), InstallJob::Finished);
        QVERIFY(!job.cancel());
        checkTree(b);
    }

    // A commit that waits (a file in use, retried twice, 100 ms apart) leaves the job's thread
    // free: its events run while the job is Committing, the record is written on the commit's
    // thread with the staging and chunk folders still there, and they go after it.
    void commitRunsOffTheJobsThread()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        ql::test::FaultyFileSystem fs;
        fs.failReplace(QDir(m_paths.installDir).filePath(QStringLiteral("readme.txt")), 2);
        InstallJob::Request r = request(b);
        r.fileSystem = &fs;
        QThread *recordThread = nullptr;
        bool foldersWhileRecording = false;
        // Runs on the commit's thread and writes plain local variables. The test reads them only
        // after the job has reported its end, when the callback is over.
        r.recordCommitted = [&](QString *) {
            recordThread = QThread::currentThread();
            foldersWhileRecording
                = QDir(m_paths.stagingDir).exists() && QDir(m_paths.chunksDir).exists();
            return true;
        };
        InstallJob job(std::move(r));
        Run run(&job);
        QList<InstallJob::State> seenByTimer;
        connect(&job, &InstallJob::stateChanged, this, [&](InstallJob::State s) {
            // A timer of 0 ms fires only once control is back in the event loop. If the commit
            // blocked the job's thread, the timer would first run after it and note a later state.
            if (s == InstallJob::Committing)
                QTimer::singleShot(0, this, [&] { seenByTimer.append(job.state()); });
        });
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 20000);
        QCOMPARE(run.reason(), QString());
        QCOMPARE(seenByTimer, QList<InstallJob::State> { InstallJob::Committing });
        QVERIFY(recordThread);
        QVERIFY(recordThread != QThread::currentThread());
        QVERIFY(foldersWhileRecording);
        QVERIFY(!QDir(m_paths.stagingDir).exists());
        QVERIFY(!QDir(m_paths.chunksDir).exists());
        QCOMPARE(job.runningPoolTasks(), 0);
        checkTree(b);
    }

    // A job destroyed while its commit runs lets the commit end whole: the files are in place
    // and recorded, never half moved.
    void destroyedWhileCommittingFinishesTheCommit()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        ql::test::FaultyFileSystem fs;
        fs.failReplace(QDir(m_paths.installDir).filePath(QStringLiteral("readme.txt")), 2);
        InstallJob::Request r = request(b);
        r.fileSystem = &fs;
        std::atomic<bool> recorded { false };
        r.recordCommitted = [&recorded](QString *) {
            recorded = true;
            return true;
        };
        auto job = std::make_unique<InstallJob>(std::move(r));
        bool destroyed = false;
        connect(job.get(), &InstallJob::stateChanged, this, [&](InstallJob::State s) {
            if (s == InstallJob::Committing)
                QTimer::singleShot(0, this, [&] {
                    job.reset();
                    destroyed = true;
                });
        });
        job->start();
        QTRY_VERIFY_WITH_TIMEOUT(destroyed, 20000);
        // The flag destroyed is set after reset() returns, so a record found here without further
        // waiting shows that the destructor waited for the commit.
        QVERIFY(recorded);
        checkTree(b);
    }

    void cancelWaitsForTheAssembly()
    {
        // Needs a build large enough that the assembly is still writing when cancel() is called;
        // the checks on written() and the pool tasks make sure that it is.
        ContentBuilder b = ql::test::largeBuild(QStringLiteral("big"), 12, 8 * 1048576, 0.2, 100);
        serve(b);
        QVERIFY(b.writeChunkStore(m_paths.chunksDir));
        InstallJob job(request(b));
        Run run(&job);
        job.start();
        // Every chunk is stored: the download pass ends at once.
        QVERIFY(runUntilAssembling(job));
        QVERIFY(assemblyHasBegun(job));
        QVERIFY(job.written() < job.writeTotal());
        QCOMPARE(job.runningPoolTasks(), 1);
        QVERIFY(job.cancel());
        // The assembly has ended: nothing writes into the staging folder any more.
        QCOMPARE(job.runningPoolTasks(), 0);
        QVERIFY(!QDir(m_paths.stagingDir).exists());
        QVERIFY(!QDir(m_paths.chunksDir).exists());
        // Delivers the result of the ended assembly, which must neither bring the folder back nor
        // change the state.
        QCoreApplication::processEvents();
        QVERIFY(!QDir(m_paths.stagingDir).exists());
        QCOMPARE(run.failed.count(), 0);
        QCOMPARE(job.state(), InstallJob::Failed);
    }

    void cancelDuringVerifyDropsTheResult()
    {
        ContentBuilder b = ql::test::largeBuild(QStringLiteral("v"), 8, 8 * 1048576, 0.0, 200);
        serve(b);
        QVERIFY(b.writeTree(m_paths.installDir));
        InstallJob::Request r = request(b, manifestOf(b));
        r.verifyFirst = true;
        InstallJob job(std::move(r));
        Run run(&job);
        job.start();
        // Verifying is entered within start() itself, so no event loop is needed before the
        // cancel.
        QCOMPARE(job.state(), InstallJob::Verifying);
        QCOMPARE(job.etaSeconds(), qint64(-1));
        QVERIFY(job.cancel());
        QCoreApplication::processEvents();
        QCOMPARE(job.state(), InstallJob::Failed);
        QCOMPARE(run.states.last(), InstallJob::Failed);
        // Planning follows a finished verify, so its absence shows that the late result was
        // dropped.
        QVERIFY(!run.states.contains(InstallJob::Planning));
    }

    void abandonedJobDropsItsResult()
    {
        ContentBuilder b = ql::test::largeBuild(QStringLiteral("a"), 6, 4 * 1048576, 0.2, 400);
        serve(b);
        QVERIFY(b.writeChunkStore(m_paths.chunksDir));
        InstallJob job(request(b));
        Run run(&job);
        job.start();
        QVERIFY(runUntilAssembling(job));
        QVERIFY(assemblyHasBegun(job));
        job.abandon();
        QTRY_COMPARE_WITH_TIMEOUT(job.runningPoolTasks(), 0, 10000);
        QCoreApplication::processEvents();
        // Nothing was committed for a job its owner let go of; the staged files stay.
        QVERIFY(run.finished.isEmpty());
        QVERIFY(run.failed.isEmpty());
        // An abandoned job keeps the state it had, because the result that would move it on is
        // ignored. Waiting for the state to change would therefore never end.
        QCOMPARE(job.state(), InstallJob::Assembling);
        QVERIFY(!QDir(m_paths.installDir).exists());
        QVERIFY(QDir(m_paths.stagingDir).exists());
        QVERIFY(QDir(m_paths.chunksDir).exists());
    }

    void destroyedWhileAssemblingKeepsStagedFiles()
    {
        ContentBuilder b = ql::test::largeBuild(QStringLiteral("d"), 6, 4 * 1048576, 0.2, 300);
        serve(b);
        QVERIFY(b.writeChunkStore(m_paths.chunksDir));
        auto job = std::make_unique<InstallJob>(request(b));
        job->start();
        // Even with a full chunk store the job passes through Downloading, since the downloader
        // has to report that nothing is left.
        QVERIFY(runUntil(*job, InstallJob::Downloading));
        QVERIFY(runUntilAssembling(*job));
        QVERIFY(assemblyHasBegun(*job));
        job.reset();
        // The pool result arrives to nobody; the folders stay for the next run.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(m_paths.stagingDir).exists(), 1000);
        QVERIFY(QDir(m_paths.chunksDir).exists());
    }

    void etaIsNeverNegative()
    {
        ContentBuilder b = firstBuild();
        serve(b);
        MirrorFault slow;
        // Slow enough for progress to be reported along the way: an uncompressed chunk of 65536
        // bytes takes 1.3 seconds or more.
        slow.bytesPerSecond = 50000;
        m_mirror->setDefaultFault(slow);
        InstallJob job(request(b));
        Run run(&job);
        QList<qint64> etas;
        connect(&job, &InstallJob::progress, this, [&] {
            etas.append(job.etaSeconds());
            QVERIFY(job.downloaded() <= job.downloadTotal());
            QVERIFY(job.written() <= job.writeTotal());
        });
        job.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.done(), 20000);
        QCOMPARE(run.reason(), QString());
        for (qint64 eta : std::as_const(etas))
            QVERIFY(eta >= -1);
        // The value -1 alone would satisfy the loop above, so at least one real estimate is
        // required too.
        QVERIFY(std::any_of(etas.cbegin(), etas.cend(), [](qint64 e) { return e >= 0; }));
    }
};

// Provides a main() with a QCoreApplication, which the event loops need, and without any GUI. The
// moc output is included below it because the class with Q_OBJECT is defined in this source and
// not in a header.
QTEST_GUILESS_MAIN(TestInstallJob)
#include "tst_installjob.moc"
