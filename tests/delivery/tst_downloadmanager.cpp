/*
 * Drives a download manager against a rig that supplies a mirror, manifest replies, settings and a
 * library folder, and checks queue order, saving and loading, scheduling, blocking and what is
 * left on disk. A test prepares replies or builds on the rig, makes a manager and enqueues
 * entries; once start has been called, the first entry that may run becomes active and later gets
 * a job. Stalled chunks and held manifest replies keep an entry at a chosen stage, so that pause,
 * remove or move reaches it there. The outcome is read back from the entries, the signals, the
 * queue file and the install records.
 */
#include "tests/support/files.h"
#include "tests/support/queuerig.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStandardPaths>

using ql::DownloadManager;
using ql::InstallJob;
using ql::QueueEntry;
using ql::dev::ContentBuilder;
using ql::dev::HttpReply;
using ql::dev::MirrorFault;
using Family = ql::dev::ManifestRoutes::Family;
using Rig = ql::test::QueueRig;

namespace {

QStringList states(const DownloadManager &m)
{
    QStringList out;
    for (const QueueEntry &e : m.entries())
        out << QStringLiteral("%1%2:%3")
                   .arg(e.appId)
                   .arg(e.slot.isEmpty() ? QString() : u'@' + e.slot)
                   .arg(e.state);
    return out;
}

} // namespace

// Qt Test calls init and cleanup around each data row as well as each plain test, so rows share no
// queue file, library or server state.
class TestDownloadManager : public QObject
{
    Q_OBJECT

private:
    // Owns the manager too: pointers returned by makeManager dangle once manager or the rig itself
    // is reset.
    std::unique_ptr<Rig> m_rig;

    // A game build whose chunks the mirror holds back until told otherwise.
    void publishStalled(qint64 appId, quint64 seed)
    {
        ContentBuilder b = Rig::smallBuild(appId, 1, seed);
        m_rig->publish(Family::Game, QString::number(appId), b);
        MirrorFault stall;
        // Zero holds a chunk back before its first byte, so the job stays in Downloading for as
        // long as the test needs it there.
        stall.stallAfter = 0;
        for (const ql::dev::BuiltChunk &c : b.distinctChunks())
            m_rig->mirror->setFault(c.hash, stall);
    }

    // The active id alone is not enough: it is set as soon as an entry starts, while the job
    // appears later and may still be null. Tests wait on this before acting on a running download.
    static bool downloading(const DownloadManager *m, qint64 appId)
    {
        return m->activeAppId() == appId && m->activeJob()
            && m->activeJob()->state() == InstallJob::Downloading;
    }

private slots:
    void initTestCase()
    {
        // Sends standard paths to test locations, so a run does not touch the user's own files.
        QStandardPaths::setTestModeEnabled(true);
        // A signal spy stores arguments as QVariant, which needs the type to be registered.
        qRegisterMetaType<ql::DownloadManager::Kind>();
    }

    void init()
    {
        m_rig = std::make_unique<Rig>();
        // When a check fails in init, Qt Test skips the test function, so no test runs without a
        // sign-in.
        QVERIFY(m_rig->signInNow());
    }

    void cleanup() { m_rig.reset(); }

    void queueSaveFailureIsLogged()
    {
        // A file where the queue's folder belongs: the entry stays queued, and the log says why
        // it is not on disk.
        QVERIFY(ql::test::writeFile(m_rig->dir.filePath(QStringLiteral("state")), "x"));
        DownloadManager *m = m_rig->makeManager();
        // The expected message must be registered before the enqueue that triggers the save. Qt
        // Test also fails the test if the message never arrives, so this line is itself the check
        // that the failure is logged.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^queue not saved: cannot create "
                                                               "folder .*/state$")));
        m->enqueue(42, QStringLiteral("Game"), m_rig->library, DownloadManager::Install);
        QCOMPARE(states(*m), QStringList { QStringLiteral("42:0") });
        // The failed save must not have replaced the blocking file with a folder.
        QVERIFY(QFileInfo(m_rig->dir.filePath(QStringLiteral("state"))).isFile());
    }

    void loadsQueueFile_data()
    {
        // Each row gives the raw file, the entries expected from it in the form made by states,
        // and their kinds in the same order.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QList<int>>("kinds");
        // Kinds run from 0 to 2: 7 comes down to 2, -1 goes up to 0, and a missing kind reads as
        // 0.
        QTest::addRow("kinds clamped") << QByteArray(
            R"([{"appId":1,"slot":"","library":"L","kind":7},{"appId":2,"slot":"","library":"L","kind":-1},{"appId":3,"library":"L"}])")
                                       << QStringList { "1:0", "2:0", "3:0" }
                                       << QList<int> { 2, 0, 0 };
        // Clamping has to come before narrowing to int: 4294967297 is 2^32 + 1 and would wrap to
        // 1, yet 2 is expected. The fraction 1.5 and the string "2" are not taken as whole numbers
        // and give 0.
        QTest::addRow("kinds beyond an int clamped") << QByteArray(
            R"([{"appId":1,"slot":"","library":"L","kind":4294967297},{"appId":2,"slot":"","library":"L","kind":1e300},{"appId":3,"library":"L","kind":-4294967296},{"appId":4,"library":"L","kind":1.5},{"appId":5,"library":"L","kind":"2"}])")
                                                     << QStringList { "1:0", "2:0", "3:0", "4:0",
                                                                      "5:0" }
                                                     << QList<int> { 2, 2, 0, 0, 0 };
        // A bad slot costs only its own entry; the valid one after it still loads.
        QTest::addRow("bad slots skipped") << QByteArray(
            R"([{"appId":1,"slot":".x","library":"L"},{"appId":2,"slot":"a b","library":"L"},{"appId":3,"slot":"2024.3","library":"L","kind":1}])")
                                           << QStringList { "3@2024.3:0" } << QList<int> { 1 };
        // App id 0 and an empty library each drop the entry. The surviving one shows that the
        // paused flag in the file becomes state 2.
        QTest::addRow("no app or library dropped") << QByteArray(
            R"([{"appId":0,"slot":"","library":"L"},{"appId":5,"slot":"","library":""},{"appId":6,"slot":"","library":"L","paused":true}])")
                                                   << QStringList { "6:2" } << QList<int> { 0 };
        // Loading does not merge entries with the same app and slot, whereas enqueue leaves a
        // single entry for them.
        QTest::addRow("duplicates stay") << QByteArray(
            R"([{"appId":4,"slot":"","library":"L"},{"appId":4,"slot":"","library":"M","paused":true}])")
                                         << QStringList { "4:0", "4:2" } << QList<int> { 0, 0 };
        QTest::addRow("not an array")
            << QByteArray(R"({"appId":1})") << QStringList() << QList<int>();
        QTest::addRow("not JSON") << QByteArray("[{") << QStringList() << QList<int>();
    }
    void loadsQueueFile()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, expected);
        QFETCH(QList<int>, kinds);
        QVERIFY(ql::test::writeFile(m_rig->queuePath, json));
        DownloadManager *m = m_rig->makeManager();
        // The manager has not been started, so these states come from the file alone.
        QCOMPARE(states(*m), expected);
        QList<int> got;
        for (const QueueEntry &e : m->entries()) {
            got << e.kind;
            QVERIFY(e.error.isEmpty());
        }
        QCOMPARE(got, kinds);
        // Loading writes nothing.
        QCOMPARE(ql::test::readFile(m_rig->queuePath), json);
    }

    void queueSurvivesARestart()
    {
        // The 500 reply makes entry 1 fail, which lets entry 2 run while entry 3 is paused. The
        // saved queue then covers a failed, an active and a paused entry at once.
        m_rig->routes->setReply(Family::Game, QStringLiteral("1"), HttpReply::withStatus(500));
        publishStalled(2, 10);
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(1, QStringLiteral("Failing"), m_rig->library, DownloadManager::Install);
        m->enqueue(2, QStringLiteral("Running"), m_rig->library, DownloadManager::Update);
        m->enqueue(3, QStringLiteral("Held"), m_rig->library, DownloadManager::Verify,
                   QStringLiteral("2024.3"));
        m->pause(3, QStringLiteral("2024.3"));
        // Entry 2 starts only after entry 1 has failed, so this one wait settles all three states.
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 2), 5000);
        QCOMPARE(states(*m), (QStringList { "1:3", "2:1", "3@2024.3:2" }));
        const QJsonArray saved
            = QJsonDocument::fromJson(ql::test::readFile(m_rig->queuePath)).array();
        QCOMPARE(saved.size(), 3);
        const QJsonObject first = saved.at(0).toObject();
        // QJsonObject returns its keys sorted, so the list can be compared as it stands. State and
        // error are not among them; only the paused flag outlives the process.
        QCOMPARE(first.keys(),
                 (QStringList { "appId", "kind", "library", "paused", "slot", "title" }));
        QCOMPARE(first.value(QLatin1String("slot")).toString(), QString());
        QCOMPARE(first.value(QLatin1String("paused")).toBool(), false);
        QCOMPARE(saved.at(2).toObject().value(QLatin1String("paused")).toBool(), true);

        // Ends the first manager before another reads the same file, as a restart would.
        m_rig->manager.reset();
        DownloadManager *again = m_rig->makeManager();
        // Failed (3) and active (1) both come back as queued (0), since the file does not record
        // them; paused (2) is kept.
        QCOMPARE(states(*again), (QStringList { "1:0", "2:0", "3@2024.3:2" }));
        QCOMPARE(again->entries().at(1).kind, int(DownloadManager::Update));
        QCOMPARE(again->entries().at(0).title, QStringLiteral("Failing"));
        QCOMPARE(again->entries().at(0).library, m_rig->library);
        QVERIFY(again->entries().at(0).error.isEmpty());
        // Loading alone starts nothing; that takes a call to start.
        QCOMPARE(again->activeAppId(), 0);
    }

    void largeAppIdSurvivesARestart()
    {
        // Above 2^53, where a double no longer holds every integer.
        const qint64 appId = (qint64(1) << 53) + 1;
        DownloadManager *m = m_rig->makeManager();
        m->enqueue(appId, QStringLiteral("Big"), m_rig->library, DownloadManager::Install);
        // Checked as text in the file: a value that had passed through a double would be written
        // as 9007199254740992.
        QVERIFY(ql::test::readFile(m_rig->queuePath).contains("9007199254740993"));
        m_rig->manager.reset();
        DownloadManager *again = m_rig->makeManager();
        QCOMPARE(again->entries().size(), 1);
        QCOMPARE(again->entries().first().appId, appId);
    }

    void queueChangedReceiverMayGrowTheQueue()
    {
        // The controller and the engine hub act on queueChanged; entries they add while an entry
        // is being started must not disturb its start.
        publishStalled(1, 16);
        DownloadManager *m = m_rig->makeManager();
        bool added = false;
        connect(m, &DownloadManager::queueChanged, this, [&] {
            // Each enqueue below emits queueChanged again, so the flag stops the recursion.
            // Waiting for a non-zero active id places the additions inside the start of entry 1.
            if (added || m->activeAppId() == 0)
                return;
            added = true;
            // Two hundred additions make it likely that the entry storage is reallocated, which
            // would break a reference or iterator held across the signal.
            for (int i = 0; i < 200; ++i)
                m->enqueue(1000 + i, QStringLiteral("More"), m_rig->library,
                           DownloadManager::Install);
        });
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        m->start();
        QVERIFY(added);
        QCOMPARE(m->activeAppId(), 1);
        QCOMPARE(m->entries().size(), 201);
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 1), 5000);
        // One manifest request shows that entry 1 was started once, in spite of the nested calls.
        QCOMPARE(m_rig->routes->requestCount(Family::Game, QStringLiteral("1")), 1);
    }

    void enqueueRules()
    {
        DownloadManager *m = m_rig->makeManager();
        QSignalSpy changed(m, &DownloadManager::queueChanged);
        // A malformed slot is refused before anything happens: no signal, no file, no entry.
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install,
                   QStringLiteral(".bad"));
        QCOMPARE(changed.count(), 0);
        QVERIFY(!QFile::exists(m_rig->queuePath));
        QVERIFY(m->entries().isEmpty());

        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        QCOMPARE(changed.count(), 1);
        QVERIFY(QFile::exists(m_rig->queuePath));
        QFile::remove(m_rig->queuePath);
        m->pause(1);
        changed.clear();
        // With the file gone and the spy cleared, what is seen next can only come from the second
        // enqueue.
        QFile::remove(m_rig->queuePath);
        m->enqueue(1, QStringLiteral("Other"), QStringLiteral("/elsewhere"),
                   DownloadManager::Update);
        // Unchanged, but saved and announced.
        QCOMPARE(changed.count(), 1);
        QVERIFY(QFile::exists(m_rig->queuePath));
        QCOMPARE(m->entries().size(), 1);
        // A paused entry is neither resumed nor altered by a second enqueue: the first kind and
        // title stay, and the call counts as the same entry because app and slot match.
        QCOMPARE(m->entries().first().state, int(QueueEntry::Paused));
        QCOMPARE(m->entries().first().kind, int(DownloadManager::Install));
        QCOMPARE(m->entries().first().title, QStringLiteral("A"));
        QVERIFY(m->contains(1));
        // The slot is part of an entry's identity, so the same app with another slot is not in the
        // queue.
        QVERIFY(!m->contains(1, QStringLiteral("sample")));
    }

    void failedEntryIsReArmed()
    {
        m_rig->routes->setReply(Family::Game, QStringLiteral("1"), HttpReply::withStatus(404));
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        // The wait also ends on a failure, and the failed entry stays in the queue.
        QVERIFY(m_rig->waitDone());
        QCOMPARE(m->entries().first().state, int(QueueEntry::Failed));
        QVERIFY(m->contains(1));
        // The working reply has to replace the 404 first, because the manager is already started
        // and asks for the manifest soon after the enqueue.
        publishStalled(1, 3);
        m->enqueue(1, QStringLiteral("A2"), m_rig->library, DownloadManager::Update);
        // Unlike a paused entry, a failed one takes the new kind and loses its error, but keeps
        // its first title.
        QCOMPARE(m->entries().first().kind, int(DownloadManager::Update));
        QCOMPARE(m->entries().first().title, QStringLiteral("A"));
        QVERIFY(m->entries().first().error.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 1), 5000);
        m->remove(1);
        QVERIFY(!m->contains(1));
    }

    void nothingRunsBeforeStart()
    {
        publishStalled(1, 4);
        DownloadManager *m = m_rig->makeManager();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        QCOMPARE(m->activeAppId(), 0);
        QCOMPARE(m_rig->routes->requestCount(Family::Game, QStringLiteral("1")), 0);
        m->start();
        // start picks the entry before it returns, but the request reaches the server only through
        // the event loop, hence the wait further down.
        QCOMPARE(m->activeAppId(), 1);
        QCOMPARE(m->entries().first().state, int(QueueEntry::Active));
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->routes->requestCount(Family::Game, QStringLiteral("1")), 1,
                                  5000);
    }

    void timeWindow()
    {
        publishStalled(1, 5);
        m_rig->settings.scheduleEnabled = true;
        m_rig->settings.scheduleStartHour = 1;
        m_rig->settings.scheduleEndHour = 7;
        DownloadManager *m = m_rig->makeManager();
        // The clock reads this variable by reference, so assigning to it moves the time. The
        // manager acts on the change when onTick is called.
        QTime now(12, 0);
        m->setClock([&now] { return now; });
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        m->start();
        QCOMPARE(m->activeAppId(), 0);
        // The start hour belongs to the window and the end hour does not: 1:00 starts the entry,
        // 7:00 stops it.
        now = QTime(1, 0);
        m->onTick();
        QCOMPARE(m->activeAppId(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 1), 5000);
        QSignalSpy changed(m, &DownloadManager::queueChanged);
        now = QTime(7, 0);
        m->onTick();
        QCOMPARE(m->activeAppId(), 0);
        QVERIFY(!m->activeJob());
        // The window's end puts the entry back to queued, not paused, so it can start by itself
        // when the next window opens. The change is announced once.
        QCOMPARE(m->entries().first().state, int(QueueEntry::Queued));
        QCOMPARE(changed.count(), 1);
        // The fetched parts stay for the next window.
        QVERIFY(QDir(m_rig->folder().chunksDir(1)).exists());
    }

    void blockedAppsAndSlots_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addRow("running game") << QString();
        QTest::addRow("running engine version") << QStringLiteral("2024.3");
    }
    void blockedAppsAndSlots()
    {
        QFETCH(QString, slot);
        publishStalled(2, 6);
        DownloadManager *m = m_rig->makeManager();
        // The empty slot stands for a game, blocked by app id; otherwise the block goes by the key
        // made of app id and slot.
        if (slot.isEmpty())
            m->setBlockedApps({ 1 });
        else
            m->setBlockedSlots({ ql::slotKey(1, slot) });
        m->enqueue(1, QStringLiteral("Blocked"), m_rig->library, DownloadManager::Install, slot);
        m->enqueue(2, QStringLiteral("Free"), m_rig->library, DownloadManager::Install);
        m->start();
        // A blocked entry is passed over without holding up those behind it.
        QCOMPARE(m->activeAppId(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 2), 5000);
        // Blocking the running one does not stop it.
        m->setBlockedApps({ 1, 2 });
        QVERIFY(downloading(m, 2));
        // An app id blocked as a game does not block its engine line, and the reverse.
        if (!slot.isEmpty()) {
            m->setBlockedSlots({});
            m->setBlockedApps({ 1 });
            // Removing the running entry makes the manager choose again at once. Entry 1 has a
            // slot, so the app block on 1 does not apply and it starts.
            m->remove(2);
            QCOMPARE(m->activeAppId(), 1);
        }
    }

    void pauseAndResume()
    {
        publishStalled(1, 7);
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 1), 5000);
        // Makes sure that the pause interrupts a download that has already asked the mirror for
        // data.
        QTRY_VERIFY_WITH_TIMEOUT(m_rig->mirror->requestCount() > 0, 5000);
        m->pause(1);
        QCOMPARE(m->entries().first().state, int(QueueEntry::Paused));
        QCOMPARE(m->activeAppId(), 0);
        QVERIFY(!m->activeJob());
        // The faults go before the resume; otherwise the new job would stall on the same chunks.
        m_rig->mirror->clearFaults();
        m->resume(1);
        QVERIFY(m_rig->waitDone());
        QCOMPARE(m_rig->lastFailure(), QString());
        // An entry that finishes leaves the queue, unlike one that fails.
        QVERIFY(m->entries().isEmpty());
    }

    void pauseWhileWaitingForTheManifest()
    {
        ContentBuilder b = Rig::smallBuild(1, 1);
        // The signed response is made here directly, without publish, so the build is run by hand.
        QVERIFY(b.build());
        HttpReply held = HttpReply::json(b.signedResponse(
            m_rig->key, QStringLiteral("ql1"), QStringLiteral("1"), { m_rig->mirror->baseUrl() }));
        // The server keeps a tagged reply until release is called with the same tag.
        held.holdTag = QStringLiteral("manifest");
        m_rig->routes->setReply(Family::Game, QStringLiteral("1"), held);
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        // The request must have reached the server before the pause, or there would be no late
        // reply to ignore.
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->server.heldCount(QStringLiteral("manifest")), 1, 5000);
        m->pause(1);
        QCOMPARE(m->entries().first().state, int(QueueEntry::Paused));
        QSignalSpy replies(&m_rig->network, &QNetworkAccessManager::finished);
        QCOMPARE(m_rig->server.release(QStringLiteral("manifest")), 1);
        QVERIFY(replies.wait(5000));
        // Gives handlers still waiting in the event queue a chance to run, so that a wrong
        // reaction to the reply would show up below.
        QCoreApplication::processEvents();
        // The late reply is ignored: no job, no record.
        QVERIFY(!m->activeJob());
        QCOMPARE(m->entries().first().state, int(QueueEntry::Paused));
        QVERIFY(!m_rig->record(1));
    }

    void removeWhileWaitingForTheManifest()
    {
        // A 404 makes a mistake visible: if the late reply were still applied to the removed
        // entry, the failure count checked at the end would not be zero.
        HttpReply held = HttpReply::withStatus(404);
        held.holdTag = QStringLiteral("manifest");
        m_rig->routes->setReply(Family::Game, QStringLiteral("1"), held);
        publishStalled(2, 8);
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        m->enqueue(2, QStringLiteral("B"), m_rig->library, DownloadManager::Install);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->server.heldCount(QStringLiteral("manifest")), 1, 5000);
        m->remove(1);
        QVERIFY(!m->contains(1));
        // Removing the waiting entry frees its place at once, without waiting for its reply.
        QCOMPARE(m->activeAppId(), 2);
        m_rig->server.release(QStringLiteral("manifest"));
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 2), 5000);
        QCOMPARE(m_rig->failed->count(), 0);
    }

    void pauseWhileAssemblingDoesNothing()
    {
        ContentBuilder b = Rig::smallBuild(1, 1);
        m_rig->publish(Family::Game, QStringLiteral("1"), b);
        DownloadManager *m = m_rig->makeManager();
        bool stillActive = false;
        // The pause is made from inside the progress signal, the moment at which the job can be
        // caught assembling. The flag records that the entry stayed active and also prevents
        // further attempts.
        connect(m, &DownloadManager::progress, this, [&] {
            if (m->activeJob() && m->activeJob()->state() == InstallJob::Assembling
                && !stillActive) {
                m->pause(1);
                stillActive
                    = m->activeAppId() == 1 && m->entries().first().state == QueueEntry::Active;
            }
        });
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        QVERIFY(m_rig->waitDone());
        QVERIFY(stillActive);
        QCOMPARE(m_rig->finished->count(), 1);
    }

    void removeActiveDownloadForgetsAFirstInstall()
    {
        publishStalled(1, 9);
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 1), 5000);
        // The record is written while the first install is still downloading, so removing the
        // entry has to delete it along with the folders.
        QVERIFY(m_rig->record(1));
        // The Downloading state may be reached before the folder exists. Without this wait, the
        // later check that it is gone could pass for the wrong reason.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(m_rig->folder().chunksDir(1)).exists(), 5000);
        m->remove(1);
        QVERIFY(m->entries().isEmpty());
        QVERIFY(!m->activeJob());
        QVERIFY(!QDir(m_rig->folder().chunksDir(1)).exists());
        QVERIFY(!QDir(m_rig->folder().stagingDir(1)).exists());
        QVERIFY(!QDir(m_rig->folder().appStateDir(1)).exists());
        // Removal by the user is not reported as a failure.
        QCOMPARE(m_rig->failed->count(), 0);
    }

    void removeWhileCommittingDoesNothing()
    {
        ContentBuilder b = Rig::smallBuild(1, 1);
        m_rig->publish(Family::Game, QStringLiteral("1"), b);
        DownloadManager *m = m_rig->makeManager();
        bool kept = false;
        InstallJob *watched = nullptr;
        connect(m, &DownloadManager::progress, this, [&] {
            // The job does not exist until the manifest is in, so it is picked up at its first
            // progress signal. Comparing with the last one seen keeps the state handler from being
            // connected twice.
            if (!m->activeJob() || watched == m->activeJob())
                return;
            watched = m->activeJob();
            connect(watched, &InstallJob::stateChanged, this, [&](InstallJob::State s) {
                if (s == InstallJob::Committing) {
                    // Called while the job announces the new state, so the removal arrives right
                    // at the start of the commit and must leave the entry in place.
                    m->remove(1);
                    kept = m->contains(1);
                }
            });
        });
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        QVERIFY(m_rig->waitDone());
        QVERIFY(kept);
        QCOMPARE(m_rig->finished->count(), 1);
        QVERIFY(m_rig->record(1)->installed);
    }

    void startDiscardsWhatInstalledSlotsLeft_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("pausedEntry");
        QTest::addColumn<bool>("discarded");
        // Only an installed record without a queue entry loses its folders. A paused update will
        // go on from them, and so may an install that is not finished.
        QTest::addRow("installed, no entry") << true << false << true;
        QTest::addRow("installed, a paused update") << true << true << false;
        QTest::addRow("installing, no entry") << false << false << false;
    }
    // A stop after a build was recorded and before its folders went leaves them beside an
    // installed record; the next start discards them unless an entry will carry on from them.
    void startDiscardsWhatInstalledSlotsLeft()
    {
        QFETCH(bool, installed);
        QFETCH(bool, pausedEntry);
        QFETCH(bool, discarded);
        ql::InstallRecord record;
        record.appId = 7;
        record.title = QStringLiteral("G");
        record.installDir = QDir(m_rig->library).filePath(QStringLiteral("G"));
        record.buildId = 1;
        record.installed = installed;
        QVERIFY(m_rig->folder().saveInstallRecord(record));
        const QString staging = m_rig->folder().stagingDir(7);
        const QString chunks = m_rig->folder().chunksDir(7);
        QVERIFY(ql::test::writeFile(QDir(staging).filePath(QStringLiteral("a.staged")), "s"));
        QVERIFY(ql::test::writeFile(QDir(chunks).filePath(QStringLiteral("abc")), "c"));
        if (pausedEntry) {
            QJsonObject entry { { "appId", 7 },   { "slot", "" },
                                { "title", "G" }, { "library", m_rig->library },
                                { "kind", 1 },    { "paused", true } };
            QVERIFY(ql::test::writeFile(m_rig->queuePath,
                                        QJsonDocument(QJsonArray { entry }).toJson()));
        }
        m_rig->settings.libraries = QStringList { m_rig->library };
        DownloadManager *m = m_rig->makeManager();
        // Making the manager discards nothing; start does.
        QCOMPARE(QDir(staging).exists(), true);
        m->start();
        // A discarded folder leaves its name at once and is deleted on the pool.
        QCOMPARE(QDir(staging).exists(), !discarded);
        QCOMPARE(QDir(chunks).exists(), !discarded);
        // The parent folder is watched instead of the two names, since a folder renamed aside
        // would still be listed there until the pool has deleted it.
        const QString area = QFileInfo(chunks).path();
        if (discarded)
            QTRY_COMPARE(QDir(area).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                         QStringList());
        else
            QVERIFY(QFile::exists(QDir(chunks).filePath(QStringLiteral("abc"))));
    }

    void removeKeepsAnInstalledRecord()
    {
        ContentBuilder one = Rig::smallBuild(1, 1);
        m_rig->publish(Family::Game, QStringLiteral("1"), one);
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        QVERIFY(m_rig->waitDone());
        // Build 2 replaces build 1 on the server, so the update has new chunks to fetch and stalls
        // on them.
        ContentBuilder two = Rig::smallBuild(1, 2, 30);
        m_rig->publish(Family::Game, QStringLiteral("1"), two);
        MirrorFault stall;
        stall.stallAfter = 0;
        m_rig->mirror->setDefaultFault(stall);
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Update);
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 1), 5000);
        m->remove(1);
        const std::optional<ql::InstallRecord> r = m_rig->record(1);
        // Removing an update drops its fetched parts but leaves the record of the installed build,
        // still at build 1.
        QVERIFY(r && r->installed);
        QCOMPARE(r->buildId, 1);
        QVERIFY(!QDir(m_rig->folder().chunksDir(1)).exists());
    }

    void moveAndPreempt()
    {
        publishStalled(1, 11);
        publishStalled(2, 12);
        publishStalled(3, 13);
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        m->enqueue(2, QStringLiteral("B"), m_rig->library, DownloadManager::Install);
        m->enqueue(3, QStringLiteral("C"), m_rig->library, DownloadManager::Install);
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 1), 5000);

        // The active entry already at the front: nothing.
        QSignalSpy changed(m, &DownloadManager::queueChanged);
        // Moves are relative and stop at the ends of the queue. Here nothing changes, so no signal
        // is sent.
        m->move(1, -1);
        QCOMPARE(changed.count(), 0);
        // The front entry one place down while it runs: only a new order.
        m->move(1, 1);
        QCOMPARE(states(*m), (QStringList { "2:0", "1:1", "3:0" }));
        QCOMPARE(m->activeAppId(), 1);
        // The last entry to the front: it takes over; the former one waits again.
        m->move(3, -5);
        // The order was 2, 1, 3; five places up from the last stops at the front and gives 3, 2,
        // 1. Entry 1 goes from active back to queued.
        QCOMPARE(m->entries().first().appId, 3);
        QCOMPARE(m->activeAppId(), 3);
        QCOMPARE(states(*m), (QStringList { "3:1", "2:0", "1:0" }));
        const QJsonArray saved
            = QJsonDocument::fromJson(ql::test::readFile(m_rig->queuePath)).array();
        QCOMPARE(saved.at(0).toObject().value(QLatin1String("appId")).toInteger(), 3);
    }

    void preemptedEntryResumesFromItsParts()
    {
        ContentBuilder a = Rig::smallBuild(1, 1, 40);
        m_rig->publish(Family::Game, QStringLiteral("1"), a);
        MirrorFault part;
        // Each chunk stops after 20000 bytes, which leaves a partial file to resume from.
        part.stallAfter = 20000;
        m_rig->mirror->setDefaultFault(part);
        // Entry 2 becomes active but its manifest reply is held, so it takes the place of entry 1
        // without finishing or failing.
        HttpReply held = HttpReply::withStatus(404);
        held.holdTag = QStringLiteral("b");
        m_rig->routes->setReply(Family::Game, QStringLiteral("2"), held);
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        m->enqueue(2, QStringLiteral("B"), m_rig->library, DownloadManager::Install);
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 1) && m->activeJob()->downloaded() >= 20000, 5000);
        const QString hash = a.distinctChunks().last().hash; // started first
        // The job's byte count may run ahead of the file, so the size on disk is awaited as well;
        // the range checked below depends on it.
        QTRY_COMPARE_WITH_TIMEOUT(
            QFileInfo(QDir(m_rig->folder().chunksDir(1)).filePath(hash + QStringLiteral(".part")))
                .size(),
            qint64(20000), 5000);
        m->move(2, -1);
        QCOMPARE(m->activeAppId(), 2);
        QCOMPARE(states(*m), (QStringList { "2:1", "1:0" }));
        m_rig->mirror->clearFaults();
        m->remove(2);
        QCOMPARE(m->activeAppId(), 1);
        QVERIFY(m_rig->waitDone());
        QCOMPARE(m_rig->lastFailure(), QString());
        // The last request for this chunk begins at byte 20000, which shows that the part on disk
        // was kept and continued, not fetched again.
        QCOMPARE(m_rig->mirror->rangeHeaders(hash).last(), QByteArray("bytes=20000-"));
        m_rig->server.releaseAll();
    }

    void moveOfAnEntryThatCannotStartKeepsTheRunningOne_data()
    {
        QTest::addColumn<QString>("why");
        QTest::addRow("paused") << QStringLiteral("paused");
        QTest::addRow("blocked app") << QStringLiteral("blocked");
        QTest::addRow("failed") << QStringLiteral("failed");
    }
    void moveOfAnEntryThatCannotStartKeepsTheRunningOne()
    {
        QFETCH(QString, why);
        publishStalled(1, 14);
        if (why == QLatin1String("failed"))
            m_rig->routes->setReply(Family::Game, QStringLiteral("2"), HttpReply::withStatus(410));
        DownloadManager *m = m_rig->makeManager();
        m->start();
        // Entry 2 has to fail before entry 1 is added, so in this row it already stands at the
        // front and the move leaves the order alone. In the other rows it moves up from second
        // place.
        if (why == QLatin1String("failed")) {
            m->enqueue(2, QStringLiteral("B"), m_rig->library, DownloadManager::Install);
            QVERIFY(m_rig->waitDone());
        }
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        if (why != QLatin1String("failed"))
            m->enqueue(2, QStringLiteral("B"), m_rig->library, DownloadManager::Install);
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 1), 5000);
        if (why == QLatin1String("paused"))
            m->pause(2);
        if (why == QLatin1String("blocked"))
            m->setBlockedApps({ 2 });
        InstallJob *job = m->activeJob();
        m->move(2, -5);
        QCOMPARE(m->entries().first().appId, 2);
        QCOMPARE(m->activeAppId(), 1);
        // The same job pointer shows that the running download was not stopped and started again.
        QCOMPARE(m->activeJob(), job);
        QVERIFY(downloading(m, 1));
    }

    void tickHandsTheLimitToTheJob()
    {
        ContentBuilder b(1, 1);
        b.setChunkSize(65536);
        // The file has 16 * 65536 = 1048576 bytes; at 2000 bytes a second that is about 524
        // seconds, far longer than the test waits.
        b.addGeneratedFile(QStringLiteral("big.bin"), 16 * 65536, 0.0, 15);
        m_rig->publish(Family::Game, QStringLiteral("1"), b);
        m_rig->settings.bytesPerSecondLimit = 2000; // would take minutes
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(1, QStringLiteral("A"), m_rig->library, DownloadManager::Install);
        QTRY_VERIFY_WITH_TIMEOUT(downloading(m, 1) && m->activeJob()->downloaded() > 0, 5000);
        // Shows that the download is still under way when the limit changes.
        QVERIFY(m->activeJob()->downloaded() < m->activeJob()->downloadTotal());
        // Zero lifts the limit; the tick passes it to the job already running, which can then
        // finish.
        m_rig->settings.bytesPerSecondLimit = 0;
        m->onTick();
        QVERIFY(m_rig->waitDone());
        QCOMPARE(m_rig->lastFailure(), QString());
    }
};

// Runs the tests with a QCoreApplication, which gives the event loop that network and timers need
// without a display.
QTEST_GUILESS_MAIN(TestDownloadManager)
#include "tst_downloadmanager.moc"
