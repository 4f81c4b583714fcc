/*
 * Drives the download queue against a test rig's own server and mirror, from the manifest request
 * to the files and records left on disk. A test publishes a build or sets a reply, makes the
 * manager, starts it and enqueues an app; the rig's finished and failed spies tell how the job
 * ended. Tests that look inside a running job stall the mirror or listen for state changes. The
 * rig is new for each test, so changes to its settings, config or session do not carry over.
 */
#include "tests/support/files.h"
#include "tests/support/queuerig.h"

#include <QPointer>
#include <QStandardPaths>

using ql::DownloadManager;
using ql::InstallJob;
using ql::QueueEntry;
using ql::dev::ContentBuilder;
using ql::dev::HttpReply;
using ql::dev::MirrorFault;
using Family = ql::dev::ManifestRoutes::Family;
using Rig = ql::test::QueueRig;

Q_DECLARE_METATYPE(ql::dev::HttpReply)

class TestManifestRequest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Rig> m_rig;

    // Publishes a build and installs it through the queue, as the starting point of the update and
    // verify tests. It uses the rig's manager if there is one and makes one otherwise. A failed
    // QVERIFY or QCOMPARE in here returns from this helper alone, so a caller must check
    // QTest::currentTestFailed() before it goes on.
    void installBuild(qint64 appId, qint64 buildId, const QString &label = QStringLiteral("1.0"))
    {
        // The build id serves as the third argument too, so a test can make the same build again:
        // verifyRepairsTheSavedBuild calls smallBuild(42, 1, 1) to get the content installed by
        // installBuild(42, 1).
        ContentBuilder b = Rig::smallBuild(appId, buildId, quint64(buildId));
        m_rig->publish(Family::Game, QString::number(appId), b, label);
        DownloadManager *m = m_rig->manager ? m_rig->manager.get() : m_rig->makeManager();
        m->start();
        // Finishes of earlier installs stay in the spy, so the wait below looks for a count above
        // this one.
        const int before = int(m_rig->finished->count());
        m->enqueue(appId, QStringLiteral("Game %1").arg(appId), m_rig->library,
                   DownloadManager::Install);
        QVERIFY(QTest::qWaitFor(
            [&] { return m_rig->finished->count() > before || !m_rig->failed->isEmpty(); }, 20000));
        QCOMPARE(m_rig->lastFailure(), QString());
    }

private slots:
    void initTestCase()
    {
        // Sends QStandardPaths to test locations, so that the run does not touch the user's own
        // settings and data.
        QStandardPaths::setTestModeEnabled(true);
        qRegisterMetaType<ql::DownloadManager::Kind>();
    }

    void init()
    {
        m_rig = std::make_unique<Rig>();
        QVERIFY(m_rig->signInNow());
    }

    void cleanup() { m_rig.reset(); }

    // The slot picks the route: an empty one asks for a game, "sample" and "pack" ask by app id,
    // and the remaining row's text is taken as an engine line. For the engine line the id in the
    // path is the slot itself, so app id 5 does not show up in it.
    void requestPaths_data()
    {
        QTest::addColumn<qint64>("appId");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("path");
        QTest::addRow("game") << qint64(42) << QString() << int(Family::Game)
                              << QStringLiteral("42")
                              << QStringLiteral("/v1/apps/42/branches/default/manifest");
        QTest::addRow("engine line")
            << qint64(5) << QStringLiteral("2024.3") << int(Family::EngineLine)
            << QStringLiteral("2024.3") << QStringLiteral("/v1/engine/lines/2024.3/manifest");
        QTest::addRow("sample") << qint64(7) << QStringLiteral("sample") << int(Family::Sample)
                                << QStringLiteral("7")
                                << QStringLiteral("/v1/engine/samples/7/manifest");
        QTest::addRow("pack") << qint64(9) << QStringLiteral("pack") << int(Family::Pack)
                              << QStringLiteral("9")
                              << QStringLiteral("/v1/engine/packs/9/manifest");
    }
    // Checks the path as manifestPath builds it and as the server receives it. No build is
    // published and the job's result is not checked; only the request counts.
    void requestPaths()
    {
        QFETCH(qint64, appId);
        QFETCH(QString, slot);
        QFETCH(int, family);
        QFETCH(QString, id);
        QFETCH(QString, path);
        const QString query = QStringLiteral("platform=windows&arch=%1").arg(ql::currentArch());
        QCOMPARE(DownloadManager::manifestPath(appId, slot), path + u'?' + query);
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(appId, QStringLiteral("T"), m_rig->library, DownloadManager::Install, slot);
        QVERIFY(m_rig->waitDone());
        QCOMPARE(m_rig->routes->requestCount(Family(family), id), 1);
        QCOMPARE(m_rig->routes->lastQuery(Family(family), id), query);
        // The request carried the session's token.
        QVERIFY(m_rig->server.lastRequest(path)->header("Authorization").startsWith("Bearer "));
    }

    // Pairs a server reply with the sentence the user sees. A 404 is worded by slot, 403 and 410
    // have their own sentences, and the other replies share one text that names the status.
    void statusMessages_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<HttpReply>("reply");
        QTest::addColumn<QString>("message");
        const QString unreadable
            = QStringLiteral("The server sent an unreadable response (HTTP %1).");
        QTest::addRow("no answer")
            << QString() << HttpReply::noAnswer()
            << QStringLiteral(
                   "Could not reach QuorLaunch. Check your connection, then select Retry.");
        QTest::addRow("404 sample")
            << QStringLiteral("sample") << HttpReply::withStatus(404)
            << QStringLiteral("This sample is not available for your system.");
        QTest::addRow("404 pack") << QStringLiteral("pack") << HttpReply::withStatus(404)
                                  << QStringLiteral(
                                         "This asset pack is not available for your system.");
        QTest::addRow("404 engine line")
            << QStringLiteral("2024.3") << HttpReply::withStatus(404)
            << QStringLiteral("QuorEngine 2024.3 is not available for your system.");
        QTest::addRow("404 game") << QString() << HttpReply::withStatus(404)
                                  << QStringLiteral("This game has no build for your system yet.");
        QTest::addRow("410") << QString() << HttpReply::withStatus(410)
                             << QStringLiteral(
                                    "This version was withdrawn after a security check.");
        QTest::addRow("403 has its own sentence")
            << QStringLiteral("pack") << HttpReply::withStatus(403)
            << QStringLiteral("Your account has no access to this download.");
        QTest::addRow("500") << QString() << HttpReply::withStatus(500) << unreadable.arg(500);
        QTest::addRow("503") << QStringLiteral("sample") << HttpReply::withStatus(503)
                             << unreadable.arg(503);
        QTest::addRow("304") << QString() << HttpReply::withStatus(304) << unreadable.arg(304);
        QTest::addRow("200 not JSON")
            << QString() << HttpReply::withStatus(200, "<html>") << unreadable.arg(200);
        // Well-formed JSON is not enough: without a signature the reply counts as unreadable even
        // though the status is 200.
        QTest::addRow("200 JSON without signature")
            << QString() << HttpReply::json(R"({"manifest":"e30=","keyId":"ql1"})")
            << unreadable.arg(200);
        QTest::addRow("201 array")
            << QString() << HttpReply::json("[]", 201) << unreadable.arg(201);
    }
    // Sets the reply, runs one job and checks that the message arrives both in the failed signal
    // and in the queue entry, and that the failure leaves no active job and no install record.
    void statusMessages()
    {
        QFETCH(QString, slot);
        QFETCH(HttpReply, reply);
        QFETCH(QString, message);
        Family family = Family::Game;
        if (slot == QLatin1String("sample"))
            family = Family::Sample;
        else if (slot == QLatin1String("pack"))
            family = Family::Pack;
        else if (!slot.isEmpty())
            family = Family::EngineLine;
        // An engine line is registered under its slot, the others under the app id: slot "2024.3"
        // gives id "2024.3", slot "pack" gives id "11".
        m_rig->routes->setReply(
            family, slot.isEmpty() || family != Family::EngineLine ? QStringLiteral("11") : slot,
            reply);
        DownloadManager *m = m_rig->makeManager();
        QSignalSpy changed(m, &DownloadManager::queueChanged);
        m->start();
        m->enqueue(11, QStringLiteral("Title"), m_rig->library, DownloadManager::Install, slot);
        QVERIFY(m_rig->waitDone());
        QCOMPARE(m_rig->failed->count(), 1);
        const QList<QVariant> args = m_rig->failed->first();
        QCOMPARE(args.at(0).toLongLong(), 11);
        QCOMPARE(args.at(1).toString(), slot);
        QCOMPARE(args.at(2).toString(), QStringLiteral("Title"));
        QCOMPARE(args.at(3).toString(), message);
        QCOMPARE(m->entries().size(), 1);
        QCOMPARE(m->entries().first().state, int(QueueEntry::Failed));
        QCOMPARE(m->entries().first().error, message);
        QCOMPARE(m->activeAppId(), 0);
        QVERIFY(!m->activeJob());
        QVERIFY(!m_rig->record(11, slot));
    }

    // The build is published, so a missing build cannot explain the failure; the session is what
    // is lacking. The request count of 0 shows that the job fails before anything is sent, with
    // the same text as for a server that does not answer.
    void withoutASessionNothingIsSent()
    {
        m_rig->auth->signOut();
        ContentBuilder b = Rig::smallBuild(42, 1);
        m_rig->publish(Family::Game, QStringLiteral("42"), b);
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(42, QStringLiteral("G"), m_rig->library, DownloadManager::Install);
        QVERIFY(m_rig->waitDone());
        QCOMPARE(m_rig->lastFailure(),
                 QStringLiteral(
                     "Could not reach QuorLaunch. Check your connection, then select Retry."));
        QCOMPARE(m_rig->routes->requestCount(Family::Game, QStringLiteral("42")), 0);
    }

    void manifestChecks_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::addRow("only http mirrors")
            << QStringLiteral("http")
            << QStringLiteral("The server offered no secure download location.");
        QTest::addRow("another key")
            << QStringLiteral("key")
            << QStringLiteral("The download manifest failed its signature check.");
        QTest::addRow("another app")
            << QStringLiteral("app")
            << QStringLiteral("The server sent a manifest for a different app or platform.");
        QTest::addRow("another platform")
            << QStringLiteral("platform")
            << QStringLiteral("The server sent a manifest for a different app or platform.");
        QTest::addRow("file and folder clash")
            << QStringLiteral("clash")
            << QStringLiteral("path is both a file and a folder in manifest: Bin/App.exe");
    }
    // Each kind changes one thing in an otherwise valid setup for app 42. The refusal must come
    // before any effect: no state folder for the app and no request to the mirror.
    void manifestChecks()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const QString base = m_rig->server.baseUrl().toString();
        if (kind == QLatin1String("http"))
            m_rig->config
                = ServiceConfig(base, base, m_rig->key.trustKeyEntry(QStringLiteral("ql1")), false);
        // Build 43 is served on the route of app 42 and correctly signed, so the app id inside the
        // manifest has to be compared with the one requested.
        ContentBuilder b = Rig::smallBuild(kind == QLatin1String("app") ? 43 : 42, 1);
        if (kind == QLatin1String("platform"))
            b.setPlatform(QStringLiteral("linux"), ql::currentArch());
        // smallBuild already holds bin/app.exe, and this path needs a folder Bin/App.exe. The two
        // differ in letter case, so the clash is found only if case is ignored; the message quotes
        // the folder's spelling.
        if (kind == QLatin1String("clash"))
            b.addFile(QStringLiteral("Bin/App.exe/readme.txt"), "x");
        QString error;
        QVERIFY(b.build(&error));
        // The fresh key is still announced as "ql1" below, so the key id is a known one and it is
        // the signature that does not match.
        const ql::dev::SigningKey signer
            = kind == QLatin1String("key") ? ql::dev::SigningKey::generate() : m_rig->key;
        m_rig->routes->setResponse(Family::Game, QStringLiteral("42"),
                                   b.signedResponse(signer, QStringLiteral("ql1"),
                                                    QStringLiteral("1.0"),
                                                    { m_rig->mirror->baseUrl() }));
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(42, QStringLiteral("G"), m_rig->library, DownloadManager::Install);
        QVERIFY(m_rig->waitDone());
        QCOMPARE(m_rig->lastFailure(), message);
        // Nothing was written for the slot.
        QVERIFY(!QDir(m_rig->folder().appStateDir(42)).exists());
        QCOMPARE(m_rig->mirror->requestCount(), 0);
    }

    // Follows the install record through a first install: written as not installed before the
    // download, still so while files are committed, and set to installed with build id and version
    // once the job is done. A stalled mirror holds the job long enough to look at the first stage.
    void firstInstallWritesRecordsInOrder()
    {
        ContentBuilder b = Rig::smallBuild(42, 3);
        m_rig->publish(Family::Game, QStringLiteral("42"), b, QStringLiteral("3.1"));
        MirrorFault stall;
        // With zero bytes let through, the transfers hang and the job stays in Downloading.
        stall.stallAfter = 0;
        m_rig->mirror->setDefaultFault(stall);
        DownloadManager *m = m_rig->makeManager();
        QSignalSpy progress(m, &DownloadManager::progress);
        m->start();
        m->enqueue(42, QStringLiteral("My Game!"), m_rig->library, DownloadManager::Install);
        QTRY_VERIFY_WITH_TIMEOUT(
            m->activeJob() && m->activeJob()->state() == InstallJob::Downloading, 5000);
        QVERIFY(progress.count() >= 1);
        // Before the download: "installing", no manifest yet, the default folder.
        std::optional<ql::InstallRecord> r = m_rig->record(42);
        QVERIFY(r);
        QVERIFY(!r->installed);
        QCOMPARE(r->title, QStringLiteral("My Game!"));
        // The folder name is derived from the title and drops the "!": "My Game!" goes to "My
        // Game", while the record keeps the full title.
        QCOMPARE(r->installDir, QDir(m_rig->library).filePath(QStringLiteral("My Game")));
        QVERIFY(!QFile::exists(m_rig->folder().appStateDir(42) + QStringLiteral("/manifest.json")));
        QCOMPARE(m->entries().first().state, int(QueueEntry::Active));

        // Set from inside the commit and checked at the end. It stays false if Committing is not
        // seen or if the record is already marked installed by then.
        bool installingDuringCommit = false;
        // A guarded pointer: the next job may take the freed address of the one paused below.
        QPointer<InstallJob> watched;
        // The job that resume creates cannot be reached beforehand, so the first progress signal
        // that shows it is used to hook on to its states. The check against watched keeps this to
        // one connection per job.
        connect(m, &DownloadManager::progress, this, [&] {
            if (!m->activeJob() || m->activeJob() == watched)
                return;
            watched = m->activeJob();
            connect(watched, &InstallJob::stateChanged, this, [&](InstallJob::State s) {
                if (s == InstallJob::Committing) {
                    const std::optional<ql::InstallRecord> during = m_rig->record(42);
                    installingDuringCommit = during && !during->installed;
                }
            });
        });
        // Held transfers end only when the job goes: pause, then resume on a mirror that answers.
        m_rig->mirror->clearFaults();
        // Pausing ends the job at once but keeps the entry, so both can be checked without a wait.
        m->pause(42);
        QCOMPARE(m->entries().first().state, int(QueueEntry::Paused));
        QVERIFY(!m->activeJob());
        m->resume(42);
        QVERIFY(m_rig->waitDone());
        QCOMPARE(m_rig->lastFailure(), QString());
        QCOMPARE(m_rig->finished->count(), 1);
        const QList<QVariant> args = m_rig->finished->first();
        QCOMPARE(args.at(0).toLongLong(), 42);
        QCOMPARE(args.at(1).toString(), QString());
        QCOMPARE(args.at(2).toString(), QStringLiteral("My Game!"));
        QCOMPARE(args.at(3).value<DownloadManager::Kind>(), DownloadManager::Install);
        r = m_rig->record(42);
        QVERIFY(r && r->installed);
        QCOMPARE(r->buildId, 3);
        QCOMPARE(r->versionLabel, QStringLiteral("3.1"));
        QVERIFY(m_rig->folder().loadSavedManifest(42, m_rig->config.trustKeys));
        QVERIFY(m->entries().isEmpty());
        QCOMPARE(m->activeAppId(), 0);
        QVERIFY(QFile::exists(QDir(r->installDir).filePath(QStringLiteral("bin/app.exe"))));
        QVERIFY(!QDir(m_rig->folder().stagingDir(42)).exists());
        QVERIFY(installingDuringCommit);
    }

    // Unlike a first install, an update leaves the record at installed with build 1 while it
    // downloads. Only the finished update moves the record to build 2.
    void recordStaysInstalledDuringAnUpdate()
    {
        installBuild(42, 1);
        QVERIFY(!QTest::currentTestFailed());
        ContentBuilder two = Rig::smallBuild(42, 2, 50);
        m_rig->publish(Family::Game, QStringLiteral("42"), two, QStringLiteral("2.0"));
        MirrorFault stall;
        stall.stallAfter = 0;
        m_rig->mirror->setDefaultFault(stall);
        DownloadManager *m = m_rig->manager.get();
        m->enqueue(42, QStringLiteral("Game 42"), m_rig->library, DownloadManager::Update);
        QTRY_VERIFY_WITH_TIMEOUT(
            m->activeJob() && m->activeJob()->state() == InstallJob::Downloading, 5000);
        std::optional<ql::InstallRecord> r = m_rig->record(42);
        QVERIFY(r && r->installed);
        QCOMPARE(r->buildId, 1);
        m_rig->mirror->clearFaults();
        m->pause(42);
        m->resume(42);
        // The install in installBuild was the first finish, so the update is the second.
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->finished->count(), 2, 20000);
        r = m_rig->record(42);
        QVERIFY(r && r->installed);
        QCOMPARE(r->buildId, 2);
        QCOMPARE(m_rig->finished->last().at(3).value<DownloadManager::Kind>(),
                 DownloadManager::Update);
    }

    // An update to the build already installed ends without a result: neither finished nor failed
    // is emitted for app 42. The second app shows that the queue moves on; its finish brings the
    // count to 2, one from installBuild and one from app 77.
    void updateOfTheInstalledBuildIsDropped()
    {
        installBuild(42, 1);
        QVERIFY(!QTest::currentTestFailed());
        ContentBuilder other = Rig::smallBuild(77, 1, 9);
        m_rig->publish(Family::Game, QStringLiteral("77"), other);
        DownloadManager *m = m_rig->manager.get();
        QSignalSpy changed(m, &DownloadManager::queueChanged);
        m->enqueue(42, QStringLiteral("Game 42"), m_rig->library, DownloadManager::Update);
        m->enqueue(77, QStringLiteral("Other"), m_rig->library, DownloadManager::Install);
        // The next entry starts and finishes; the update left without a word.
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->finished->count(), 2, 20000);
        QCOMPARE(m_rig->finished->last().at(0).toLongLong(), 77);
        QCOMPARE(m_rig->failed->count(), 0);
        QVERIFY(!m->contains(42));
    }

    // The published build is still build 1, as in updateOfTheInstalledBuildIsDropped. Here the
    // record says not installed, so the same update must run and bring the missing file back.
    void interruptedCommitIsRepairedByAnUpdate()
    {
        installBuild(42, 1);
        QVERIFY(!QTest::currentTestFailed());
        // The program stopped during a commit: the manifest matches, the record says installing,
        // and a file is half replaced.
        std::optional<ql::InstallRecord> r = m_rig->record(42);
        r->installed = false;
        QVERIFY(m_rig->folder().saveInstallRecord(*r));
        QFile::remove(QDir(r->installDir).filePath(QStringLiteral("data/pack.bin")));
        DownloadManager *m = m_rig->manager.get();
        m->enqueue(42, QStringLiteral("Game 42"), m_rig->library, DownloadManager::Update);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->finished->count(), 2, 20000);
        r = m_rig->record(42);
        QVERIFY(r && r->installed);
        QVERIFY(QFile::exists(QDir(r->installDir).filePath(QStringLiteral("data/pack.bin"))));
    }

    // The disk fills as the committed build is recorded: the job fails with the reason, and the
    // retry finds every file in place, fetching and writing nothing again.
    void recordWriteFailureKeepsTheCommittedFiles()
    {
        ContentBuilder b = Rig::smallBuild(42, 1, 5);
        m_rig->publish(Family::Game, QStringLiteral("42"), b);
        DownloadManager *m = m_rig->makeManager();
        const QString manifestPath
            = m_rig->folder().appStateDir(42) + QStringLiteral("/manifest.json");
        InstallJob *watched = nullptr;
        connect(m, &DownloadManager::progress, this, [&] {
            if (!m->activeJob() || m->activeJob() == watched)
                return;
            watched = m->activeJob();
            // The obstacle is put there no sooner than the commit, so that the manifest check and
            // the download run undisturbed and it is the saving of the manifest that fails.
            connect(watched, &InstallJob::stateChanged, this, [&](InstallJob::State s) {
                // A folder in its place: the save-file cannot be committed.
                if (s == InstallJob::Committing)
                    QDir().mkpath(manifestPath);
            });
        });
        m->start();
        m->enqueue(42, QStringLiteral("Game 42"), m_rig->library, DownloadManager::Install);
        QVERIFY(m_rig->waitDone());
        QVERIFY2(m_rig->lastFailure().startsWith(QStringLiteral("cannot write ") + manifestPath),
                 qPrintable(m_rig->lastFailure()));
        std::optional<ql::InstallRecord> r = m_rig->record(42);
        QVERIFY(r && !r->installed);
        // The files were moved into place before the manifest was saved, so they stay although the
        // record says not installed.
        QVERIFY(QFile::exists(QDir(r->installDir).filePath(QStringLiteral("bin/app.exe"))));

        QVERIFY(QDir(manifestPath).removeRecursively());
        watched = nullptr;
        // Without this the old handler would hook on to the retry's job and put the folder back
        // during its commit. It drops each progress connection to this object, so it must come
        // before the new connect.
        disconnect(m, &DownloadManager::progress, this, nullptr);
        // Bytes served in the first attempt would otherwise count against the retry.
        m_rig->mirror->resetCounters();
        // Starts at -1, so the final comparison with 0 also fails if no progress signal came with
        // an active job.
        qint64 writeTotal = -1;
        connect(m, &DownloadManager::progress, this, [&] {
            if (m->activeJob())
                writeTotal = m->activeJob()->writeTotal();
        });
        m->resume(42);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->finished->count(), 1, 20000);
        r = m_rig->record(42);
        QVERIFY(r && r->installed);
        QCOMPARE(m_rig->mirror->bytesServed(), 0);
        QCOMPARE(writeTotal, 0);
        QVERIFY(!QDir(m_rig->folder().stagingDir(42)).exists());
    }

    // Verify works from the manifest saved with the install and not from the service's current
    // one. A damaged file must be put right with build 1's content, and the record's build id and
    // the saved manifest must stay as they were.
    void verifyRepairsTheSavedBuild()
    {
        installBuild(42, 1);
        QVERIFY(!QTest::currentTestFailed());
        ContentBuilder one = Rig::smallBuild(42, 1, 1);
        QVERIFY(one.build());
        const QString savedBefore = QString::fromLatin1(
            ql::test::readFile(m_rig->folder().appStateDir(42) + QStringLiteral("/manifest.json")));
        // The service moved on to build 2; a Verify still repairs build 1.
        ContentBuilder two = Rig::smallBuild(42, 2, 60);
        m_rig->publish(Family::Game, QStringLiteral("42"), two, QStringLiteral("2.0"));
        const QString installDir = m_rig->record(42)->installDir;
        const QString exe = QDir(installDir).filePath(QStringLiteral("bin/app.exe"));
        QFile f(exe);
        // ReadWrite leaves the rest of the file in place, where WriteOnly alone would truncate it;
        // only the six bytes at offsets 10 to 15 are overwritten.
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.seek(10);
        f.write("damage");
        f.close();
        DownloadManager *m = m_rig->manager.get();
        QList<InstallJob::State> states;
        connect(m, &DownloadManager::progress, this, [&] {
            if (m->activeJob() && (states.isEmpty() || states.last() != m->activeJob()->state()))
                states.append(m->activeJob()->state());
        });
        m->enqueue(42, QStringLiteral("Game 42"), m_rig->library, DownloadManager::Verify);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->finished->count(), 2, 20000);
        QVERIFY(states.contains(InstallJob::Verifying));
        QByteArray expected;
        // The comparison relies on bin/app.exe being the first file of smallBuild.
        QVERIFY(one.fileContent(one.files().first(), expected));
        QCOMPARE(ql::test::readFile(exe), expected);
        QCOMPARE(m_rig->record(42)->buildId, 1);
        QCOMPARE(QString::fromLatin1(ql::test::readFile(m_rig->folder().appStateDir(42)
                                                        + QStringLiteral("/manifest.json"))),
                 savedBefore);
        QCOMPARE(m_rig->finished->last().at(3).value<DownloadManager::Kind>(),
                 DownloadManager::Verify);
    }

    // Without a saved build there is nothing to verify against, so the request turns into a plain
    // install of the published build, 4, and no progress signal may show the job in Verifying.
    void verifyWithoutSavedBuildInstalls()
    {
        ContentBuilder b = Rig::smallBuild(42, 4);
        m_rig->publish(Family::Game, QStringLiteral("42"), b);
        DownloadManager *m = m_rig->makeManager();
        bool verified = false;
        connect(m, &DownloadManager::progress, this, [&] {
            if (m->activeJob() && m->activeJob()->state() == InstallJob::Verifying)
                verified = true;
        });
        m->start();
        m->enqueue(42, QStringLiteral("G"), m_rig->library, DownloadManager::Verify);
        QVERIFY(m_rig->waitDone());
        QCOMPARE(m_rig->lastFailure(), QString());
        QVERIFY(!verified);
        QCOMPARE(m_rig->record(42)->buildId, 4);
    }

    // The peak of concurrent transfers must equal the setting exactly: more would break the limit
    // and fewer would leave connections unused.
    void connectionsSettingHolds()
    {
        ContentBuilder b(42, 1);
        b.setChunkSize(65536);
        // 40 chunks of 65536 bytes, well above nine connections, so that enough work is waiting to
        // fill them all.
        b.addGeneratedFile(QStringLiteral("big.bin"), 40 * 65536, 0.0, 5);
        m_rig->publish(Family::Game, QStringLiteral("42"), b);
        MirrorFault slow;
        // At 200000 bytes a second a chunk takes about a third of a second, long enough for the
        // transfers to overlap.
        slow.bytesPerSecond = 200000;
        m_rig->mirror->setDefaultFault(slow);
        m_rig->settings.connections = 9;
        DownloadManager *m = m_rig->makeManager();
        m->start();
        m->enqueue(42, QStringLiteral("G"), m_rig->library, DownloadManager::Install);
        QVERIFY(m_rig->waitDone(1, 30000));
        QCOMPARE(m_rig->lastFailure(), QString());
        QCOMPARE(m_rig->mirror->maxActiveTransfers(), 9);
    }
};

QTEST_GUILESS_MAIN(TestManifestRequest)
#include "tst_manifestrequest.moc"
