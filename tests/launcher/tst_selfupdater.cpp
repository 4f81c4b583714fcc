// The self-updater against the launcher routes of the local service, with recording hooks in
// place of the setup checks and the detached start.
#include "core/apiclient.h"
#include "core/serviceconfig.h"
#include "devservice/httpserver.h"
#include "devservice/launcherroutes.h"
#include "launcher/selfupdater.h"
#include "launcher/setupverification.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace ql;

namespace {

struct Calls
{
    QMutex mutex;
    QStringList verified; // "path|version" per verify call
    QList<bool> verifyOffGui;
    bool verifyResult = true;
    QString reason = QStringLiteral("signature check failed (0x800b0100)");
    std::function<void(const QString &path)> duringVerify;
    QStringList launchedPrograms;
    QList<QStringList> launchedArguments;
    bool launchResult = true;
    QThread *gui = QThread::currentThread();
};

SelfUpdateHooks recordingHooks(const std::shared_ptr<Calls> &calls)
{
    SelfUpdateHooks hooks;
    hooks.verify = [calls](const QString &path, const QString &version, QString *reason) {
        QMutexLocker lock(&calls->mutex);
        calls->verified.append(path + u'|' + version);
        calls->verifyOffGui.append(QThread::currentThread() != calls->gui);
        if (calls->duringVerify)
            calls->duringVerify(path);
        if (!calls->verifyResult && reason)
            *reason = calls->reason;
        return calls->verifyResult;
    };
    hooks.launch = [calls](const QString &program, const QStringList &arguments) {
        calls->launchedPrograms.append(program);
        calls->launchedArguments.append(arguments);
        return calls->launchResult;
    };
    return hooks;
}

QString setupName(const QString &version)
{
    return QStringLiteral("QuorLaunch-%1-Setup.exe").arg(version);
}

} // namespace

class TestSelfUpdater : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void versionRules_data();
    void versionRules();
    void offerValidation_data();
    void offerValidation();
    void downloadOutcomes_data();
    void downloadOutcomes();
    void rejectedOfferIsNotFetchedAgain();
    void setupAlreadyOnDisk_data();
    void setupAlreadyOnDisk();
    void setupOnDiskIsHashedOffTheGuiThread();
    void checkWhileDownloadingSendsNothing();
    void checkWhileReadyStaysReady();
    void failedNewerDownloadKeepsTheReadySetup_data();
    void failedNewerDownloadKeepsTheReadySetup();
    void newerSetupReplacesTheReadyOne();
    void applyModes_data();
    void applyModes();
    void applyWhenNotReady();
    void applyRejectsAFailedCheck();
    void applyRejectsASetupChangedDuringItsCheck();
    void setupRefusedAtApplyIsNotFetchedAgain();
    void resumeDownloaded_data();
    void resumeDownloaded();
    void takeFailedVersion_data();
    void takeFailedVersion();
    void carryFailedVersion();
    void skipFileWriteFailureIsLogged();
    void defaultHooksNeverMakeAnUnsignedSetupReady();

private:
    std::unique_ptr<SelfUpdater> makeUpdater(const std::shared_ptr<Calls> &calls,
                                             bool allowHttp = true);
    void waitUntilSettled(SelfUpdater &updater);
    void addSetup(const QString &version, const QByteArray &bytes);
    // Runs a check for the offer and waits until the updater is Ready.
    void becomeReady(SelfUpdater &updater, const QString &version);
    QString setupPath(const QString &version) const;

    dev::HttpServer m_server;
    std::unique_ptr<dev::LauncherRoutes> m_routes;
    QNetworkAccessManager m_network;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<QTemporaryDir> m_dir;
    QHash<QString, QByteArray> m_setups;
};

void TestSelfUpdater::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_server.listen());
    m_api = std::make_unique<ApiClient>(m_server.baseUrl().toString(), &m_network, nullptr);
}

void TestSelfUpdater::init()
{
    m_routes.reset();
    m_routes = std::make_unique<dev::LauncherRoutes>(&m_server);
    m_server.clearLog();
    m_dir = std::make_unique<QTemporaryDir>();
    m_setups.clear();
    for (const char *version : { "0.5.0", "0.5.0.0", "0.6.0", "1.2.0" })
        addSetup(QString::fromLatin1(version), test::sampleBytes(200000, version[2]));
}

void TestSelfUpdater::cleanup()
{
    // Pool tasks of a test post back to an updater that may be gone: let them drain.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

std::unique_ptr<SelfUpdater> TestSelfUpdater::makeUpdater(const std::shared_ptr<Calls> &calls,
                                                          bool allowHttp)
{
    const ServiceConfig config(m_server.baseUrl().toString(), m_server.baseUrl().toString(),
                               QString(), allowHttp);
    return std::make_unique<SelfUpdater>(m_api.get(), &m_network, config, QStringLiteral("0.4.0"),
                                         m_dir->filePath(QStringLiteral("updates")), m_dir->path(),
                                         recordingHooks(calls));
}

void TestSelfUpdater::waitUntilSettled(SelfUpdater &updater)
{
    QTRY_VERIFY_WITH_TIMEOUT(updater.state() != SelfUpdater::Checking
                                 && updater.state() != SelfUpdater::Downloading,
                             20000);
}

void TestSelfUpdater::addSetup(const QString &version, const QByteArray &bytes)
{
    m_setups.insert(version, bytes);
    m_routes->setups()->addFile(setupName(version), bytes);
}

QString TestSelfUpdater::setupPath(const QString &version) const
{
    return m_dir->filePath(QStringLiteral("updates/") + setupName(version));
}

void TestSelfUpdater::becomeReady(SelfUpdater &updater, const QString &version)
{
    m_routes->setOffer(m_routes->offerFor(version, m_setups.value(version)));
    updater.check();
    // A Ready updater stays Ready while it asks: wait for the offer to be taken first.
    QTRY_COMPARE_WITH_TIMEOUT(updater.latestVersion(), version, 20000);
    waitUntilSettled(updater);
    QCOMPARE(updater.state(), int(SelfUpdater::Ready));
}

void TestSelfUpdater::versionRules_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("aParses");
    QTest::addColumn<int>("order");
    QTest::addRow("equal") << "1.2.3"
                           << "1.2.3" << true << 0;
    QTest::addRow("trailing zero ignored") << "1.2.0"
                                           << "1.2" << true << 0;
    QTest::addRow("four parts equal to three") << "0.5.0.0"
                                               << "0.5.0" << true << 0;
    QTest::addRow("fourth part counts") << "0.5.0.7"
                                        << "0.5.0" << true << 1;
    QTest::addRow("numeric not textual") << "0.10.0"
                                         << "0.9.9" << true << 1;
    QTest::addRow("older") << "0.3.9"
                           << "0.4.0" << true << -1;
    QTest::addRow("six-digit parts") << "999999.1"
                                     << "999998" << true << 1;
    QTest::addRow("five parts invalid") << "1.2.3.4.5"
                                        << "0.0.1" << false << -1;
    QTest::addRow("seven digits invalid") << "1234567"
                                          << "0.0.1" << false << -1;
    QTest::addRow("letter first invalid") << "v1.2"
                                          << "0.0.1" << false << -1;
    QTest::addRow("empty invalid") << ""
                                   << "0.0.1" << false << -1;
    QTest::addRow("trailing dot invalid") << "1.2."
                                          << "0.0.1" << false << -1;
    QTest::addRow("blank around invalid") << " 1.2"
                                          << "0.0.1" << false << -1;
    QTest::addRow("other-script digits invalid")
        << QStringLiteral("\u0661.2") << "0.0.1" << false << -1;
    QTest::addRow("two invalid are equal") << "x"
                                           << "y" << false << 0;
}

void TestSelfUpdater::versionRules()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, aParses);
    QFETCH(int, order);
    QVersionNumber number;
    QCOMPARE(parseLauncherVersion(a, &number), aParses);
    const int result = compareLauncherVersions(a, b);
    QCOMPARE(result < 0 ? -1 : result > 0 ? 1 : 0, order);
    const int reverse = compareLauncherVersions(b, a);
    QCOMPARE(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -order);
}

void TestSelfUpdater::offerValidation_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("allowHttp");
    QTest::addColumn<QString>("skipped");
    QTest::addColumn<bool>("fetched");

    const QJsonValue none;
    QTest::addRow("good offer") << "0.5.0"
                                << "" << none << true << "" << true;
    QTest::addRow("size 0") << "0.5.0"
                            << "size" << QJsonValue(0) << true << "" << false;
    QTest::addRow("size negative") << "0.5.0"
                                   << "size" << QJsonValue(-5) << true << "" << false;
    QTest::addRow("size above 512 MiB") << "0.5.0"
                                        << "size" << QJsonValue(536870913.0) << true << "" << false;
    QTest::addRow("size 512 MiB accepted")
        << "0.5.0"
        << "size" << QJsonValue(536870912.0) << true << "" << true;
    QTest::addRow("size fractional") << "0.5.0"
                                     << "size" << QJsonValue(1.5) << true << "" << false;
    QTest::addRow("size as text") << "0.5.0"
                                  << "size" << QJsonValue("200000") << true << "" << false;
    QTest::addRow("digest in upper case") << "0.5.0"
                                          << "sha256" << QJsonValue("UPPER") << true << "" << true;
    QTest::addRow("digest 63 characters")
        << "0.5.0"
        << "sha256" << QJsonValue(QString(63, u'a')) << true << "" << false;
    QTest::addRow("digest 65 characters")
        << "0.5.0"
        << "sha256" << QJsonValue(QString(65, u'a')) << true << "" << false;
    QTest::addRow("digest not hex")
        << "0.5.0"
        << "sha256" << QJsonValue(QString(63, u'a') + u'g') << true << "" << false;
    QTest::addRow("version five parts")
        << "0.5.0"
        << "version" << QJsonValue("0.5.0.0.1") << true << "" << false;
    QTest::addRow("version seven digits")
        << "0.5.0"
        << "version" << QJsonValue("1000000") << true << "" << false;
    QTest::addRow("version with a letter")
        << "0.5.0"
        << "version" << QJsonValue("v0.5.0") << true << "" << false;
    QTest::addRow("version not newer") << "0.5.0"
                                       << "version" << QJsonValue("0.4.0.0") << true << "" << false;
    QTest::addRow("version older") << "0.5.0"
                                   << "version" << QJsonValue("0.3") << true << "" << false;
    QTest::addRow("skipped version") << "0.5.0"
                                     << "" << none << true << "0.5.0" << false;
    QTest::addRow("skipped as text only") << "0.5.0.0"
                                          << "" << none << true << "0.5.0" << true;
    QTest::addRow("http refused by the rule") << "0.5.0"
                                              << "" << none << false << "" << false;
    QTest::addRow("host-less URL")
        << "0.5.0"
        << "urls" << QJsonValue(QJsonArray { "http:///setup.exe" }) << true << "" << false;
    QTest::addRow("URL not a string")
        << "0.5.0"
        << "urls" << QJsonValue(QJsonArray { 42 }) << true << "" << false;
    QTest::addRow("no URLs") << "0.5.0"
                             << "urls" << QJsonValue(QJsonArray {}) << true << "" << false;
    QTest::addRow("not an object") << "0.5.0"
                                   << "!" << QJsonValue("[1,2]") << true << "" << false;
    QTest::addRow("status 500") << "0.5.0"
                                << "!" << QJsonValue(500) << true << "" << false;
    QTest::addRow("no answer") << "0.5.0"
                               << "!" << QJsonValue(0) << true << "" << false;
}

void TestSelfUpdater::offerValidation()
{
    QFETCH(QString, version);
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, allowHttp);
    QFETCH(QString, skipped);
    QFETCH(bool, fetched);

    QJsonObject offer
        = m_routes->offerFor(version, m_setups.value(version), {}, QStringLiteral("Notes"));
    if (key == QLatin1String("sha256") && value.toString() == QLatin1String("UPPER"))
        offer.insert(key, offer.value(key).toString().toUpper());
    else if (key == QLatin1String("!") && value.isString())
        m_routes->setLatestReply(dev::HttpReply::json(value.toString().toUtf8()));
    else if (key == QLatin1String("!") && value.toInt() == 0)
        m_routes->setLatestReply(dev::HttpReply::noAnswer());
    else if (key == QLatin1String("!"))
        m_routes->setLatestReply(dev::HttpReply::withStatus(value.toInt()));
    else if (!key.isEmpty())
        offer.insert(key, value);
    if (key != QLatin1String("!"))
        m_routes->setOffer(offer);
    if (!skipped.isEmpty())
        QVERIFY(test::writeFile(m_dir->filePath(QStringLiteral("update-skip.txt")),
                                "\n" + skipped.toUtf8() + " \n"));

    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls, allowHttp);
    QSignalSpy changed(updater.get(), &SelfUpdater::stateChanged);
    updater->check();
    QCOMPARE(updater->state(), int(SelfUpdater::Checking));
    waitUntilSettled(*updater);
    // Qt sends a GET once more when the connection closes without an answer.
    QCOMPARE(m_routes->latestRequests(),
             key == QLatin1String("!") && value == QJsonValue(0) ? 2 : 1);
    const auto request = m_server.lastRequest(QStringLiteral("/v1/launcher/latest"));
    QVERIFY(request);
    QCOMPARE(request->pathWithQuery(),
             QStringLiteral("/v1/launcher/latest?platform=windows&arch=x64"));
    QVERIFY(!request->hasHeader("Authorization"));
    QCOMPARE(m_routes->setups()->requestCount() > 0, fetched);
    const bool whole = fetched && key != QLatin1String("size");
    QCOMPARE(updater->state(), int(whole ? SelfUpdater::Ready : SelfUpdater::Idle));
    if (whole) {
        QCOMPARE(updater->latestVersion(), version);
        QCOMPARE(updater->notes(), QStringLiteral("Notes"));
        QVERIFY(QFile::exists(setupPath(version)));
    }
    // Every change was announced, none twice in a row for the same state.
    QVERIFY(changed.count() >= 2);
}

void TestSelfUpdater::downloadOutcomes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("secondUrl");
    QTest::addColumn<bool>("verifies");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("requests");

    QTest::addRow("good") << "" << false << true << int(SelfUpdater::Ready) << 1;
    QTest::addRow("slow but whole") << "slow" << false << true << int(SelfUpdater::Ready) << 1;
    QTest::addRow("404, next URL good") << "404" << true << true << int(SelfUpdater::Ready) << 2;
    QTest::addRow("wrong digest, next URL good")
        << "wrong" << true << true << int(SelfUpdater::Ready) << 2;
    QTest::addRow("oversized, next URL good")
        << "oversized" << true << true << int(SelfUpdater::Ready) << 2;
    QTest::addRow("short, next URL good")
        << "short" << true << true << int(SelfUpdater::Ready) << 2;
    QTest::addRow("only URL fails") << "wrong" << false << true << int(SelfUpdater::Idle) << 1;
    QTest::addRow("rejected by the check") << "" << false << false << int(SelfUpdater::Idle) << 1;
}

void TestSelfUpdater::downloadOutcomes()
{
    QFETCH(QString, fault);
    QFETCH(bool, secondUrl);
    QFETCH(bool, verifies);
    QFETCH(int, state);
    QFETCH(int, requests);

    const QByteArray bytes = m_setups.value(QStringLiteral("0.5.0"));
    m_routes->setups()->addFile(QStringLiteral("first.exe"), bytes);
    m_routes->setups()->addFile(QStringLiteral("second.exe"), bytes);
    dev::SingleFileFault f;
    if (fault == QLatin1String("404"))
        f.status = 404;
    else if (fault == QLatin1String("wrong"))
        f.wrongBytes = true;
    else if (fault == QLatin1String("oversized"))
        f.extraBytes = 10;
    else if (fault == QLatin1String("short"))
        f.truncateAfter = 1000;
    else if (fault == QLatin1String("slow"))
        f.bytesPerSecond = 1000000;
    m_routes->setups()->setFault(QStringLiteral("first.exe"), f);
    QStringList urls { m_routes->setupUrl(QStringLiteral("first.exe")) };
    if (secondUrl)
        urls.append(m_routes->setupUrl(QStringLiteral("second.exe")));
    m_routes->setOffer(m_routes->offerFor(QStringLiteral("0.5.0"), bytes, urls));

    auto calls = std::make_shared<Calls>();
    calls->verifyResult = verifies;
    auto updater = makeUpdater(calls);
    if (!verifies)
        QTest::ignoreMessage(QtWarningMsg,
                             "QuorLaunch update rejected: signature check failed (0x800b0100)");
    updater->check();
    waitUntilSettled(*updater);
    QCOMPARE(updater->state(), state);
    QCOMPARE(m_routes->setups()->requestCount(), requests);
    const bool ready = state == SelfUpdater::Ready;
    QCOMPARE(QFile::exists(setupPath(QStringLiteral("0.5.0"))), ready);
    QVERIFY(!QFile::exists(setupPath(QStringLiteral("0.5.0")) + QStringLiteral(".part")));
    if (ready || !verifies) {
        // The check ran once, on the pool, on the renamed file.
        QCOMPARE(calls->verified,
                 QStringList { setupPath(QStringLiteral("0.5.0")) + QStringLiteral("|0.5.0") });
        QCOMPARE(calls->verifyOffGui, QList<bool> { true });
    } else {
        QVERIFY(calls->verified.isEmpty());
    }
    QVERIFY(calls->launchedPrograms.isEmpty());
}

void TestSelfUpdater::rejectedOfferIsNotFetchedAgain()
{
    auto calls = std::make_shared<Calls>();
    calls->verifyResult = false;
    auto updater = makeUpdater(calls);
    m_routes->setOffer(
        m_routes->offerFor(QStringLiteral("0.5.0"), m_setups.value(QStringLiteral("0.5.0"))));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^QuorLaunch update rejected: ")));
    updater->check();
    waitUntilSettled(*updater);
    QCOMPARE(m_routes->setups()->requestCount(), 1);
    // The same release again in this run: asked about, not downloaded.
    updater->check();
    waitUntilSettled(*updater);
    QCOMPARE(m_routes->latestRequests(), 2);
    QCOMPARE(m_routes->setups()->requestCount(), 1);
    QCOMPARE(updater->state(), int(SelfUpdater::Idle));
    // A new build of that version (another digest) is a new offer.
    calls->verifyResult = true;
    m_routes->setups()->addFile(QStringLiteral("rebuilt.exe"), test::sampleBytes(1000, 'r'));
    m_routes->setOffer(m_routes->offerFor(QStringLiteral("0.5.0"), test::sampleBytes(1000, 'r'),
                                          { m_routes->setupUrl(QStringLiteral("rebuilt.exe")) }));
    updater->check();
    waitUntilSettled(*updater);
    QCOMPARE(updater->state(), int(SelfUpdater::Ready));
}

void TestSelfUpdater::setupAlreadyOnDisk_data()
{
    QTest::addColumn<bool>("rightDigest");
    QTest::addRow("right digest, not fetched") << true;
    QTest::addRow("wrong digest, replaced") << false;
}

void TestSelfUpdater::setupAlreadyOnDisk()
{
    QFETCH(bool, rightDigest);
    const QByteArray bytes = m_setups.value(QStringLiteral("0.5.0"));
    QVERIFY(test::writeFile(setupPath(QStringLiteral("0.5.0")),
                            rightDigest ? bytes : QByteArray("old")));
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    m_routes->setOffer(m_routes->offerFor(QStringLiteral("0.5.0"), bytes));
    updater->check();
    waitUntilSettled(*updater);
    QCOMPARE(updater->state(), int(SelfUpdater::Ready));
    QCOMPARE(m_routes->setups()->requestCount(), rightDigest ? 0 : 1);
    QCOMPARE(test::readFile(setupPath(QStringLiteral("0.5.0"))), bytes);
    QCOMPARE(calls->verifyOffGui, QList<bool> { true });
}

void TestSelfUpdater::setupOnDiskIsHashedOffTheGuiThread()
{
    // The setup on disk is a pipe whose writer sends its bytes only once this thread has come
    // back to its event loop: were the setup hashed here, the offer could never settle in time.
    const QByteArray bytes = m_setups.value(QStringLiteral("0.5.0"));
    const QByteArray path = QFile::encodeName(setupPath(QStringLiteral("0.5.0")));
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("updates"))));
    QVERIFY(::mkfifo(path.constData(), 0600) == 0);
    QSemaphore guiFree;
    std::atomic<bool> wroteAfterGui { false };
    std::unique_ptr<QThread> writer(QThread::create([&] {
        const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC); // waits for the reader
        wroteAfterGui = guiFree.tryAcquire(1, 20000);
        qint64 done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        if (fd >= 0)
            ::close(fd);
    }));
    writer->start();
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    m_routes->setOffer(m_routes->offerFor(QStringLiteral("0.5.0"), bytes));
    updater->check();
    QTRY_COMPARE(updater->state(), int(SelfUpdater::Downloading));
    guiFree.release();
    waitUntilSettled(*updater);
    QVERIFY(writer->wait(30000));
    QVERIFY(wroteAfterGui);
    QCOMPARE(updater->state(), int(SelfUpdater::Ready));
    QCOMPARE(m_routes->setups()->requestCount(), 0);
    QCOMPARE(calls->verifyOffGui, QList<bool> { true });
}

void TestSelfUpdater::checkWhileDownloadingSendsNothing()
{
    dev::SingleFileFault slow;
    slow.bytesPerSecond = 400000; // about half a second for the setup
    m_routes->setups()->setFault(setupName(QStringLiteral("0.5.0")), slow);
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    m_routes->setOffer(
        m_routes->offerFor(QStringLiteral("0.5.0"), m_setups.value(QStringLiteral("0.5.0"))));
    updater->check();
    QTRY_COMPARE(updater->state(), int(SelfUpdater::Downloading));
    updater->check();
    QCOMPARE(updater->state(), int(SelfUpdater::Downloading));
    waitUntilSettled(*updater);
    QCOMPARE(m_routes->latestRequests(), 1);
    QCOMPARE(updater->state(), int(SelfUpdater::Ready));
}

void TestSelfUpdater::checkWhileReadyStaysReady()
{
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    becomeReady(*updater, QStringLiteral("0.5.0"));
    QSignalSpy changed(updater.get(), &SelfUpdater::stateChanged);
    // The state is Ready before and after the reply: wait for the reply to be handled itself.
    QSignalSpy replies(&m_network, &QNetworkAccessManager::finished);
    updater->check();
    QCOMPARE(updater->state(), int(SelfUpdater::Ready));
    QTRY_COMPARE(replies.count(), 1);
    QCOMPARE(m_routes->latestRequests(), 2);
    QCOMPARE(updater->state(), int(SelfUpdater::Ready));
    // A failing reply keeps it Ready, too.
    m_routes->setLatestReply(dev::HttpReply::withStatus(503));
    updater->check();
    QTRY_COMPARE(replies.count(), 2);
    QCOMPARE(m_routes->latestRequests(), 3);
    QCOMPARE(updater->state(), int(SelfUpdater::Ready));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(m_routes->setups()->requestCount(), 1);
}

void TestSelfUpdater::failedNewerDownloadKeepsTheReadySetup_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addRow("download fails") << "404";
    QTest::addRow("check rejects the newer setup") << "rejected";
}

void TestSelfUpdater::failedNewerDownloadKeepsTheReadySetup()
{
    QFETCH(QString, failure);
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    becomeReady(*updater, QStringLiteral("0.5.0"));
    if (failure == QLatin1String("404")) {
        dev::SingleFileFault missing;
        missing.status = 404;
        m_routes->setups()->setFault(setupName(QStringLiteral("0.6.0")), missing);
    } else {
        calls->verifyResult = false;
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^QuorLaunch update rejected: ")));
    }
    m_routes->setOffer(
        m_routes->offerFor(QStringLiteral("0.6.0"), m_setups.value(QStringLiteral("0.6.0"))));
    updater->check();
    QTRY_VERIFY(m_routes->setups()->requestCount(setupName(QStringLiteral("0.6.0"))) == 1);
    QTRY_COMPARE(updater->state(), int(SelfUpdater::Ready));
    QCOMPARE(updater->latestVersion(), QStringLiteral("0.5.0"));
    QVERIFY(QFile::exists(setupPath(QStringLiteral("0.5.0"))));
    QVERIFY(!QFile::exists(setupPath(QStringLiteral("0.6.0"))));
    // Quitting still applies the setup that is ready.
    calls->verifyResult = true;
    QVERIFY(updater->apply(2));
    QCOMPARE(calls->launchedPrograms, QStringList { setupPath(QStringLiteral("0.5.0")) });
}

void TestSelfUpdater::newerSetupReplacesTheReadyOne()
{
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    becomeReady(*updater, QStringLiteral("0.5.0"));
    QVERIFY(test::writeFile(setupPath(QStringLiteral("0.4.5")), "older"));
    QVERIFY(
        test::writeFile(setupPath(QStringLiteral("0.9.0")) + QStringLiteral(".part"), "left over"));
    QVERIFY(test::writeFile(m_dir->filePath(QStringLiteral("updates/notes.txt")), "kept"));
    becomeReady(*updater, QStringLiteral("0.6.0"));
    const QStringList left
        = QDir(m_dir->filePath(QStringLiteral("updates"))).entryList(QDir::Files, QDir::Name);
    QCOMPARE(left,
             QStringList({ setupName(QStringLiteral("0.6.0")), QStringLiteral("notes.txt") }));
    // An offer that is not newer than the ready one changes nothing.
    m_routes->setOffer(
        m_routes->offerFor(QStringLiteral("0.5.0"), m_setups.value(QStringLiteral("0.5.0"))));
    QSignalSpy replies(&m_network, &QNetworkAccessManager::finished);
    updater->check();
    QTRY_COMPARE(replies.count(), 1);
    QCOMPARE(m_routes->latestRequests(), 3);
    QCOMPARE(updater->latestVersion(), QStringLiteral("0.6.0"));
    QCOMPARE(updater->state(), int(SelfUpdater::Ready));
}

void TestSelfUpdater::applyModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("restart");
    QTest::addColumn<bool>("launches");
    QTest::addRow("0 shows") << 0 << "show" << true;
    QTest::addRow("1 minimized") << 1 << "minimized" << true;
    QTest::addRow("2 none") << 2 << "none" << true;
    QTest::addRow("7 none") << 7 << "none" << true;
    QTest::addRow("-1 none") << -1 << "none" << true;
    QTest::addRow("start fails") << 0 << "show" << false;
}

void TestSelfUpdater::applyModes()
{
    QFETCH(int, mode);
    QFETCH(QString, restart);
    QFETCH(bool, launches);
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    becomeReady(*updater, QStringLiteral("0.5.0"));
    calls->launchResult = launches;
    QCOMPARE(updater->apply(mode), launches);
    QCOMPARE(calls->verified.size(), 2);
    QCOMPARE(calls->verifyOffGui.last(), false);
    QCOMPARE(calls->launchedPrograms, QStringList { setupPath(QStringLiteral("0.5.0")) });
    QCOMPARE(calls->launchedArguments.first(),
             QStringList({ "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/UPDATE=1",
                           "/RESTART=" + restart,
                           "/STATE=" + QDir::toNativeSeparators(m_dir->path()) }));
    QCOMPARE(updater->state(), int(SelfUpdater::Ready));
}

void TestSelfUpdater::applyWhenNotReady()
{
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    QVERIFY(!updater->apply(0));
    QVERIFY(calls->verified.isEmpty());
    QVERIFY(calls->launchedPrograms.isEmpty());
}

void TestSelfUpdater::applyRejectsAFailedCheck()
{
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    becomeReady(*updater, QStringLiteral("0.5.0"));
    calls->verifyResult = false;
    calls->reason = QStringLiteral("signed by Someone, not Quorware Ltd");
    QTest::ignoreMessage(QtWarningMsg,
                         "QuorLaunch update rejected: signed by Someone, not Quorware Ltd");
    QVERIFY(!updater->apply(0));
    QCOMPARE(updater->state(), int(SelfUpdater::Idle));
    QVERIFY(!QFile::exists(setupPath(QStringLiteral("0.5.0"))));
    QVERIFY(calls->launchedPrograms.isEmpty());
}

void TestSelfUpdater::applyRejectsASetupChangedDuringItsCheck()
{
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    becomeReady(*updater, QStringLiteral("0.5.0"));
    // Someone swaps the file between its check and its start.
    calls->duringVerify = [](const QString &path) {
        QFile::remove(path);
        test::writeFile(path, "swapped");
    };
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^QuorLaunch update rejected: ")));
    QVERIFY(!updater->apply(0));
    QVERIFY(calls->launchedPrograms.isEmpty());
    QCOMPARE(updater->state(), int(SelfUpdater::Idle));
}

void TestSelfUpdater::setupRefusedAtApplyIsNotFetchedAgain()
{
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    becomeReady(*updater, QStringLiteral("0.5.0"));
    calls->verifyResult = false;
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^QuorLaunch update rejected: ")));
    QVERIFY(!updater->apply(0));
    QCOMPARE(updater->state(), int(SelfUpdater::Idle));
    // The same release is offered again in this run: asked about, not downloaded.
    updater->check();
    QTRY_COMPARE(m_routes->latestRequests(), 2);
    waitUntilSettled(*updater);
    QCOMPARE(updater->state(), int(SelfUpdater::Idle));
    QCOMPARE(m_routes->setups()->requestCount(), 1);
}

void TestSelfUpdater::resumeDownloaded_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("skipped");
    QTest::addColumn<bool>("verifies");
    QTest::addColumn<QString>("expected");
    QTest::addRow("nothing there") << QStringList {} << "" << true << "";
    QTest::addRow("one newer") << QStringList { "0.5.0" } << "" << true << "0.5.0";
    QTest::addRow("newest of two")
        << QStringList { "0.5.0", "0.10.1", "0.6.0" } << "" << true << "0.10.1";
    QTest::addRow("part files ignored")
        << QStringList { "0.5.0", "0.9.0.part" } << "" << true << "0.5.0";
    QTest::addRow("not newer ignored") << QStringList { "0.4.0", "0.3.0" } << "" << true << "";
    QTest::addRow("skipped ignored")
        << QStringList { "0.5.0", "0.6.0" } << "0.6.0" << true << "0.5.0";
    QTest::addRow("odd names ignored") << QStringList { "x.1", "0.5.0-beta" } << "" << true << "";
    QTest::addRow("rejected") << QStringList { "0.5.0" } << "" << false << "";
}

void TestSelfUpdater::resumeDownloaded()
{
    QFETCH(QStringList, files);
    QFETCH(QString, skipped);
    QFETCH(bool, verifies);
    QFETCH(QString, expected);
    for (const QString &file : files) {
        const QString name = file.endsWith(QLatin1String(".part"))
            ? setupName(file.chopped(5)) + QStringLiteral(".part")
            : setupName(file);
        QVERIFY(test::writeFile(m_dir->filePath(QStringLiteral("updates/") + name), "setup"));
    }
    if (!skipped.isEmpty())
        QVERIFY(
            test::writeFile(m_dir->filePath(QStringLiteral("update-skip.txt")), skipped.toUtf8()));
    auto calls = std::make_shared<Calls>();
    calls->verifyResult = verifies;
    auto updater = makeUpdater(calls);
    if (!verifies)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^QuorLaunch update rejected: ")));
    const bool ready = updater->resumeDownloaded();
    QCOMPARE(ready, !expected.isEmpty());
    QCOMPARE(updater->state(), int(ready ? SelfUpdater::Ready : SelfUpdater::Idle));
    if (ready)
        QCOMPARE(updater->latestVersion(), expected);
    if (!verifies)
        QVERIFY(!QFile::exists(setupPath(files.first())));
}

void TestSelfUpdater::takeFailedVersion_data()
{
    QTest::addColumn<QByteArray>("failed");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("setupDeleted");
    QTest::addRow("version with blanks") << QByteArray(" 0.5.0\n") << "0.5.0" << true;
    QTest::addRow("empty file") << QByteArray() << "" << false;
    QTest::addRow("not a version") << QByteArray("../0.5.0") << "../0.5.0" << false;
}

void TestSelfUpdater::takeFailedVersion()
{
    QFETCH(QByteArray, failed);
    QFETCH(QString, expected);
    QFETCH(bool, setupDeleted);
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    QCOMPARE(updater->takeFailedVersion(), QString()); // no file: nothing
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("update-skip.txt"))));

    QVERIFY(test::writeFile(m_dir->filePath(QStringLiteral("update-skip.txt")), "0.4.9"));
    QVERIFY(test::writeFile(m_dir->filePath(QStringLiteral("update-failed.txt")), failed));
    QVERIFY(test::writeFile(setupPath(QStringLiteral("0.5.0")), "setup"));
    QCOMPARE(updater->takeFailedVersion(), expected);
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("update-failed.txt"))));
    QCOMPARE(test::readFile(m_dir->filePath(QStringLiteral("update-skip.txt"))), expected.toUtf8());
    QCOMPARE(updater->skippedVersion(), expected);
    QCOMPARE(QFile::exists(setupPath(QStringLiteral("0.5.0"))), !setupDeleted);
}

void TestSelfUpdater::carryFailedVersion()
{
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    updater->carryFailedVersion();
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("update-skip.txt"))));
    QVERIFY(test::writeFile(m_dir->filePath(QStringLiteral("update-failed.txt")), "\t0.7.1 \r\n"));
    updater->carryFailedVersion();
    QCOMPARE(test::readFile(m_dir->filePath(QStringLiteral("update-skip.txt"))),
             QByteArray("0.7.1"));
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("update-failed.txt"))));
}

void TestSelfUpdater::skipFileWriteFailureIsLogged()
{
    // A folder where the skip file belongs: the version cannot be saved, and the log says so.
    auto calls = std::make_shared<Calls>();
    auto updater = makeUpdater(calls);
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("update-skip.txt"))));
    QVERIFY(test::writeFile(m_dir->filePath(QStringLiteral("update-failed.txt")), "0.7.1"));
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(QStringLiteral(
            "^the version to skip is not saved: cannot write .*/update-skip\\.txt: ")));
    updater->carryFailedVersion();
    QVERIFY(QFileInfo(m_dir->filePath(QStringLiteral("update-skip.txt"))).isDir());
}

void TestSelfUpdater::defaultHooksNeverMakeAnUnsignedSetupReady()
{
    // This system cannot check code signatures, so the default check fails closed: a
    // downloaded setup is deleted and never handed to the setup program.
    const ServiceConfig config(m_server.baseUrl().toString(), m_server.baseUrl().toString(),
                               QString(), true);
    SelfUpdater updater(m_api.get(), &m_network, config, QStringLiteral("0.4.0"),
                        m_dir->filePath(QStringLiteral("updates")), m_dir->path(),
                        defaultSelfUpdateHooks());
    m_routes->setOffer(
        m_routes->offerFor(QStringLiteral("0.5.0"), m_setups.value(QStringLiteral("0.5.0"))));
    QTest::ignoreMessage(QtWarningMsg, "QuorLaunch update rejected: not signed");
    updater.check();
    waitUntilSettled(updater);
    QCOMPARE(updater.state(), int(SelfUpdater::Idle));
    QVERIFY(!QFile::exists(setupPath(QStringLiteral("0.5.0"))));
    QVERIFY(!updater.apply(0));
}

QTEST_GUILESS_MAIN(TestSelfUpdater)
#include "tst_selfupdater.moc"
