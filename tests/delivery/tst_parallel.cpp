/*
 * Tests runClaimed, which hands numbered items to a set of workers, and a file check that must get
 * by without the thread pool. A callback returns false to stop the run; the items up to the
 * stopping one must still have run once each, while later ones may or may not. The last test
 * blocks the global pool's only thread and runs the check meanwhile.
 */
#include "delivery/installfiles.h"
#include "delivery/parallel.h"
#include "devservice/contentbuilder.h"

#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <mutex>
#include <set>

using namespace ql;

class TestParallel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void everyItemOnce_data();
    void everyItemOnce();
    void stopSkipsLaterItems();
    void stopRunsEveryEarlierItem_data();
    void stopRunsEveryEarlierItem();
    void finishesWithoutPoolThreads();
};

void TestParallel::everyItemOnce_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("threads");
    QTest::addRow("none") << 0 << 4;
    QTest::addRow("one on one thread") << 1 << 1;
    QTest::addRow("fewer items than threads") << 3 << 8;
    QTest::addRow("many") << 5000 << 8;
}

void TestParallel::everyItemOnce()
{
    QFETCH(int, count);
    QFETCH(int, threads);
    // Atomic because workers count at the same time. The vector gets its size here once, since
    // atomics cannot be moved.
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
    std::mutex mutex;
    std::set<int> workers;
    detail::runClaimed(count, threads, [&](int item, int worker) {
        ++hits[std::size_t(item)];
        std::lock_guard lock(mutex);
        workers.insert(worker);
        return true;
    });
    for (const std::atomic<int> &h : hits)
        QCOMPARE(h.load(), 1);
    for (int w : workers)
        QVERIFY(w >= 0 && w < threads);
}

void TestParallel::stopSkipsLaterItems()
{
    std::atomic<int> ran { 0 };
    std::atomic<int> highest { -1 };
    // With one thread the order is fixed: item 9 returns false, so items 0 to 9 run, which makes
    // ten.
    detail::runClaimed(1000, 1, [&](int item, int) {
        ++ran;
        highest = std::max(highest.load(), item);
        return item < 9;
    });
    QCOMPARE(ran.load(), 10);
    QCOMPARE(highest.load(), 9);
}

void TestParallel::stopRunsEveryEarlierItem_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("stopper");
    QTest::addRow("two threads") << 2 << 300;
    QTest::addRow("eight threads") << 8 << 700;
    QTest::addRow("first item stops") << 8 << 0;
    QTest::addRow("last item stops") << 8 << 1999;
}

void TestParallel::stopRunsEveryEarlierItem()
{
    // What a run stopped at one item did must not depend on timing: every item before it ran,
    // as in a run one item after the other, whichever thread got there late.
    QFETCH(int, threads);
    QFETCH(int, stopper);
    constexpr int Count = 2000;
    // Many rounds, and a yield at each seventh item, vary how the threads interleave.
    for (int round = 0; round < 100; ++round) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(Count));
        detail::runClaimed(Count, threads, [&](int item, int) {
            ++hits[std::size_t(item)];
            if (item % 7 == 0)
                QThread::yieldCurrentThread();
            return item != stopper;
        });
        for (int i = 0; i <= stopper; ++i)
            QCOMPARE(hits[std::size_t(i)].load(), 1);
        // Another thread may have claimed a later item before the stop, so both 0 and 1 are right
        // here, but not 2.
        for (int i = stopper + 1; i < Count; ++i)
            QVERIFY(hits[std::size_t(i)].load() <= 1);
    }
}

void TestParallel::finishesWithoutPoolThreads()
{
    // Every pool thread is busy (as when other jobs hold them): the caller does all the work.
    QThreadPool *pool = QThreadPool::globalInstance();
    const int oldMax = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    QSemaphore gate;
    QSemaphore started;
    pool->start([&] {
        started.release();
        gate.acquire();
    });
    // Waits until the blocking task holds the only pool thread; before that the check could still
    // get it.
    started.acquire();

    dev::ContentBuilder builder;
    for (int i = 0; i < 20; ++i)
        builder.addGeneratedFile(QStringLiteral("f%1").arg(i), 1000 + i, 0.5, quint64(i));
    QVERIFY(builder.build());
    Manifest manifest;
    QVERIFY(parseManifest(builder.manifestJson(), manifest));
    QTemporaryDir dir;
    QVERIFY(builder.writeTree(dir.path()));
    // An empty list means that no file was found bad. A check that waited for a pool thread would
    // hang here, as the gate opens only afterwards.
    QCOMPARE(verifyInstalledFiles(manifest, dir.path(), nullptr, {}), QStringList());

    gate.release();
    QVERIFY(pool->waitForDone(30000));
    pool->setMaxThreadCount(oldMax);
}

QTEST_GUILESS_MAIN(TestParallel)
#include "tst_parallel.moc"
