#include "devservice/httpserver.h"

#include <QDir>
#include <QNetworkProxy>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>

// The assembled program as a user starts it: the health check over the real window and over
// windows that cannot come up, and requests of a second start reaching the running window's
// back end.
class TestAssembly : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void healthCheck_data();
    void healthCheck();
    void healthCheckSendsNothing_data();
    void healthCheckSendsNothing();
    void channelRequests_data();
    void channelRequests();
    void minimizedStartComesBack();

private:
    struct Run
    {
        QProcess process;
        QByteArray log;
    };
    std::unique_ptr<Run> start(const QString &program, const QStringList &arguments);
    int runToEnd(Run &run);
    bool waitFor(Run &run, const QByteArray &line, qsizetype from = 0);

    std::optional<QTemporaryDir> m_dir;
    std::unique_ptr<Run> m_instance;
    // When set, the proxy of every request the started program makes.
    QString m_proxy;
};

void TestAssembly::init()
{
    m_proxy.clear();
    QStandardPaths::setTestModeEnabled(true);
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
    for (const char *folder : { "runtime", "home", "data", "config", "cache" })
        QVERIFY(QDir().mkpath(m_dir->filePath(QString::fromLatin1(folder))));
    QVERIFY(QFile::setPermissions(m_dir->filePath(u"runtime"_qs),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestAssembly::cleanup()
{
    if (m_instance && m_instance->process.state() != QProcess::NotRunning) {
        m_instance->process.kill();
        m_instance->process.waitForFinished(10000);
    }
    m_instance.reset();
    m_dir.reset();
}

std::unique_ptr<TestAssembly::Run> TestAssembly::start(const QString &program,
                                                       const QStringList &arguments)
{
    auto run = std::make_unique<Run>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
    env.insert(u"XDG_RUNTIME_DIR"_qs, m_dir->filePath(u"runtime"_qs));
    env.insert(u"HOME"_qs, m_dir->filePath(u"home"_qs));
    // These starts are about start-up and the instance channel: without a session bus the
    // credential store answers at once, instead of waiting on a Secret Service that other tests
    // of the same run keep busy.
    env.remove(u"DBUS_SESSION_BUS_ADDRESS"_qs);
    env.insert(u"XDG_DATA_HOME"_qs, m_dir->filePath(u"data"_qs));
    env.insert(u"XDG_CONFIG_HOME"_qs, m_dir->filePath(u"config"_qs));
    env.insert(u"XDG_CACHE_HOME"_qs, m_dir->filePath(u"cache"_qs));
    // No session bus: the stored sign-in is simply absent.
    env.remove(u"DBUS_SESSION_BUS_ADDRESS"_qs);
    env.insert(u"QT_LOGGING_RULES"_qs, u"ql.app.*.debug=true"_qs);
    env.insert(u"QT_FORCE_STDERR_LOGGING"_qs, u"1"_qs);
    env.insert(u"ASAN_OPTIONS"_qs, u"detect_leaks=0"_qs);
    for (const char *name : { "no_proxy", "NO_PROXY" })
        env.remove(QString::fromLatin1(name));
    for (const char *name :
         { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy" }) {
        if (m_proxy.isEmpty())
            env.remove(QString::fromLatin1(name));
        else
            env.insert(QString::fromLatin1(name), m_proxy);
    }
    run->process.setProcessEnvironment(env);
    run->process.setWorkingDirectory(m_dir->path());
    run->process.setProcessChannelMode(QProcess::MergedChannels);
    Run *raw = run.get();
    connect(&run->process, &QProcess::readyReadStandardOutput, this,
            [raw] { raw->log += raw->process.readAllStandardOutput(); });
    run->process.start(program, arguments);
    return run;
}

int TestAssembly::runToEnd(Run &run)
{
    if (run.process.state() == QProcess::Starting && !run.process.waitForStarted(10000))
        return -1;
    if (!QTest::qWaitFor([&] { return run.process.state() == QProcess::NotRunning; }, 60000))
        return -1;
    run.log += run.process.readAllStandardOutput();
    return run.process.exitStatus() == QProcess::NormalExit ? run.process.exitCode() : -1;
}

bool TestAssembly::waitFor(Run &run, const QByteArray &line, qsizetype from)
{
    return QTest::qWaitFor([&] { return run.log.indexOf(line, from) >= 0; }, 60000);
}

void TestAssembly::healthCheck_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("exitCode");

    QTest::addRow("the real window") << QStringLiteral(QL_QUORLAUNCH_EXECUTABLE) << 0;
    QTest::addRow("a root that is not a window") << QStringLiteral(QL_NOT_A_WINDOW_EXECUTABLE) << 1;
    QTest::addRow("a window that cannot be created")
        << QStringLiteral(QL_UNLOADABLE_EXECUTABLE) << 1;
}

void TestAssembly::healthCheck()
{
    QFETCH(QString, program);
    QFETCH(int, exitCode);

    auto check = start(program, { u"--health-check"_qs });
    QCOMPARE(runToEnd(*check), exitCode);
    // The check shows nothing, starts no tray and takes no channel.
    QVERIFY(!check->log.contains("window shown"));
    QVERIFY(!check->log.contains("notification area"));
    QVERIFY(QDir(m_dir->filePath(u"runtime"_qs))
                .entryList({ u"QuorLaunch-*"_qs }, QDir::System | QDir::Files)
                .isEmpty());
    if (exitCode == 0) {
        // The real window loads without a single QML warning.
        QVERIFY2(!check->log.contains("qrc:/qt/qml/QuorLaunch/"), check->log.constData());
    }
}

void TestAssembly::healthCheckSendsNothing_data()
{
    QTest::addColumn<bool>("healthCheck");
    // The first row shows that a request of the program would be seen at all.
    QTest::addRow("a normal start reaches the service") << false;
    QTest::addRow("the health check") << true;
}

void TestAssembly::healthCheckSendsNothing()
{
    QFETCH(bool, healthCheck);
    // The local service is the proxy of every address, so each request the program makes, to
    // whatever host, opens a connection to it and is counted there.
    ql::dev::HttpServer service;
    QVERIFY(service.listen());
    m_proxy = service.baseUrl().toString();
    const QString program = QStringLiteral(QL_QUORLAUNCH_EXECUTABLE);
    if (!healthCheck) {
        m_instance = start(program, {});
        QTRY_VERIFY_WITH_TIMEOUT(service.totalConnections() > 0, 60000);
        return;
    }
    auto check = start(program, { u"--health-check"_qs });
    QCOMPARE(runToEnd(*check), 0);

    // A connection of our own after the check's end: once it is in, any connection the check
    // opened (earlier) has been taken as well.
    QTcpSocket marker;
    marker.setProxy(QNetworkProxy::NoProxy);
    marker.connectToHost(QHostAddress::LocalHost, service.port());
    QVERIFY(marker.waitForConnected(10000));
    marker.write("GET /marker HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(service.requestCount(u"/marker"_qs), 1, 20000);
    QCOMPARE(service.totalConnections(), 1);
    QCOMPARE(service.requests().size(), 1);
}

void TestAssembly::channelRequests_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("reached");

    QTest::addRow("project") << QStringList { u"--open-project=/srv/p/a.quorproj"_qs }
                             << QByteArray("projects view requested");
    QTest::addRow("asset category") << QStringList { u"--show-assets=audio"_qs }
                                    << QByteArray("assets view requested: [audio]");
    QTest::addRow("all asset packs")
        << QStringList { u"--show-assets"_qs } << QByteArray("assets view requested: []");
    QTest::addRow("show") << QStringList {} << QByteArray();
}

void TestAssembly::channelRequests()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, reached);

    // A running instance that keeps its window hidden until asked.
    m_instance = start(QStringLiteral(QL_QUORLAUNCH_EXECUTABLE), { u"--minimized"_qs });
    QVERIFY(waitFor(*m_instance, "single-instance channel listening"));
    QVERIFY(!m_instance->log.contains("window shown"));
    const qsizetype from = m_instance->log.size();

    auto second = start(QStringLiteral(QL_QUORLAUNCH_EXECUTABLE), arguments);
    QCOMPARE(runToEnd(*second), 0);
    QVERIFY2(waitFor(*m_instance, "window shown", from), m_instance->log.constData());
    if (!reached.isEmpty()) {
        QVERIFY2(waitFor(*m_instance, reached, from), m_instance->log.constData());
        // The window comes to the front before the request is passed on.
        QVERIFY(m_instance->log.indexOf("window shown", from)
                < m_instance->log.indexOf(reached, from));
    }
    QCOMPARE(m_instance->process.state(), QProcess::Running);
}

void TestAssembly::minimizedStartComesBack()
{
    // The offscreen platform has no notification area: the program runs on, and a second start
    // brings the hidden window back.
    m_instance = start(QStringLiteral(QL_QUORLAUNCH_EXECUTABLE), { u"--minimized"_qs });
    QVERIFY(waitFor(*m_instance, "no notification area"));
    QVERIFY(waitFor(*m_instance, "single-instance channel listening"));
    const qsizetype from = m_instance->log.size();
    auto second = start(QStringLiteral(QL_QUORLAUNCH_EXECUTABLE), {});
    QCOMPARE(runToEnd(*second), 0);
    QVERIFY(waitFor(*m_instance, "window shown", from));

    // "--quit" ends it with exit code 0.
    auto quit = start(QStringLiteral(QL_QUORLAUNCH_EXECUTABLE), { u"--quit"_qs });
    QCOMPARE(runToEnd(*quit), 0);
    QCOMPARE(runToEnd(*m_instance), 0);
}

QTEST_GUILESS_MAIN(TestAssembly)
#include "tst_assembly.moc"
