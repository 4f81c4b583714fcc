#include "delivery/chunkdownloader.h"
#include "devservice/httpserver.h"
#include "devservice/mirror.h"
#include "tests/support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <memory>

using ql::ChunkDownloader;
using ql::ChunkDownloaderSettings;
using ql::ChunkRef;
using ql::dev::ContentMirror;
using ql::dev::HttpServer;
using ql::dev::MirrorChunk;
using ql::dev::MirrorFault;

using ql::test::readFile;
using ql::test::writeFile;

namespace {

ChunkRef refOf(const MirrorChunk &c)
{
    return ChunkRef { c.hash, c.plain.size(), c.compressed.size() };
}

// The process's peak resident memory in bytes (VmHWM), after resetPeakMemory the current size.
qint64 peakMemory()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

bool resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// A small file system of its own (tmpfs) mounted on a folder, for the disk-full cases. Needs the
// right to mount; tests skip without it.
struct SmallVolume
{
    explicit SmallVolume(const QString &folder, qint64 bytes)
        : path(folder)
    {
        QDir().mkpath(folder);
        const QString options = QStringLiteral("size=%1").arg(bytes);
        mounted
            = QProcess::execute(QStringLiteral("mount"),
                                { QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                  QStringLiteral("-o"), options, QStringLiteral("tmpfs"), folder })
            == 0;
    }
    ~SmallVolume()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), { path });
    }
    QString path;
    bool mounted = false;
};

ChunkDownloaderSettings fastSettings(int connections = 4)
{
    ChunkDownloaderSettings s;
    s.maxConnections = connections;
    s.retryDelayMs = 20;
    return s;
}

// Records what a downloader says, so tests can check order and sums.
struct Recorder
{
    explicit Recorder(ChunkDownloader *d)
        : finished(d, &ChunkDownloader::finished)
        , failed(d, &ChunkDownloader::failed)
        , chunks(d, &ChunkDownloader::chunkFinished)
    {
        QObject::connect(d, &ChunkDownloader::bytesReceived, d, [this](qlonglong delta) {
            bytes += delta;
            ++byteSignals;
        });
        QObject::connect(d, &ChunkDownloader::chunkFinished, d,
                         [this](const QString &h) { order << QStringLiteral("chunk:") + h; });
        QObject::connect(d, &ChunkDownloader::finished, d,
                         [this] { order << QStringLiteral("finished"); });
    }
    QSignalSpy finished;
    QSignalSpy failed;
    QSignalSpy chunks;
    qint64 bytes = 0;
    int byteSignals = 0;
    QStringList order;

    QString failure() const
    {
        return failed.isEmpty() ? QString() : failed.first().first().toString();
    }
};

// Holds every thread of the global pool, so that chunk checks wait in its queue until release.
// The semaphores are shared with the tasks: a released task may wake only after the gate is
// gone, and must not find them freed.
struct PoolGate
{
    struct Shared
    {
        QSemaphore started;
        QSemaphore gate;
    };

    PoolGate()
        : threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < threads; ++i) {
            QThreadPool::globalInstance()->start([shared = shared] {
                shared->started.release();
                shared->gate.acquire();
            });
        }
        shared->started.acquire(threads);
    }
    ~PoolGate() { release(); }
    void release()
    {
        if (!released)
            shared->gate.release(threads);
        released = true;
    }
    int threads;
    bool released = false;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

} // namespace

class TestChunkDownloader : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<ContentMirror> m_mirror;
    std::unique_ptr<ContentMirror> m_second;
    std::unique_ptr<QTemporaryDir> m_dir;

    QString chunksDir() const { return m_dir->filePath(QStringLiteral("chunks/7")); }

    QList<MirrorChunk> addChunks(int count, qint64 size, quint32 seed, bool compressible = true)
    {
        QList<MirrorChunk> list;
        for (int i = 0; i < count; ++i) {
            QByteArray plain = compressible ? QByteArray(size, char('a' + (seed + i) % 26))
                    + QByteArray::number(seed * 1000 + i)
                                            : ql::dev::incompressibleBytes(size, seed + quint32(i));
            MirrorChunk c = ql::dev::makeMirrorChunk(plain);
            m_mirror->addChunk(c.hash, c.compressed);
            if (m_second)
                m_second->addChunk(c.hash, c.compressed);
            list.append(c);
        }
        return list;
    }

    static QList<ChunkRef> refs(const QList<MirrorChunk> &chunks)
    {
        QList<ChunkRef> r;
        for (const MirrorChunk &c : chunks)
            r.append(refOf(c));
        return r;
    }

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        m_server = std::make_unique<HttpServer>();
        QVERIFY(m_server->listen());
        m_mirror = std::make_unique<ContentMirror>(m_server.get(), QStringLiteral("/m1"));
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void cleanup()
    {
        m_second.reset();
        m_mirror.reset();
        m_server.reset();
        m_dir.reset();
    }

    void fetchesEveryChunk_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("count");
        QTest::addColumn<qint64>("size");
        QTest::addRow("one connection, one chunk") << 1 << 1 << qint64(1000);
        QTest::addRow("one connection, many chunks") << 1 << 5 << qint64(20000);
        QTest::addRow("four connections") << 4 << 12 << qint64(100000);
        QTest::addRow("more connections than chunks") << 8 << 3 << qint64(300000);
        // 13 chunks of 4 MiB at once are more than the bytes kept for checks: some are read back.
        QTest::addRow("beyond the kept bytes") << 13 << 13 << qint64(4194304);
    }
    void fetchesEveryChunk()
    {
        QFETCH(int, connections);
        QFETCH(int, count);
        QFETCH(qint64, size);
        const QList<MirrorChunk> chunks = addChunks(count, size, 1, false);
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() }, chunksDir(),
                          fastSettings(connections));
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(20000));
        QCOMPARE(rec.failed.count(), 0);
        QCOMPARE(rec.chunks.count(), count);
        QCOMPARE(rec.order.last(), QStringLiteral("finished"));
        qint64 total = 0;
        for (const MirrorChunk &c : chunks) {
            QCOMPARE(readFile(QDir(chunksDir()).filePath(c.hash)), c.compressed);
            QVERIFY(!QFile::exists(QDir(chunksDir()).filePath(c.hash + QStringLiteral(".part"))));
            total += c.compressed.size();
        }
        QCOMPARE(rec.bytes, total);
        QCOMPARE(m_mirror->requestCount(), count);
        QVERIFY(m_mirror->maxActiveTransfers() <= connections);
        QVERIFY(!m_server->lastRequest()->header("Accept-Encoding").isEmpty());
        QCOMPARE(m_server->lastRequest()->header("Accept-Encoding"), QByteArray("identity"));
    }

    void chunksStartFromTheEnd()
    {
        const QList<MirrorChunk> chunks = addChunks(3, 100, 2);
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() }, chunksDir(), fastSettings(1));
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(5000));
        const QList<ql::dev::HttpRequest> log = m_server->requests();
        QCOMPARE(log.size(), 3);
        QVERIFY(log.at(0).path().endsWith(chunks.at(2).hash));
        QVERIFY(log.at(2).path().endsWith(chunks.at(0).hash));
    }

    void storedChunksAreNotFetched()
    {
        const QList<MirrorChunk> chunks = addChunks(3, 100, 3);
        for (const MirrorChunk &c : chunks)
            QVERIFY(writeFile(QDir(chunksDir()).filePath(c.hash), c.compressed));
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() }, chunksDir(), fastSettings());
        Recorder rec(&d);
        d.start();
        // At once, inside start.
        QCOMPARE(rec.finished.count(), 1);
        QCOMPARE(m_server->requestCount(), 0);
        QCOMPARE(rec.chunks.count(), 0);
    }

    void startFailures_data()
    {
        QTest::addColumn<bool>("noMirrors");
        QTest::addColumn<bool>("folderBlocked");
        QTest::addColumn<QString>("prefix");
        QTest::addRow("no mirrors")
            << true << false << QStringLiteral("the server returned no download locations");
        QTest::addRow("folder cannot be made") << false << true << QStringLiteral("cannot create ");
    }
    void startFailures()
    {
        QFETCH(bool, noMirrors);
        QFETCH(bool, folderBlocked);
        QFETCH(QString, prefix);
        const QList<MirrorChunk> chunks = addChunks(1, 100, 4);
        QString dir = chunksDir();
        if (folderBlocked) {
            QVERIFY(writeFile(m_dir->filePath(QStringLiteral("file")), "x"));
            dir = m_dir->filePath(QStringLiteral("file/chunks"));
        }
        ChunkDownloader d(refs(chunks),
                          noMirrors ? QStringList() : QStringList { m_mirror->baseUrl() }, dir,
                          fastSettings());
        Recorder rec(&d);
        d.start();
        QCOMPARE(rec.failed.count(), 1);
        QVERIFY2(rec.failure().startsWith(prefix), qPrintable(rec.failure()));
        if (folderBlocked)
            QCOMPARE(rec.failure(), QStringLiteral("cannot create %1").arg(dir));
        QCOMPARE(rec.finished.count(), 0);
        QCOMPARE(m_server->requestCount(), 0);
    }

    void resumesPartFile_data()
    {
        QTest::addColumn<bool>("ignoreRange");
        QTest::addRow("206 appends") << false;
        QTest::addRow("200 starts over") << true;
    }
    void resumesPartFile()
    {
        QFETCH(bool, ignoreRange);
        const QList<MirrorChunk> chunks = addChunks(1, 5000, 5, false);
        const MirrorChunk &c = chunks.first();
        const QString part = QDir(chunksDir()).filePath(c.hash + QStringLiteral(".part"));
        // A good beginning for 206; garbage for 200, which must be thrown away.
        QVERIFY(writeFile(part, ignoreRange ? QByteArray(1000, 'z') : c.compressed.left(1000)));
        if (ignoreRange) {
            MirrorFault f;
            f.ignoreRange = true;
            m_mirror->setFault(c.hash, f);
        }
        ChunkDownloader d({ refOf(c) }, { m_mirror->baseUrl() }, chunksDir(), fastSettings());
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(5000));
        QCOMPARE(m_mirror->rangeHeaders(c.hash), QList<QByteArray> { "bytes=1000-" });
        QCOMPARE(readFile(QDir(chunksDir()).filePath(c.hash)), c.compressed);
        QCOMPARE(m_mirror->requestCount(c.hash), 1);
        // The sum of the deltas is what the chunk holds beyond the 1000 bytes counted before.
        QCOMPARE(rec.bytes, c.compressed.size() - 1000);
    }

    void rangePastTheEndDeletesThePart()
    {
        const QList<MirrorChunk> chunks = addChunks(1, 5000, 6, false);
        const MirrorChunk &c = chunks.first();
        // The mirror holds fewer bytes than the part file has: it answers 416.
        m_mirror->addChunk(c.hash, c.compressed.left(500));
        const QString part = QDir(chunksDir()).filePath(c.hash + QStringLiteral(".part"));
        QVERIFY(writeFile(part, c.compressed.left(1000)));
        ChunkDownloaderSettings s = fastSettings();
        s.attemptsPerMirror = 1;
        ChunkDownloader d({ refOf(c) }, { m_mirror->baseUrl() }, chunksDir(), s);
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.failed.wait(5000));
        QCOMPARE(rec.failure(),
                 QStringLiteral("could not download chunk %1: HTTP 416").arg(c.hash.left(12)));
        QVERIFY(!QFile::exists(part));
        QCOMPARE(rec.bytes, -1000);
    }

    void plantedPartLinkIsNotFollowed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addRow("link to an outside file") << QStringLiteral("link");
        QTest::addRow("link to an outside file of the chunk's size") << QStringLiteral("full");
        QTest::addRow("dangling link") << QStringLiteral("dangling");
    }
    void plantedPartLinkIsNotFollowed()
    {
        QFETCH(QString, kind);
        const QList<MirrorChunk> chunks = addChunks(1, 5000, 21, false);
        const MirrorChunk &c = chunks.first();
        const QString part = QDir(chunksDir()).filePath(c.hash + QStringLiteral(".part"));
        const QString outside = m_dir->filePath(QStringLiteral("outside/precious.bin"));
        const QByteArray precious = kind == QLatin1String("full")
            ? QByteArray(c.compressed.size(), 'p')
            : QByteArrayLiteral("not the downloader's to touch");
        writeFile(outside, precious);
        QVERIFY(QDir().mkpath(chunksDir()));
        QVERIFY(QFile::link(kind == QLatin1String("dangling")
                                ? m_dir->filePath(QStringLiteral("outside/new.bin"))
                                : outside,
                            part));
        ChunkDownloader d({ refOf(c) }, { m_mirror->baseUrl() }, chunksDir(), fastSettings());
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(5000));
        QCOMPARE(readFile(QDir(chunksDir()).filePath(c.hash)), c.compressed);
        QVERIFY(!QFileInfo(QDir(chunksDir()).filePath(c.hash)).isSymLink());
        QCOMPARE(readFile(outside), precious);
        QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("outside/new.bin"))));
        // The whole chunk came from the mirror, without a range taken from the link's target.
        QCOMPARE(m_mirror->rangeHeaders(c.hash), QList<QByteArray> { QByteArray() });
        QCOMPARE(rec.bytes, c.compressed.size());
    }

    void plantedStoredLinkIsFetched()
    {
        const QList<MirrorChunk> chunks = addChunks(1, 3000, 22, false);
        const MirrorChunk &c = chunks.first();
        const QString outside = m_dir->filePath(QStringLiteral("outside/chunk"));
        writeFile(outside, c.compressed);
        QVERIFY(QDir().mkpath(chunksDir()));
        QVERIFY(QFile::link(outside, QDir(chunksDir()).filePath(c.hash)));
        ChunkDownloader d({ refOf(c) }, { m_mirror->baseUrl() }, chunksDir(), fastSettings());
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(5000));
        QCOMPARE(m_mirror->requestCount(c.hash), 1);
        const QFileInfo stored(QDir(chunksDir()).filePath(c.hash));
        QVERIFY(stored.isFile() && !stored.isSymLink());
        QCOMPARE(readFile(outside), c.compressed);
    }

    void endlessBodyKeepsMemoryBounded()
    {
        // 1 MiB that zstd cannot shrink, on a mirror whose answer never ends.
        const QList<MirrorChunk> chunks = addChunks(1, 1048576, 23, false);
        const MirrorChunk &c = chunks.first();
        MirrorFault f;
        f.endless = true;
        m_mirror->setFault(c.hash, f);
        ChunkDownloaderSettings s = fastSettings();
        s.attemptsPerMirror = 1;
        if (!resetPeakMemory())
            QSKIP("the peak memory of the process cannot be reset here");
        const qint64 before = peakMemory();
        // On a thread of its own, as in an install, while the mirror runs on this one. That
        // thread is held up once, as on a busy machine, while the network thread goes on
        // receiving: only a bounded read buffer keeps it from taking in all the mirror sends.
        QThread thread;
        auto *d = new ChunkDownloader({ refOf(c) }, { m_mirror->baseUrl() }, chunksDir(), s);
        d->moveToThread(&thread);
        connect(&thread, &QThread::started, d, &ChunkDownloader::start);
        connect(&thread, &QThread::finished, d, &QObject::deleteLater);
        QSignalSpy failed(d, &ChunkDownloader::failed);
        // Held up once the request is in, not at its first announced bytes: a thread that falls
        // behind may read past the chunk's end before any byte of it reaches the disk, and then
        // it announces none.
        std::atomic<bool> heldUp { false };
        connect(m_mirror.get(), &ContentMirror::chunkRequested, d, [&heldUp] {
            if (heldUp.exchange(true))
                return;
            QElapsedTimer busy;
            busy.start();
            while (busy.elapsed() < 1500)
                QThread::yieldCurrentThread();
        });
        thread.start();
        QVERIFY(failed.wait(20000));
        QMetaObject::invokeMethod(d, &ChunkDownloader::stop, Qt::BlockingQueuedConnection);
        thread.quit();
        QVERIFY(thread.wait());
        QVERIFY(heldUp);
        const QString failure = failed.first().first().toString();
        QVERIFY2(failure.contains(QStringLiteral("mirror sent more than")), qPrintable(failure));
        const qint64 grown = peakMemory() - before;
        qInfo("peak memory grew by %lld KiB; the mirror sent %lld KiB", grown / 1024,
              m_mirror->bytesServed() / 1024);
        QVERIFY2(grown < 48 * 1048576, qPrintable(QString::number(grown)));
        // Aborted as the bytes arrive: what the mirror got rid of is the chunk and what the
        // sockets between hold, not hundreds of megabytes.
        QVERIFY2(m_mirror->bytesServed() < c.compressed.size() + 32 * 1048576,
                 qPrintable(QString::number(m_mirror->bytesServed())));
    }

    void completePartCheckStreams()
    {
        // A manifest may name any csize: a complete part file of 100 MiB is checked in pieces,
        // not read whole. Sparse, so that it costs no disk.
        constexpr qint64 csize = 100 * 1048576;
        const QString hash = QString(64, QLatin1Char('a'));
        const QString part = QDir(chunksDir()).filePath(hash + QStringLiteral(".part"));
        QVERIFY(QDir().mkpath(chunksDir()));
        {
            QFile f(part);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(csize));
        }
        ChunkDownloaderSettings s = fastSettings();
        s.attemptsPerMirror = 1;
        if (!resetPeakMemory())
            QSKIP("the peak memory of the process cannot be reset here");
        const qint64 before = peakMemory();
        ChunkDownloader d({ ChunkRef { hash, 1000, csize } }, { m_mirror->baseUrl() }, chunksDir(),
                          s);
        Recorder rec(&d);
        d.start();
        // Not a zstd frame: thrown away, then the mirror does not have it.
        QVERIFY(rec.failed.wait(15000));
        QVERIFY(!QFile::exists(part));
        const qint64 grown = peakMemory() - before;
        qInfo("peak memory grew by %lld KiB", grown / 1024);
        QVERIFY2(grown < 32 * 1048576, qPrintable(QString::number(grown)));
    }

    void fullDiskIsNamed()
    {
        SmallVolume volume(m_dir->filePath(QStringLiteral("small")), 1100 * 1024);
        if (!volume.mounted)
            QSKIP("no right to mount a small file system here");
        // 2 MiB that cannot be shrunk, onto a volume of about 1 MiB: the part file meets the
        // end of the volume part-way through a piece.
        const QList<MirrorChunk> chunks = addChunks(1, 2 * 1048576, 24, false);
        const MirrorChunk &c = chunks.first();
        const QString dir = QDir(volume.path).filePath(QStringLiteral("chunks"));
        ChunkDownloader d({ refOf(c) }, { m_mirror->baseUrl() }, dir, fastSettings());
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.failed.wait(15000));
        QCOMPARE(rec.failure(),
                 QStringLiteral("cannot write %1: No space left on device")
                     .arg(QDir(dir).filePath(c.hash + QStringLiteral(".part"))));
    }

    void completePartIsCheckedWithoutRequest()
    {
        const QList<MirrorChunk> chunks = addChunks(1, 3000, 7);
        const MirrorChunk &c = chunks.first();
        QVERIFY(
            writeFile(QDir(chunksDir()).filePath(c.hash + QStringLiteral(".part")), c.compressed));
        ChunkDownloader d({ refOf(c) }, { m_mirror->baseUrl() }, chunksDir(), fastSettings());
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(5000));
        QCOMPARE(m_server->requestCount(), 0);
        QVERIFY(QFile::exists(QDir(chunksDir()).filePath(c.hash)));
    }

    void trailingSlashesAreDropped()
    {
        const QList<MirrorChunk> chunks = addChunks(1, 100, 8);
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() + QStringLiteral("//") }, chunksDir(),
                          fastSettings());
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(5000));
        const QString hash = chunks.first().hash;
        QCOMPARE(m_server->lastRequest()->path(),
                 QStringLiteral("/m1/chunks/%1/%2").arg(hash.left(2), hash));
    }

    void retriesOnTheSameMirror_data()
    {
        QTest::addColumn<int>("failTimes");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("succeeds");
        QTest::addRow("one 503") << 1 << 503 << true;
        QTest::addRow("two 500") << 2 << 500 << true;
        QTest::addRow("three 404 use up the only mirror") << 3 << 404 << false;
    }
    void retriesOnTheSameMirror()
    {
        QFETCH(int, failTimes);
        QFETCH(int, status);
        QFETCH(bool, succeeds);
        const QList<MirrorChunk> chunks = addChunks(1, 100, 9);
        MirrorFault f;
        f.failTimes = failTimes;
        f.failStatus = status;
        m_mirror->setFault(chunks.first().hash, f);
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() }, chunksDir(), fastSettings());
        Recorder rec(&d);
        d.start();
        QTRY_VERIFY_WITH_TIMEOUT(rec.finished.count() + rec.failed.count() > 0, 5000);
        QCOMPARE(rec.finished.count() == 1, succeeds);
        QCOMPARE(m_mirror->requestCount(), succeeds ? failTimes + 1 : 3);
        if (!succeeds)
            QCOMPARE(rec.failure(),
                     QStringLiteral("could not download chunk %1: HTTP %2")
                         .arg(chunks.first().hash.left(12))
                         .arg(status));
    }

    void rotatesMirrorsThenFails()
    {
        m_second = std::make_unique<ContentMirror>(m_server.get(), QStringLiteral("/m2"));
        const QList<MirrorChunk> chunks = addChunks(1, 100, 10);
        MirrorFault f;
        f.failTimes = 1000;
        f.failStatus = 502;
        m_mirror->setDefaultFault(f);
        m_second->setDefaultFault(f);
        ChunkDownloaderSettings s; // the queue's values: 3 attempts, 500 ms apart
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl(), m_second->baseUrl() }, chunksDir(),
                          s);
        Recorder rec(&d);
        QElapsedTimer clock;
        clock.start();
        d.start();
        QVERIFY(rec.failed.wait(10000));
        // Five pauses of 500 ms between six attempts.
        QVERIFY2(clock.elapsed() >= 2400, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(m_mirror->requestCount(), 3);
        QCOMPARE(m_second->requestCount(), 3);
        const QList<ql::dev::HttpRequest> log = m_server->requests();
        QCOMPARE(log.size(), 6);
        for (int i = 0; i < 6; ++i)
            QVERIFY(log.at(i).path().startsWith(i < 3 ? QStringLiteral("/m1/")
                                                      : QStringLiteral("/m2/")));
        QCOMPARE(rec.failure(),
                 QStringLiteral("could not download chunk %1: HTTP 502")
                     .arg(chunks.first().hash.left(12)));
        QCOMPARE(rec.finished.count(), 0);
    }

    void laterChunksSkipAUsedUpMirror()
    {
        m_second = std::make_unique<ContentMirror>(m_server.get(), QStringLiteral("/m2"));
        const QList<MirrorChunk> chunks = addChunks(2, 100, 11);
        MirrorFault f;
        f.failTimes = 1000;
        m_mirror->setDefaultFault(f);
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl(), m_second->baseUrl() }, chunksDir(),
                          fastSettings(1));
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(5000));
        // The last chunk starts first and uses up mirror 1; the other one never asks it.
        QCOMPARE(m_mirror->requestCount(chunks.at(1).hash), 3);
        QCOMPARE(m_mirror->requestCount(chunks.at(0).hash), 0);
        QCOMPARE(m_second->requestCount(), 2);
    }

    void badAnswersAreFailedAttempts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addRow("wrong bytes")
            << QStringLiteral("wrong") << QStringLiteral("chunk failed verification");
        QTest::addRow("more bytes than csize")
            << QStringLiteral("extra") << QStringLiteral("mirror sent more than ");
        QTest::addRow("endless body")
            << QStringLiteral("endless") << QStringLiteral("mirror sent more than ");
        QTest::addRow("stalled body")
            << QStringLiteral("stall") << QStringLiteral("transfer timed out");
        QTest::addRow("stalled before headers")
            << QStringLiteral("hold") << QStringLiteral("transfer timed out");
    }
    void badAnswersAreFailedAttempts()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QList<MirrorChunk> chunks = addChunks(1, 400000, 12, false);
        const MirrorChunk &c = chunks.first();
        MirrorFault f;
        if (kind == QLatin1String("wrong"))
            f.wrongBytes = true;
        else if (kind == QLatin1String("extra"))
            f.extraBytes = 1000000;
        else if (kind == QLatin1String("endless"))
            f.endless = true;
        else if (kind == QLatin1String("stall"))
            f.stallAfter = 1000;
        if (kind == QLatin1String("hold")) {
            m_mirror.reset();
            m_server->routePrefix("GET", QStringLiteral("/m1/chunks/"),
                                  [](ql::dev::HttpExchange *) {});
        } else {
            m_mirror->setFault(c.hash, f);
        }
        ChunkDownloaderSettings s = fastSettings();
        // A short time-out only where the row waits for it: elsewhere a busy machine could reach
        // it by accident and change the reason.
        if (kind == QLatin1String("stall") || kind == QLatin1String("hold"))
            s.transferTimeoutMs = 300;
        ChunkDownloader d({ refOf(c) }, { m_server->baseUrl().toString() + QStringLiteral("/m1") },
                          chunksDir(), s);
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.failed.wait(15000));
        QVERIFY2(
            rec.failure().startsWith(
                QStringLiteral("could not download chunk %1: %2").arg(c.hash.left(12), reason)),
            qPrintable(rec.failure()));
        QCOMPARE(m_server->requestCount(), 3);
        QVERIFY(!QFile::exists(QDir(chunksDir()).filePath(c.hash)));
        if (kind != QLatin1String("stall") && kind != QLatin1String("hold")) {
            QVERIFY(!QFile::exists(QDir(chunksDir()).filePath(c.hash + QStringLiteral(".part"))));
            // Nothing counted stays counted.
            QCOMPARE(rec.bytes, 0);
        }
        if (m_mirror && kind != QLatin1String("wrong")) {
            // Bounded: a bad mirror cannot push much past the chunk's size per attempt.
            QVERIFY2(QFileInfo(QDir(chunksDir()).filePath(c.hash + QStringLiteral(".part"))).size()
                         <= c.compressed.size(),
                     "part file passed csize");
        }
    }

    void endlessErrorPageIsAFailedAttempt_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addRow("no limit") << qint64(0);
        QTest::addRow("under a limit") << qint64(4000000);
    }
    void endlessErrorPageIsAFailedAttempt()
    {
        QFETCH(qint64, limit);
        const QList<MirrorChunk> chunks = addChunks(1, 400000, 19, false);
        const MirrorChunk &c = chunks.first();
        MirrorFault f;
        f.failTimes = 3;
        f.failStatus = 500;
        f.failEndless = true;
        m_mirror->setFault(c.hash, f);
        ChunkDownloaderSettings s = fastSettings();
        s.bytesPerSecondLimit = limit;
        ChunkDownloader d({ refOf(c) }, { m_mirror->baseUrl() }, chunksDir(), s);
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.failed.wait(15000));
        QCOMPARE(rec.failure(),
                 QStringLiteral("could not download chunk %1: HTTP 500").arg(c.hash.left(12)));
        QCOMPARE(m_mirror->requestCount(c.hash), 3);
        QCOMPARE(rec.bytes, 0);
    }

    void closedMidBodyResumes()
    {
        const QList<MirrorChunk> chunks = addChunks(1, 200000, 13, false);
        const MirrorChunk &c = chunks.first();
        MirrorFault f;
        f.closeAfter = 70000;
        m_mirror->setFault(c.hash, f);
        ChunkDownloader d({ refOf(c) }, { m_mirror->baseUrl() }, chunksDir(), fastSettings());
        Recorder rec(&d);
        connect(m_mirror.get(), &ContentMirror::chunkRequested, this,
                [&](const QString &, int status) {
                    if (status == 200)
                        m_mirror->setFault(c.hash, MirrorFault()); // the next attempt goes through
                });
        d.start();
        QVERIFY(rec.finished.wait(5000));
        // Qt may send the request again by itself after the close; whichever way the bytes
        // come back, the chunk is whole and counted once.
        QVERIFY(m_mirror->requestCount(c.hash) >= 2);
        QCOMPARE(readFile(QDir(chunksDir()).filePath(c.hash)), c.compressed);
        QCOMPARE(rec.bytes, c.compressed.size());
    }

    void connectionCapHolds_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addRow("3") << 3;
        QTest::addRow("6") << 6;
        QTest::addRow("8, above one manager's six") << 8;
        QTest::addRow("13") << 13;
    }
    void connectionCapHolds()
    {
        QFETCH(int, connections);
        const QList<MirrorChunk> chunks = addChunks(connections * 2, 30000, 14, false);
        MirrorFault slow;
        slow.bytesPerSecond = 100000; // about 0.3 s per chunk, so they overlap
        m_mirror->setDefaultFault(slow);
        m_server->resetConnectionCounters();
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() }, chunksDir(),
                          fastSettings(connections));
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(20000));
        QCOMPARE(m_mirror->maxActiveTransfers(), connections);
        QCOMPARE(m_server->maxOpenConnections(), connections);
    }

    void rateLimitHolds()
    {
        const QList<MirrorChunk> chunks = addChunks(4, 100000, 15, false);
        ChunkDownloaderSettings s = fastSettings(4);
        s.bytesPerSecondLimit = 800000;
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() }, chunksDir(), s);
        Recorder rec(&d);
        // Bytes taken by all transfers when the first chunk is done: a busy machine stretches
        // the time a check or a tick takes, but not how the limit shares the bytes.
        QList<qint64> bytesAtDone;
        connect(&d, &ChunkDownloader::chunkFinished, this, [&] { bytesAtDone.append(rec.bytes); });
        QElapsedTimer clock;
        clock.start();
        d.start();
        QVERIFY(rec.finished.wait(10000));
        // 400 kB at 800 kB/s: about half a second, not the few milliseconds of loopback.
        QVERIFY2(clock.elapsed() >= 400, qPrintable(QString::number(clock.elapsed())));
        // Shared fairly: the first chunk is not done long before the last, so by then the
        // others have taken most of theirs too (one after the other, it would be a quarter).
        qint64 total = 0;
        for (const MirrorChunk &c : chunks)
            total += c.compressed.size();
        QVERIFY2(bytesAtDone.first() >= total / 2,
                 qPrintable(QStringLiteral("%1 of %2").arg(bytesAtDone.first()).arg(total)));
        qInfo("bytes taken when the first chunk was done: %lld of %lld", bytesAtDone.first(),
              total);
    }

    void heldBackTransfersDoNotTimeOut_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addColumn<qint64>("limit");
        QTest::addRow("2 connections") << 2 << qint64(320000);
        // The same share per connection as 100 kB/s over 8 connections with the 30 s time-out,
        // scaled so that it ends in seconds.
        QTest::addRow("8 connections") << 8 << qint64(1600000);
    }
    void heldBackTransfersDoNotTimeOut()
    {
        // Each transfer's reply buffer fills long before its share of the limit drains it; the
        // time-out must not count that as a stalled mirror.
        QFETCH(int, connections);
        QFETCH(qint64, limit);
        const QList<MirrorChunk> chunks = addChunks(connections, 400000, 16, false);
        ChunkDownloaderSettings s = fastSettings(connections);
        s.bytesPerSecondLimit = limit;
        s.transferTimeoutMs = 800;
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() }, chunksDir(), s);
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(15000));
        QCOMPARE(rec.failed.count(), 0);
        QCOMPARE(m_mirror->requestCount(), connections);
    }

    void limitChangesWhileRunning()
    {
        const QList<MirrorChunk> chunks = addChunks(2, 300000, 17, false);
        ChunkDownloaderSettings s = fastSettings(2);
        s.bytesPerSecondLimit = 1000; // about 50 bytes a tick: would take minutes
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() }, chunksDir(), s);
        Recorder rec(&d);
        d.start();
        QTRY_VERIFY_WITH_TIMEOUT(rec.bytes > 0, 5000);
        QCOMPARE(rec.finished.count(), 0);
        d.setBytesPerSecondLimit(0);
        QVERIFY(rec.finished.wait(5000));
        QCOMPARE(rec.bytes, chunks.at(0).compressed.size() + chunks.at(1).compressed.size());
    }

    void stopKeepsPartFilesAndSaysNothing()
    {
        const QList<MirrorChunk> chunks = addChunks(1, 400000, 18, false);
        const MirrorChunk &c = chunks.first();
        MirrorFault f;
        f.stallAfter = 50000;
        m_mirror->setFault(c.hash, f);
        ChunkDownloader d({ refOf(c) }, { m_mirror->baseUrl() }, chunksDir(), fastSettings());
        Recorder rec(&d);
        d.start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.bytes, qint64(50000), 5000);
        d.stop();
        QCOMPARE(QFileInfo(QDir(chunksDir()).filePath(c.hash + QStringLiteral(".part"))).size(),
                 50000);
        QCOMPARE(rec.finished.count(), 0);
        QCOMPARE(rec.failed.count(), 0);
    }

    void checksDoNotHoldConnections_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addRow("1") << 1;
        QTest::addRow("3") << 3;
    }
    void checksDoNotHoldConnections()
    {
        // No check can run while the pool is held: each connection still goes on to the next
        // chunk until the checks at once are taken, and then keeps one complete chunk waiting.
        QFETCH(int, connections);
        const int checks = ChunkDownloader::checksAtOnce(connections);
        const int count = connections + checks + 3;
        const QList<MirrorChunk> chunks = addChunks(count, 30000, 31, false);
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() }, chunksDir(),
                          fastSettings(connections));
        Recorder rec(&d);
        QSignalSpy requested(m_mirror.get(), &ContentMirror::chunkRequested);
        auto gate = std::make_unique<PoolGate>();
        d.start();
        QTRY_COMPARE_WITH_TIMEOUT(m_mirror->requestCount(), connections + checks, 10000);
        qint64 asked = 0;
        for (const MirrorChunk &c : chunks)
            asked += m_mirror->requestCount(c.hash) * c.compressed.size();
        QTRY_COMPARE_WITH_TIMEOUT(rec.bytes, asked, 10000);
        requested.clear();
        QVERIFY(!requested.wait(300));
        QCOMPARE(rec.chunks.count(), 0);
        gate->release();
        QVERIFY(rec.finished.wait(20000));
        QCOMPARE(rec.chunks.count(), count);
        QCOMPARE(m_mirror->requestCount(), count);
        QVERIFY(m_mirror->maxActiveTransfers() <= connections);
        for (const MirrorChunk &c : chunks)
            QCOMPARE(readFile(QDir(chunksDir()).filePath(c.hash)), c.compressed);
    }

    void failedCheckWaitsForAConnection()
    {
        // The bad chunk is checked while its connection fetches the next one; its retry must
        // wait for a connection instead of opening one more.
        const QList<MirrorChunk> chunks = addChunks(4, 30000, 32, false);
        const MirrorChunk &bad = chunks.last(); // started first
        MirrorFault slow;
        slow.bytesPerSecond = 150000;
        m_mirror->setDefaultFault(slow);
        MirrorFault wrong;
        wrong.wrongBytes = true;
        m_mirror->setFault(bad.hash, wrong);
        connect(m_mirror.get(), &ContentMirror::chunkRequested, this, [&](const QString &hash) {
            if (hash == bad.hash)
                m_mirror->setFault(bad.hash, MirrorFault());
        });
        ChunkDownloader d(refs(chunks), { m_mirror->baseUrl() }, chunksDir(), fastSettings(1));
        Recorder rec(&d);
        d.start();
        QVERIFY(rec.finished.wait(20000));
        QCOMPARE(rec.failed.count(), 0);
        QCOMPARE(m_mirror->requestCount(bad.hash), 2);
        QCOMPARE(m_mirror->requestCount(), 5);
        QCOMPARE(m_mirror->maxActiveTransfers(), 1);
        qint64 total = 0;
        for (const MirrorChunk &c : chunks) {
            QCOMPARE(readFile(QDir(chunksDir()).filePath(c.hash)), c.compressed);
            total += c.compressed.size();
        }
        // The wrong bytes were counted back when their check failed.
        QCOMPARE(rec.bytes, total);
        QCOMPARE(rec.order.last(), QStringLiteral("finished"));
    }

    void stopWhileChecksArePending()
    {
        const int connections = 2;
        const int checks = ChunkDownloader::checksAtOnce(connections);
        const QList<MirrorChunk> chunks = addChunks(8, 30000, 33, false);
        const MirrorChunk &bad = chunks.last(); // started first
        MirrorFault wrong;
        wrong.wrongBytes = true;
        m_mirror->setFault(bad.hash, wrong);
        // Started first is not completed first: the good chunks wait at the mirror until the
        // bad one is complete, so that it is sure to be among the checks.
        MirrorFault held;
        held.hold = true;
        m_mirror->setDefaultFault(held);
        auto d
            = std::make_unique<ChunkDownloader>(refs(chunks), QStringList { m_mirror->baseUrl() },
                                                chunksDir(), fastSettings(connections));
        Recorder rec(d.get());
        auto gate = std::make_unique<PoolGate>();
        d->start();
        // A further chunk is asked for only once a connection is free, here once the bad chunk
        // has gone to its check.
        QTRY_COMPARE_WITH_TIMEOUT(m_mirror->requestCount(), connections + 1, 10000);
        QCOMPARE(m_mirror->requestCount(bad.hash), 1);
        m_mirror->setDefaultFault(MirrorFault());
        m_mirror->releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(m_mirror->requestCount(), connections + checks, 10000);
        qint64 asked = 0;
        for (const MirrorChunk &c : chunks)
            asked += m_mirror->requestCount(c.hash) * c.compressed.size();
        QTRY_COMPARE_WITH_TIMEOUT(rec.bytes, asked, 10000);
        d->stop();
        // The checks run now, after the stop: they store or discard, and say nothing.
        gate->release();
        d.reset();
        QCoreApplication::processEvents();
        QCOMPARE(rec.chunks.count(), 0);
        QCOMPARE(rec.finished.count(), 0);
        QCOMPARE(rec.failed.count(), 0);
        QVERIFY(!QFile::exists(QDir(chunksDir()).filePath(bad.hash)));
        int stored = 0;
        for (const QFileInfo &info : QDir(chunksDir()).entryInfoList(QDir::Files)) {
            const QString name = info.fileName();
            const bool part = name.endsWith(QStringLiteral(".part"));
            const QString hash = part ? name.chopped(5) : name;
            const auto it = std::find_if(chunks.cbegin(), chunks.cend(),
                                         [&](const MirrorChunk &c) { return c.hash == hash; });
            QVERIFY2(it != chunks.cend(), qPrintable(name));
            if (part) {
                QVERIFY2(!QFile::exists(QDir(chunksDir()).filePath(hash)), qPrintable(name));
            } else {
                QCOMPARE(readFile(info.filePath()), it->compressed);
                ++stored;
            }
        }
        QCOMPARE(stored, checks - 1);

        // A later run takes up what the stop left: the good part files are checked without a
        // request, the bad one is thrown away and fetched again.
        m_mirror->clearFaults();
        m_mirror->resetCounters();
        ChunkDownloader again(refs(chunks), { m_mirror->baseUrl() }, chunksDir(),
                              fastSettings(connections));
        Recorder rec2(&again);
        again.start();
        QVERIFY(rec2.finished.wait(20000));
        for (const MirrorChunk &c : chunks)
            QCOMPARE(readFile(QDir(chunksDir()).filePath(c.hash)), c.compressed);
        QCOMPARE(m_mirror->requestCount(), int(chunks.size()) - (connections + checks - 1));
        QCOMPARE(m_mirror->requestCount(bad.hash), 1);
    }

    void runsOnItsOwnThread()
    {
        const QList<MirrorChunk> chunks = addChunks(6, 50000, 19, false);
        QThread thread;
        auto *d = new ChunkDownloader(refs(chunks), { m_mirror->baseUrl() }, chunksDir(),
                                      fastSettings(3));
        d->moveToThread(&thread);
        connect(&thread, &QThread::started, d, &ChunkDownloader::start);
        connect(&thread, &QThread::finished, d, &QObject::deleteLater);
        QSignalSpy finished(d, &ChunkDownloader::finished);
        QSignalSpy chunkDone(d, &ChunkDownloader::chunkFinished);
        // The server lives on this thread, so wait by spinning this thread's loop.
        thread.start();
        QVERIFY(finished.wait(10000));
        QCOMPARE(chunkDone.count(), 6);
        QMetaObject::invokeMethod(d, &ChunkDownloader::stop, Qt::BlockingQueuedConnection);
        thread.quit();
        QVERIFY(thread.wait());
    }
};

QTEST_GUILESS_MAIN(TestChunkDownloader)
#include "tst_chunkdownloader.moc"
