// The prerequisite installer against prerequisite mirrors on the local service, with recording
// hooks in place of the registry and the elevated run.
#include "devservice/httpserver.h"
#include "devservice/prereqmirror.h"
#include "launcher/prerequisiteinstaller.h"
#include "platform/posix/posixregistry.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>

using namespace ql;

namespace {

// What the hooks were asked, and what they answer.
struct Recorder
{
    // The run hook is called on another thread, so both hooks take this lock before touching the
    // lists. The tests read the fields without it, and only once runInstaller() has returned.
    QMutex mutex;
    // With { 3010, 0 } the first run gets 3010 and later runs get 0. An empty list answers 0.
    QList<int> codes; // exit codes handed out in turn; the last one repeats
    QStringList runPaths; // paths the run hook got
    QList<bool> runOffGuiThread; // whether each run came on another thread
    QStringList installedAsked; // ids the isInstalled hook was asked about
    bool installed = true; // the isInstalled answer
    // Taken when the Recorder is constructed, so it must be created on the test's own thread;
    // created inside a hook, it would make the thread comparison meaningless.
    QThread *guiThread = QThread::currentThread();
};

// Both lambdas hold the shared pointer by value, so the recorder lives as long as any copy of the
// hooks does, including one still in use on another thread.
PrerequisiteHooks recordingHooks(const std::shared_ptr<Recorder> &recorder)
{
    PrerequisiteHooks hooks;
    hooks.isInstalled = [recorder](const PrerequisiteInfo &info) {
        QMutexLocker lock(&recorder->mutex);
        recorder->installedAsked.append(info.id);
        return recorder->installed;
    };
    hooks.run = [recorder](const PrerequisiteInfo &, const QString &path) {
        QMutexLocker lock(&recorder->mutex);
        recorder->runPaths.append(path);
        recorder->runOffGuiThread.append(QThread::currentThread() != recorder->guiThread);
        const int code = recorder->codes.isEmpty() ? 0 : recorder->codes.first();
        // Removes a code only while another follows it, which is how the last one keeps repeating
        // and the list never runs empty once filled.
        if (recorder->codes.size() > 1)
            recorder->codes.removeFirst();
        return code;
    };
    return hooks;
}

// Digest and size are both computed from the given bytes, so a download passes only if the mirror
// serves exactly those bytes. The file name is the same whatever the id, so two sample items share
// one path in the cache folder.
PrerequisiteInfo sampleInfo(const QByteArray &installer, const QString &id = QStringLiteral("rt"))
{
    PrerequisiteInfo info;
    info.id = id;
    info.displayName = QStringLiteral("Sample Runtime");
    info.fileName = QStringLiteral("sample-runtime.exe");
    info.sha256 = test::sha256Of(installer);
    info.size = installer.size();
    return info;
}

// What the first finished signal carried, plus how many were seen. If none arrives the defaults
// stay, and emissions == 0 then tells a timeout from a failure the installer reported.
struct Outcome
{
    bool ok = false;
    QString message;
    bool restartNeeded = false;
    int emissions = 0;
};

} // namespace

// The server, the network manager and the installer bytes are shared by the whole run. The mirrors
// and the temporary folder are rebuilt by init(), so request counts and cached files do not carry
// over from one data row to the next.
class TestPrerequisiteInstaller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls this before each test function, and again before each row of a data-driven
    // one.
    void init();

    void exitCodes_data();
    void exitCodes();
    void mirrorSequences_data();
    void mirrorSequences();
    void cachedInstaller_data();
    void cachedInstaller();
    void emptyListSucceeds();
    void cacheFolderCannotBeCreated();
    void partFileCannotBeOpened();
    void failedPartWriteFailsTheMirror();
    void restartSkipsLaterConfirmation();
    void duplicateIdRunsTwice();
    void nothingHappensAfterAFailure();
    void unknownDigestIsNeverRun();
    void installerReplacedBeforeItsRunIsNotRun();
    void missingPrerequisites_data();
    void missingPrerequisites();
    void builtInTable();
    void builtInRuntimeWithDefaultHooks();
    void runtimeRegistryVersions_data();
    void runtimeRegistryVersions();
    void defaultRunHook_data();
    void defaultRunHook();

private:
    Outcome runInstaller(const QStringList &mirrors, const QList<PrerequisiteInfo> &items,
                         const PrerequisiteHooks &hooks, const QString &cacheDir);

    // Declared before the mirrors, which are constructed with its address: members are destroyed
    // in reverse order, so the mirrors go first.
    dev::HttpServer m_server;
    std::unique_ptr<dev::PrereqMirror> m_mirrorA;
    std::unique_ptr<dev::PrereqMirror> m_mirrorB;
    QNetworkAccessManager m_network;
    // The one set of bytes behind both mirrors and sampleInfo(). Tests that need a bad file change
    // a copy, never this.
    QByteArray m_installer;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Test mode points QStandardPaths at separate test locations, which keeps the run out of the
// user's real folders. The server listens once, and the mirrors of each row attach to it.
void TestPrerequisiteInstaller::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_server.listen());
    m_installer = test::sampleBytes(300000, 'p');
}

void TestPrerequisiteInstaller::init()
{
    // Both old mirrors are destroyed before new ones take the same prefixes. Assigning make_unique
    // straight over them would construct the new mirror first, so two would briefly exist for one
    // prefix.
    m_mirrorA.reset();
    m_mirrorB.reset();
    m_mirrorA = std::make_unique<dev::PrereqMirror>(&m_server, QStringLiteral("/a"));
    m_mirrorB = std::make_unique<dev::PrereqMirror>(&m_server, QStringLiteral("/b"));
    m_mirrorA->addFile(QStringLiteral("sample-runtime.exe"), m_installer);
    m_mirrorB->addFile(QStringLiteral("sample-runtime.exe"), m_installer);
    m_server.clearLog();
    // Replacing the old QTemporaryDir deletes its folder with all it holds, so every row starts
    // with no cache folder and no part file.
    m_dir = std::make_unique<QTemporaryDir>();
}

// Runs one installation to its end and blocks until then. Each call uses a new installer object,
// so the only thing that carries over between two calls in one test is what lies in cacheDir and
// on the mirrors.
Outcome TestPrerequisiteInstaller::runInstaller(const QStringList &mirrors,
                                                const QList<PrerequisiteInfo> &items,
                                                const PrerequisiteHooks &hooks,
                                                const QString &cacheDir)
{
    Outcome outcome;
    auto *installer = new PrerequisiteInstaller(&m_network, mirrors, cacheDir, hooks, this);
    // Connected before install() is called, so an outcome emitted from inside that call is caught
    // too.
    QSignalSpy spy(installer, &PrerequisiteInstaller::finished);
    installer->install(items);
    // Waits only if nothing has arrived yet. QSignalSpy::wait() looks for a new emission, so
    // calling it after a synchronous outcome would sit out the full 20 seconds.
    if (spy.isEmpty())
        spy.wait(20000);
    // Anything still queued after the outcome (a second emission) would show up here.
    QCoreApplication::processEvents();
    // Counted after the events were processed, so a second outcome gives 2 here, while the fields
    // below still come from the first.
    outcome.emissions = int(spy.count());
    if (!spy.isEmpty()) {
        outcome.ok = spy.first().at(0).toBool();
        outcome.message = spy.first().at(1).toString();
        outcome.restartNeeded = spy.first().at(2).toBool();
    }
    // Deleted here and not left to the parent, which lives until the whole run ends. The values
    // were copied out above.
    delete installer;
    return outcome;
}

// In the rows that expect no confirmation, installedAfter is the answer that contradicts the
// expected result: false for 3010, which must succeed, and true for 1223, which must fail. An
// installer that asked anyway and believed the answer would get those rows wrong.
void TestPrerequisiteInstaller::exitCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("installedAfter");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("confirmAsked");

    const QString missing
        = QStringLiteral("The Sample Runtime installer finished, but the runtime is "
                         "still missing. Restart your PC and select Play to try again.");
    const QString approve = QStringLiteral("The game needs the Sample Runtime. Select Play and "
                                           "approve the Windows prompt to install it.");
    // Builds the text for codes without a meaning of their own. The code goes in with its sign, so
    // -1 reads "(error -1)".
    const auto failed = [](int code) {
        return QStringLiteral("The Sample Runtime did not install (error %1). Restart your PC and "
                              "select Play to try again.")
            .arg(code);
    };
    QTest::addRow("0, confirmed") << 0 << true << true << false << QString() << true;
    QTest::addRow("0, still missing") << 0 << false << false << false << missing << true;
    // 1638 is handled like 0: the code alone does not settle the result, the isInstalled answer
    // does.
    QTest::addRow("1638, confirmed") << 1638 << true << true << false << QString() << true;
    QTest::addRow("1638, still missing") << 1638 << false << false << false << missing << true;
    // Success with a restart pending. The runtime need not be visible yet, so asking would wrongly
    // fail the row. The cached installer must still be gone afterwards, because exitCodes() ties
    // that to ok and not to a confirmation.
    QTest::addRow("3010, not asked") << 3010 << false << true << true << QString() << false;
    QTest::addRow("1641, not asked") << 1641 << false << true << true << QString() << false;
    // The user's refusal gets a message asking for approval, not an error number, and the same
    // goes for 1602.
    QTest::addRow("1223 declined prompt") << 1223 << true << false << false << approve << false;
    QTest::addRow("1602 cancelled") << 1602 << true << false << false << approve << false;
    QTest::addRow("other code") << 1603 << true << false << false << failed(1603) << false;
    QTest::addRow("negative code") << -1 << true << false << false << failed(-1) << false;
}

// Takes one item through download, run and confirmation, with the exit code and the isInstalled
// answer chosen by the row. The mirror is always good, so any failure comes from the code or the
// confirmation.
void TestPrerequisiteInstaller::exitCodes()
{
    QFETCH(int, code);
    QFETCH(bool, installedAfter);
    QFETCH(bool, ok);
    QFETCH(bool, restart);
    QFETCH(QString, message);
    QFETCH(bool, confirmAsked);

    auto recorder = std::make_shared<Recorder>();
    recorder->codes = { code };
    recorder->installed = installedAfter;
    const QString cache = m_dir->filePath(QStringLiteral("prerequisites"));
    const Outcome outcome = runInstaller({ m_mirrorA->mirrorUrl() }, { sampleInfo(m_installer) },
                                         recordingHooks(recorder), cache);
    QCOMPARE(outcome.emissions, 1);
    QCOMPARE(outcome.ok, ok);
    QCOMPARE(outcome.message, message);
    QCOMPARE(outcome.restartNeeded, restart);
    // Confirmation is asked once at most, and not at all when the exit code already decides the
    // outcome.
    QCOMPARE(recorder->installedAsked.size(), confirmAsked ? 1 : 0);
    QCOMPARE(recorder->runPaths,
             QStringList { QDir(cache).filePath(QStringLiteral("sample-runtime.exe")) });
    // Exactly one run, and off the main thread: the hook blocks until the installer exits and
    // would otherwise stall the event loop.
    QCOMPARE(recorder->runOffGuiThread, QList<bool> { true });
    // The verified installer stays for the next try unless the runtime was confirmed.
    QCOMPARE(QFile::exists(QDir(cache).filePath(QStringLiteral("sample-runtime.exe"))), !ok);
    QVERIFY(!QFile::exists(QDir(cache).filePath(QStringLiteral("sample-runtime.exe.part"))));
}

// The two request counts show the order of the mirrors: B is asked only once A has failed, and a
// failed mirror is not asked again.
void TestPrerequisiteInstaller::mirrorSequences_data()
{
    QTest::addColumn<QString>("faultA");
    QTest::addColumn<QString>("faultB");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("requestsA");
    QTest::addColumn<int>("requestsB");

    QTest::addRow("first mirror good") << ""
                                       << "" << true << 1 << 0;
    QTest::addRow("404 then good") << "404"
                                   << "" << true << 1 << 1;
    // A single byte too many is enough: 300001 bytes arrive where the item says 300000.
    QTest::addRow("oversized then good") << "oversized"
                                         << "" << true << 1 << 1;
    QTest::addRow("wrong digest then good") << "wrong"
                                            << "" << true << 1 << 1;
    QTest::addRow("short body then good") << "short"
                                          << "" << true << 1 << 1;
    // B stays at 0 because following a redirect does not count as a failure of the mirror that
    // sent it.
    QTest::addRow("redirect within the service") << "redirect"
                                                 << "" << true << 2 << 0;
    // 300000 bytes at 1500000 per second take about 0.2 seconds, so the body arrives in pieces and
    // must not be taken for a short one.
    QTest::addRow("slow but whole") << "slow"
                                    << "" << true << 1 << 0;
    // The two mirrors fail for different reasons, and once the list is used up the installation
    // ends with the general download message.
    QTest::addRow("every mirror fails") << "wrong"
                                        << "oversized" << false << 1 << 1;
}

void TestPrerequisiteInstaller::mirrorSequences()
{
    QFETCH(QString, faultA);
    QFETCH(QString, faultB);
    QFETCH(bool, ok);
    QFETCH(int, requestsA);
    QFETCH(int, requestsB);

    // Turns the row's word into a mirror fault. "short" cuts the body at 150000 of 300000 bytes.
    // "redirect" matches nothing here and leaves the default fault, because its target is a mirror
    // that is only created below.
    const auto faultFor = [this](const QString &kind) {
        dev::SingleFileFault fault;
        if (kind == QLatin1String("404"))
            fault.status = 404;
        else if (kind == QLatin1String("oversized"))
            fault.extraBytes = 1;
        else if (kind == QLatin1String("wrong"))
            fault.wrongBytes = true;
        else if (kind == QLatin1String("short"))
            fault.truncateAfter = m_installer.size() / 2;
        else if (kind == QLatin1String("slow"))
            fault.bytesPerSecond = 1500000;
        return fault;
    };
    m_mirrorA->setFault(QStringLiteral("sample-runtime.exe"), faultFor(faultA));
    m_mirrorB->setFault(QStringLiteral("sample-runtime.exe"), faultFor(faultB));
    // A third mirror on the same server that the installer is never told about, so a request can
    // reach it only through the redirect. As a local it stays alive until the test ends, well past
    // the download.
    dev::PrereqMirror elsewhere(&m_server, QStringLiteral("/moved"));
    elsewhere.addFile(QStringLiteral("sample-runtime.exe"), m_installer);
    if (faultA == QLatin1String("redirect")) {
        dev::SingleFileFault redirect;
        redirect.redirectTo = QUrl(elsewhere.fileUrl(QStringLiteral("sample-runtime.exe")));
        m_mirrorA->setFault(QStringLiteral("sample-runtime.exe"), redirect);
    }

    auto recorder = std::make_shared<Recorder>();
    const QString cache = m_dir->filePath(QStringLiteral("prerequisites"));
    const Outcome outcome
        = runInstaller({ m_mirrorA->mirrorUrl(), m_mirrorB->mirrorUrl() },
                       { sampleInfo(m_installer) }, recordingHooks(recorder), cache);
    QCOMPARE(outcome.ok, ok);
    // Requests to the redirect's target are added to A's, since they serve A's attempt. In the
    // other rows nothing points there and it adds 0.
    const int seenA = m_mirrorA->requestCount() + elsewhere.requestCount();
    if (faultA == QLatin1String("short")) {
        // Qt sends a GET once more by itself when a kept-alive connection closes mid-body; the
        // mirror still counts as failed once and the next one is asked.
        QVERIFY2(seenA >= requestsA && seenA <= requestsA + 1, qPrintable(QString::number(seenA)));
    } else if (faultA == QLatin1String("redirect")) {
        // The redirect's target is asked once. On a busy machine Qt now and then sends the first
        // GET a second time on the same connection before it follows the redirect (the server's
        // log shows both on one connection, the target on the next); the download asks once.
        QCOMPARE(elsewhere.requestCount(), 1);
        QVERIFY2(m_mirrorA->requestCount() >= 1 && m_mirrorA->requestCount() <= 2,
                 qPrintable(QString::number(m_mirrorA->requestCount())));
    } else {
        QCOMPARE(seenA, requestsA);
    }
    // Exact in every row, the tolerant ones included: however often Qt repeats a request to A, B
    // must be asked once after a failure and not at all after a success.
    QCOMPARE(m_mirrorB->requestCount(), requestsB);
    // A file that failed its check must never reach the run hook, so the row where both mirrors
    // fail expects no run at all.
    QCOMPARE(recorder->runPaths.size(), ok ? 1 : 0);
    if (!ok) {
        QCOMPARE(outcome.message,
                 QStringLiteral("Could not download the Sample Runtime. Check your connection and "
                                "select Play to try again."));
    }
    // No part file is left behind, whatever happened.
    QVERIFY(!QFile::exists(QDir(cache).filePath(QStringLiteral("sample-runtime.exe.part"))));
}

// A cached file is used only if its digest matches. A bad one counts as absent, so the result then
// depends on whether there is a mirror to fetch it from.
void TestPrerequisiteInstaller::cachedInstaller_data()
{
    QTest::addColumn<bool>("rightDigest");
    QTest::addColumn<bool>("withMirrors");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("requests");
    QTest::addRow("right digest, no mirrors") << true << false << true << 0;
    QTest::addRow("right digest, mirrors unused") << true << true << true << 0;
    QTest::addRow("wrong digest, downloaded again") << false << true << true << 1;
    QTest::addRow("wrong digest, no mirrors") << false << false << false << 0;
}

// Puts a file in the cache under the installer's final name before the installer starts, as an
// earlier try would have left it.
void TestPrerequisiteInstaller::cachedInstaller()
{
    QFETCH(bool, rightDigest);
    QFETCH(bool, withMirrors);
    QFETCH(bool, ok);
    QFETCH(int, requests);
    const QString cache = m_dir->filePath(QStringLiteral("prerequisites"));
    const QString cached = QDir(cache).filePath(QStringLiteral("sample-runtime.exe"));
    // Flipping the lowest bit of byte 10 keeps the length at 300000, so a size check alone would
    // accept this copy and only the digest can reject it.
    QByteArray bytes = m_installer;
    if (!rightDigest)
        bytes[10] = char(bytes.at(10) ^ 1);
    QVERIFY(test::writeFile(cached, bytes));

    auto recorder = std::make_shared<Recorder>();
    recorder->installed = false; // a confirming check would fail: only 3010 passes unasked
    recorder->codes = { 3010 };
    const QStringList mirrors
        = withMirrors ? QStringList { m_mirrorA->mirrorUrl() } : QStringList {};
    const Outcome outcome
        = runInstaller(mirrors, { sampleInfo(m_installer) }, recordingHooks(recorder), cache);
    QCOMPARE(outcome.ok, ok);
    // With a right digest this is 0 even when a mirror is given: the cache is checked before the
    // network is used.
    QCOMPARE(m_mirrorA->requestCount(), requests);
    QCOMPARE(recorder->runPaths.size(), ok ? 1 : 0);
    if (!ok) {
        QCOMPARE(outcome.message,
                 QStringLiteral("Could not download the Sample Runtime. Check your connection and "
                                "select Play to try again."));
        // The bad copy was deleted, not kept for another try.
        QVERIFY(!QFile::exists(cached));
    }
}

// Nothing to install is a success without mirrors or runs. The cache folder is still created, with
// its missing parent "deep", which shows that this step comes before the items are looked at.
void TestPrerequisiteInstaller::emptyListSucceeds()
{
    auto recorder = std::make_shared<Recorder>();
    const QString cache = m_dir->filePath(QStringLiteral("deep/prerequisites"));
    const Outcome outcome = runInstaller({}, {}, recordingHooks(recorder), cache);
    QCOMPARE(outcome.emissions, 1);
    QVERIFY(outcome.ok);
    QVERIFY(outcome.message.isEmpty());
    QVERIFY(!outcome.restartNeeded);
    QVERIFY(QFileInfo(cache).isDir());
}

// A plain file stands where the parent folder should be, so creating the cache folder fails
// whatever rights the test runs with. Removing write permission would not stop a test run as root.
void TestPrerequisiteInstaller::cacheFolderCannotBeCreated()
{
    const QString blocker = m_dir->filePath(QStringLiteral("file"));
    QVERIFY(test::writeFile(blocker, "x"));
    const QString cache = QDir(blocker).filePath(QStringLiteral("prerequisites"));
    auto recorder = std::make_shared<Recorder>();
    const Outcome outcome = runInstaller({ m_mirrorA->mirrorUrl() }, { sampleInfo(m_installer) },
                                         recordingHooks(recorder), cache);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message, QStringLiteral("Could not create %1.").arg(cache));
    // The mirror is good but must not be asked: without a folder there is nowhere to put the
    // download.
    QCOMPARE(m_mirrorA->requestCount(), 0);
}

void TestPrerequisiteInstaller::partFileCannotBeOpened()
{
    const QString cache = m_dir->filePath(QStringLiteral("prerequisites"));
    const QString part = QDir(cache).filePath(QStringLiteral("sample-runtime.exe.part"));
    QVERIFY(QDir().mkpath(part)); // a folder where the part file should go
    auto recorder = std::make_shared<Recorder>();
    const Outcome outcome = runInstaller({ m_mirrorA->mirrorUrl() }, { sampleInfo(m_installer) },
                                         recordingHooks(recorder), cache);
    QVERIFY(!outcome.ok);
    // Only the start is compared, because the reason after the colon comes from the system and can
    // differ. The size check below makes sure that a reason is there.
    QVERIFY2(outcome.message.startsWith(QStringLiteral("Could not write %1: ").arg(part)),
             qPrintable(outcome.message));
    QVERIFY(outcome.message.size() > QStringLiteral("Could not write %1: ").arg(part).size());
    // The part file is opened before the request is sent, so a local problem costs no download and
    // is not blamed on the mirror.
    QCOMPARE(m_mirrorA->requestCount(), 0);
}

// Unlike a part file that cannot be opened, which ends the installation, a write that fails midway
// only fails the current mirror and the next one is tried.
void TestPrerequisiteInstaller::failedPartWriteFailsTheMirror()
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full on this system");
    // The first mirror's bytes go to a device that refuses every write.
    const QString cache = m_dir->filePath(QStringLiteral("prerequisites"));
    QVERIFY(QDir().mkpath(cache));
    // The part file's name is a link to the device, so opening it works and only the writing
    // fails. The second mirror can succeed only if the link itself is removed after the first
    // attempt, so that a real file takes its place.
    QVERIFY(QFile::link(QStringLiteral("/dev/full"),
                        QDir(cache).filePath(QStringLiteral("sample-runtime.exe.part"))));
    auto recorder = std::make_shared<Recorder>();
    const Outcome outcome
        = runInstaller({ m_mirrorA->mirrorUrl(), m_mirrorB->mirrorUrl() },
                       { sampleInfo(m_installer) }, recordingHooks(recorder), cache);
    QVERIFY2(outcome.ok, qPrintable(outcome.message));
    QCOMPARE(m_mirrorA->requestCount(), 1);
    QCOMPARE(m_mirrorB->requestCount(), 1);
    QCOMPARE(recorder->runPaths.size(), 1);
}

// The second run returns 0, which would normally be confirmed, and isInstalled answers false. The
// success therefore shows that a pending restart from the first item switches confirmation off for
// those after it.
void TestPrerequisiteInstaller::restartSkipsLaterConfirmation()
{
    auto recorder = std::make_shared<Recorder>();
    recorder->codes = { 3010, 0 };
    recorder->installed = false;
    PrerequisiteInfo second = sampleInfo(m_installer, QStringLiteral("second"));
    const Outcome outcome
        = runInstaller({ m_mirrorA->mirrorUrl() }, { sampleInfo(m_installer), second },
                       recordingHooks(recorder), m_dir->filePath(QStringLiteral("prerequisites")));
    QVERIFY(outcome.ok);
    // The need for a restart sticks: the 0 from the last item must not clear it.
    QVERIFY(outcome.restartNeeded);
    QCOMPARE(recorder->runPaths.size(), 2);
    QVERIFY(recorder->installedAsked.isEmpty());
}

// Items are not merged by id. Each entry goes through its own download, run and confirmation, here
// with the recorder's defaults: code 0 and installed.
void TestPrerequisiteInstaller::duplicateIdRunsTwice()
{
    auto recorder = std::make_shared<Recorder>();
    const Outcome outcome = runInstaller(
        { m_mirrorA->mirrorUrl() }, { sampleInfo(m_installer), sampleInfo(m_installer) },
        recordingHooks(recorder), m_dir->filePath(QStringLiteral("prerequisites")));
    QVERIFY(outcome.ok);
    // The first success deletes the cached installer, so the second downloads it again.
    QCOMPARE(m_mirrorA->requestCount(), 2);
    QCOMPARE(recorder->runPaths.size(), 2);
    QCOMPARE(recorder->installedAsked.size(), 2);
}

// The first item is declined with 1223. The second would get 0 and succeed if it were reached,
// which would show as another run or another outcome.
void TestPrerequisiteInstaller::nothingHappensAfterAFailure()
{
    auto recorder = std::make_shared<Recorder>();
    recorder->codes = { 1223, 0 };
    const Outcome outcome
        = runInstaller({ m_mirrorA->mirrorUrl() },
                       { sampleInfo(m_installer), sampleInfo(m_installer, QStringLiteral("b")) },
                       recordingHooks(recorder), m_dir->filePath(QStringLiteral("prerequisites")));
    QCOMPARE(outcome.emissions, 1);
    QVERIFY(!outcome.ok);
    // This is the check that proves the stop. A request count of 1 would not be enough, because
    // the failed item leaves its installer in the cache and the second item uses the same file
    // name.
    QCOMPARE(recorder->runPaths.size(), 1);
    QCOMPARE(m_mirrorA->requestCount(), 1);
}

// Without a digest no download could ever be verified, so the mirror is not even asked. The user
// sees the same message as for a failed download.
void TestPrerequisiteInstaller::unknownDigestIsNeverRun()
{
    auto recorder = std::make_shared<Recorder>();
    PrerequisiteInfo info = sampleInfo(m_installer);
    info.sha256.clear();
    const Outcome outcome
        = runInstaller({ m_mirrorA->mirrorUrl() }, { info }, recordingHooks(recorder),
                       m_dir->filePath(QStringLiteral("prerequisites")));
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message,
             QStringLiteral("Could not download the Sample Runtime. Check your connection and "
                            "select Play to try again."));
    QCOMPARE(m_mirrorA->requestCount(), 0);
    QVERIFY(recorder->runPaths.isEmpty());
}

void TestPrerequisiteInstaller::installerReplacedBeforeItsRunIsNotRun()
{
    // Someone swaps the verified installer for a runnable program of their own just before the
    // default run hook takes it: it must check the file again and run nothing.
    const QString marker = m_dir->filePath(QStringLiteral("ran"));
    auto recorder = std::make_shared<Recorder>();
    PrerequisiteHooks hooks = recordingHooks(recorder);
    // Only the run hook is replaced. It overwrites the file after the installer has verified it
    // and then calls the real run function, so the check that must catch the change is the one
    // inside runElevatedInstaller().
    hooks.run = [marker](const PrerequisiteInfo &info, const QString &path) {
        test::writeScript(path, "touch '" + marker.toUtf8() + "'\n");
        return runElevatedInstaller(info, path);
    };
    const Outcome outcome = runInstaller({ m_mirrorA->mirrorUrl() }, { sampleInfo(m_installer) },
                                         hooks, m_dir->filePath(QStringLiteral("prerequisites")));
    QCOMPARE(outcome.emissions, 1);
    QVERIFY(!outcome.ok);
    // The refusal comes back as -1 and is reported like any other unexpected exit code, with no
    // confirmation asked.
    QCOMPARE(outcome.message,
             QStringLiteral("The Sample Runtime did not install (error -1). Restart your PC and "
                            "select Play to try again."));
    QVERIFY(!QFile::exists(marker));
    QVERIFY(recorder->installedAsked.isEmpty());
}

// The expected number counts list entries, not distinct ids: an id listed twice and missing gives
// 2, which matches how the installer treats duplicates. Unknown ids, also those that differ only
// in case, are dropped without an error.
void TestPrerequisiteInstaller::missingPrerequisites_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<int>("expected");
    QTest::addRow("known and missing") << QStringList { "vcredist-2022-x64" } << false << 1;
    QTest::addRow("known and installed") << QStringList { "vcredist-2022-x64" } << true << 0;
    QTest::addRow("unknown skipped")
        << QStringList { "directx-9", "vcredist-2022-x64" } << false << 1;
    QTest::addRow("case matters") << QStringList { "VCRedist-2022-x64" } << false << 0;
    QTest::addRow("listed twice") << QStringList { "vcredist-2022-x64", "vcredist-2022-x64" }
                                  << false << 2;
    QTest::addRow("none") << QStringList {} << false << 0;
}

void TestPrerequisiteInstaller::missingPrerequisites()
{
    QFETCH(QStringList, ids);
    QFETCH(bool, installed);
    QFETCH(int, expected);
    auto recorder = std::make_shared<Recorder>();
    recorder->installed = installed;
    // The ql:: is needed because this test function has the same name and would hide the free
    // function inside the class.
    const QList<PrerequisiteInfo> missing = ql::missingPrerequisites(ids, recordingHooks(recorder));
    QCOMPARE(missing.size(), expected);
    for (const PrerequisiteInfo &info : missing)
        QCOMPARE(info.id, QStringLiteral("vcredist-2022-x64"));
}

// Pins the built-in entry field by field, so moving to another runtime version means changing the
// table and this test together. The file name carries the version too, which keeps an older cached
// installer from being found under the new name.
void TestPrerequisiteInstaller::builtInTable()
{
    QCOMPARE(knownPrerequisites().size(), 1);
    const PrerequisiteInfo *info = findPrerequisite(QStringLiteral("vcredist-2022-x64"));
    QVERIFY(info);
    QCOMPARE(info->displayName, QStringLiteral("Microsoft Visual C++ Runtime"));
    QCOMPARE(info->fileName, QStringLiteral("vc_redist.x64-14.51.36247.exe"));
    QCOMPARE(info->size, qint64(18731856));
    QCOMPARE(QList<int>({ info->major, info->minor, info->build, info->rbld }),
             QList<int>({ 14, 51, 36247, 0 }));
    // The digest is a build setting: either a real digest or empty (then never run).
    QVERIFY(info->sha256.isEmpty() || info->sha256.size() == 64);
    QVERIFY(!findPrerequisite(QStringLiteral("other")));
    QVERIFY(defaultPrerequisiteHooks().isInstalled);
    QVERIFY(defaultPrerequisiteHooks().run);
}

// Uses the real hooks throughout. The mirror holds only sample-runtime.exe, so the built-in
// installer cannot be fetched from it even when a digest is known.
void TestPrerequisiteInstaller::builtInRuntimeWithDefaultHooks()
{
    // No runtime in this system's registry: it is missing. Its installer is either not known to
    // this build (no digest) or not on the mirror: either way unavailable, and nothing runs.
    const QList<PrerequisiteInfo> missing = ql::missingPrerequisites(
        { QStringLiteral("vcredist-2022-x64") }, defaultPrerequisiteHooks());
    QCOMPARE(missing.size(), 1);
    const Outcome outcome
        = runInstaller({ m_mirrorA->mirrorUrl() }, missing, defaultPrerequisiteHooks(),
                       m_dir->filePath(QStringLiteral("prerequisites")));
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message,
             QStringLiteral("Could not download the Microsoft Visual C++ Runtime. Check your "
                            "connection and select Play to try again."));
    QVERIFY(!QFile::exists(
        m_dir->filePath(QStringLiteral("prerequisites/vc_redist.x64-14.51.36247.exe"))));
}

void TestPrerequisiteInstaller::runtimeRegistryVersions_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("installedValue");
    QTest::addColumn<QList<int>>("version");
    QTest::addColumn<bool>("expected");
    const QString id = QStringLiteral("vcredist-2022-x64");
    QTest::addRow("exactly required") << id << 1 << QList<int> { 14, 51, 36247, 0 } << true;
    QTest::addRow("one build lower") << id << 1 << QList<int> { 14, 51, 36246, 9 } << false;
    QTest::addRow("older minor") << id << 1 << QList<int> { 14, 50, 40000, 0 } << false;
    QTest::addRow("newer major") << id << 1 << QList<int> { 15, 0, 0, 0 } << true;
    QTest::addRow("later rebuild") << id << 1 << QList<int> { 14, 51, 36247, 3 } << true;
    // The version would be enough, but Installed is 0 and that overrides it.
    QTest::addRow("not marked installed") << id << 0 << QList<int> { 15, 0, 0, 0 } << false;
    // -1 means the Installed value is not written at all, and the empty list leaves out the four
    // version values, so the key has nothing in the 64-bit view.
    QTest::addRow("no values at all") << id << -1 << QList<int> {} << false;
    QTest::addRow("other id") << QStringLiteral("directx") << 1 << QList<int> { 15, 0, 0, 0 }
                              << false;
}

void TestPrerequisiteInstaller::runtimeRegistryVersions()
{
    QFETCH(QString, id);
    QFETCH(int, installedValue);
    QFETCH(QList<int>, version);
    QFETCH(bool, expected);
    // A new folder for each row, so no value from an earlier row is left in the registry. It is
    // declared before the registry and so outlives it.
    QTemporaryDir folder;
    const auto registry = platform::createRegistryAt(folder.path().toStdString());
    const std::u16string key = u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
    // QVERIFY returns from the function it stands in, here only the lambda. A failed write marks
    // the test as failed, but the rows' later lines still run.
    const auto write = [&](const char16_t *name, int value) {
        QVERIFY(registry->writeDword(platform::RegistryRoot::LocalMachine,
                                     platform::RegistryView::View64, key, name, quint32(value)));
    };
    if (installedValue >= 0)
        write(u"Installed", installedValue);
    // Same order as the parts in the version column, which therefore must not hold more than four
    // numbers.
    const char16_t *names[] = { u"Major", u"Minor", u"Bld", u"Rbld" };
    for (int i = 0; i < version.size(); ++i)
        write(names[i], version.at(i));
    // The 32-bit view holds a newer runtime: it must not count.
    registry->writeDword(platform::RegistryRoot::LocalMachine, platform::RegistryView::View32, key,
                         u"Installed", 1);
    registry->writeDword(platform::RegistryRoot::LocalMachine, platform::RegistryView::View32, key,
                         u"Major", 99);
    // A copy of the table entry with only the id exchanged, so the "other id" row fails because of
    // its id and not because of the version it asks for.
    PrerequisiteInfo info = *findPrerequisite(QStringLiteral("vcredist-2022-x64"));
    info.id = id;
    QCOMPARE(isVcRuntimeInstalledIn(*registry, info), expected);
}

void TestPrerequisiteInstaller::defaultRunHook_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("expected");
    QTest::addRow("exit code passed through") << "good" << 17;
    QTest::addRow("digest no longer matches") << "replaced" << -1;
    QTest::addRow("missing file") << "missing" << -1;
    QTest::addRow("no known digest") << "nodigest" << -1;
}

// Calls the real run function directly, without an installer object around it, and tells from a
// file written by the script whether anything was started.
void TestPrerequisiteInstaller::defaultRunHook()
{
    QFETCH(QString, kind);
    QFETCH(int, expected);
    // On this system the elevated run is a plain start: a script stands in for the installer.
    const QString args = m_dir->filePath(QStringLiteral("args.txt"));
    // The script writes each argument followed by a bar, so the file shows their number, order and
    // boundaries. Exit code 17 cannot be confused with plain success or with the -1 of a refusal.
    const QByteArray script = "#!/bin/sh\nprintf '%s|' \"$@\" > '" + args.toUtf8() + "'\nexit 17\n";
    const QString path = m_dir->filePath(QStringLiteral("installer.sh"));
    PrerequisiteInfo info;
    info.id = QStringLiteral("rt");
    info.sha256 = test::sha256Of(script);
    info.size = script.size();
    if (kind != QLatin1String("missing")) {
        QVERIFY(test::writeFile(path, script));
        // The script must be executable to be started. Changing permissions leaves the content
        // alone, so the digest still matches.
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The size still fits the file, so it has to be the digest that makes the function refuse.
    if (kind == QLatin1String("replaced"))
        info.sha256 = test::sha256Of("something else");
    if (kind == QLatin1String("nodigest"))
        info.sha256.clear();
    QCOMPARE(runElevatedInstaller(info, path), expected);
    if (kind == QLatin1String("good"))
        QCOMPARE(test::readFile(args), QByteArray("/install|/quiet|/norestart|"));
    else
        QVERIFY(!QFile::exists(args));
}

// Runs on a QCoreApplication, so the tests need no display; the "GUI thread" of the recorder is
// simply the main thread here. The moc file is included below because the class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPrerequisiteInstaller)
#include "tst_prerequisiteinstaller.moc"
