// Work handed to the pool: its result reaches the owner on the owner's thread, and is dropped
// when the owner is gone before it could be delivered.
#include "core/poolrun.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>

class TestPoolRun : public QObject
{
    Q_OBJECT

public:
    // When the owner goes, if at all.
    enum OwnerEnd {
        Stays,
        GoesWhileTheWorkRuns,
        GoesBeforeTheResultIsDelivered,
    };
    Q_ENUM(OwnerEnd)

private slots:
    void delivery_data();
    void delivery();
    void inputsAreCopies();
};

void TestPoolRun::delivery_data()
{
    QTest::addColumn<OwnerEnd>("end");
    QTest::addColumn<bool>("delivered");
    QTest::addRow("owner stays") << Stays << true;
    QTest::addRow("owner gone while the work runs") << GoesWhileTheWorkRuns << false;
    QTest::addRow("owner gone with the result on its way")
        << GoesBeforeTheResultIsDelivered << false;
}

void TestPoolRun::delivery()
{
    QFETCH(OwnerEnd, end);
    QFETCH(bool, delivered);

    auto gate = std::make_shared<QSemaphore>();
    auto worked = std::make_shared<std::atomic_bool>(false);
    auto *owner = new QObject;
    QPointer<QObject> guard(owner);
    int deliveries = 0;
    int result = 0;
    bool onOwnerThread = false;
    ql::runOnPool(
        owner,
        [gate, worked] {
            gate->acquire();
            worked->store(true);
            return 42;
        },
        [&](int value) {
            ++deliveries;
            result = value;
            onOwnerThread = guard && QThread::currentThread() == guard->thread();
        });

    // A second owner that stays: its delivery shows that the event loop ran after both works
    // ended.
    QObject witness;
    bool witnessed = false;
    ql::runOnPool(
        &witness, [] { return true; }, [&witnessed](bool) { witnessed = true; });

    if (end == GoesWhileTheWorkRuns)
        delete owner;
    gate->release();
    QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
    QVERIFY(worked->load());
    if (end == GoesBeforeTheResultIsDelivered)
        delete owner;
    QTRY_VERIFY(witnessed);
    QCoreApplication::sendPostedEvents();

    QCOMPARE(deliveries, delivered ? 1 : 0);
    if (delivered) {
        QCOMPARE(result, 42);
        QVERIFY(onOwnerThread);
    }
    delete guard.data();
}

void TestPoolRun::inputsAreCopies()
{
    // The work holds its own copy of a value that the caller changes at once.
    QObject owner;
    QString text = QStringLiteral("before");
    QString seen;
    auto gate = std::make_shared<QSemaphore>();
    ql::runOnPool(
        &owner,
        [gate, text] {
            gate->acquire();
            return text;
        },
        [&seen](const QString &value) { seen = value; });
    text = QStringLiteral("after");
    gate->release();
    QTRY_COMPARE(seen, QStringLiteral("before"));
}

QTEST_GUILESS_MAIN(TestPoolRun)
#include "tst_poolrun.moc"
