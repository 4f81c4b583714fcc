#include "platform/posix/posixregistry.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>
#include <signal.h>

// End-to-end starts of the built program: the first start becomes the running instance, later
// starts hand their request over to it. Every start runs on the offscreen platform with a
// runtime folder of this test's own, so it never meets a real instance.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstStart_data();
    void firstStart();
    void handOver_data();
    void handOver();
    void quitEndsInstance();
    void quitWithoutInstance();
    void unregisterFileTypes();
    void healthCheck();
    void staleSocketAfterCrash();
    void noPathsInPlainLog();

private:
    // One start of the program whose log (debug lines of the app included) is collected.
    struct Run
    {
        QProcess process;
        QByteArray log;
    };

    std::unique_ptr<Run> start(const QStringList &arguments, const QString &workingFolder = {},
                               bool debugLog = true);
    // Starts the running instance and waits until its channel listens and, unless minimized,
    // its window is up.
    std::unique_ptr<Run> startInstance(const QStringList &arguments = {}, bool shown = true);
    // Runs a start that must end on its own; returns its exit code (-1 when it did not end).
    int runToEnd(Run &run);
    QStringList socketsInRuntime() const;

    std::optional<QTemporaryDir> m_dir;
    QString m_runtime;
    std::unique_ptr<Run> m_instance;
};

void TestStartup::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(QFile::exists(QStringLiteral(QL_QUORLAUNCH_EXECUTABLE)));
}

void TestStartup::init()
{
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
    m_runtime = m_dir->filePath(u"runtime"_qs);
    QVERIFY(QDir().mkpath(m_runtime));
    QVERIFY(
        QFile::setPermissions(m_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    for (const char *folder : { "home", "data", "config", "cache", "work", "elsewhere" })
        QVERIFY(QDir().mkpath(m_dir->filePath(QString::fromLatin1(folder))));
}

void TestStartup::cleanup()
{
    if (m_instance && m_instance->process.state() != QProcess::NotRunning) {
        m_instance->process.kill();
        m_instance->process.waitForFinished(10000);
    }
    m_instance.reset();
    m_dir.reset();
}

std::unique_ptr<TestStartup::Run> TestStartup::start(const QStringList &arguments,
                                                     const QString &workingFolder, bool debugLog)
{
    auto run = std::make_unique<Run>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
    env.insert(u"XDG_RUNTIME_DIR"_qs, m_runtime);
    env.insert(u"HOME"_qs, m_dir->filePath(u"home"_qs));
    env.insert(u"XDG_DATA_HOME"_qs, m_dir->filePath(u"data"_qs));
    env.insert(u"XDG_CONFIG_HOME"_qs, m_dir->filePath(u"config"_qs));
    env.insert(u"XDG_CACHE_HOME"_qs, m_dir->filePath(u"cache"_qs));
    // These starts are about start-up and the instance channel: without a session bus the
    // credential store answers at once, instead of waiting on a Secret Service that other tests
    // of the same run keep busy.
    env.remove(u"DBUS_SESSION_BUS_ADDRESS"_qs);
    if (debugLog)
        env.insert(u"QT_LOGGING_RULES"_qs, u"ql.app.*.debug=true"_qs);
    else
        env.remove(u"QT_LOGGING_RULES"_qs);
    env.insert(u"QT_FORCE_STDERR_LOGGING"_qs, u"1"_qs);
    env.insert(u"ASAN_OPTIONS"_qs, u"detect_leaks=0"_qs);
    run->process.setProcessEnvironment(env);
    run->process.setWorkingDirectory(workingFolder.isEmpty() ? m_dir->filePath(u"work"_qs)
                                                             : workingFolder);
    run->process.setProcessChannelMode(QProcess::MergedChannels);
    Run *raw = run.get();
    connect(&run->process, &QProcess::readyReadStandardOutput, this,
            [raw] { raw->log += raw->process.readAllStandardOutput(); });
    run->process.start(QStringLiteral(QL_QUORLAUNCH_EXECUTABLE), arguments);
    return run;
}

std::unique_ptr<TestStartup::Run> TestStartup::startInstance(const QStringList &arguments,
                                                             bool shown)
{
    auto run = start(arguments);
    auto ready = [&] {
        return run->log.contains("single-instance channel listening")
            && (!shown || run->log.contains("window shown"));
    };
    if (!run->process.waitForStarted(10000))
        return run;
    // The callers check the outcome: a running process whose log shows it ready.
    (void)QTest::qWaitFor([&] { return ready() || run->process.state() == QProcess::NotRunning; },
                          60000);
    return run;
}

int TestStartup::runToEnd(Run &run)
{
    if (run.process.state() == QProcess::Starting && !run.process.waitForStarted(10000))
        return -1;
    // Served by the event loop so that the running instance's output keeps being collected.
    if (!QTest::qWaitFor([&] { return run.process.state() == QProcess::NotRunning; }, 60000))
        return -1;
    run.log += run.process.readAllStandardOutput();
    if (run.process.exitStatus() != QProcess::NormalExit)
        return -1;
    return run.process.exitCode();
}

QStringList TestStartup::socketsInRuntime() const
{
    return QDir(m_runtime).entryList({ u"QuorLaunch-*"_qs }, QDir::System | QDir::Files);
}

void TestStartup::firstStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QByteArray>("request");

    QTest::addRow("plain start shows the window") << QStringList {} << true << QByteArray();
    QTest::addRow("minimized stays hidden")
        << QStringList { u"--minimized"_qs } << false << QByteArray();
    QTest::addRow("minimized with a project shows")
        << QStringList { u"--minimized"_qs, u"--open-project=/srv/p/a.quorproj"_qs } << true
        << QByteArray("open project: /srv/p/a.quorproj");
    QTest::addRow("minimized with assets shows")
        << QStringList { u"--minimized"_qs, u"--show-assets"_qs } << true
        << QByteArray("show assets: []");
    QTest::addRow("project and category both carried out")
        << QStringList { u"--show-assets=audio"_qs, u"--open-project"_qs, u"/srv/p/b.quorproj"_qs }
        << true << QByteArray("open project: /srv/p/b.quorproj");
}

void TestStartup::firstStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, shown);
    QFETCH(QByteArray, request);

    m_instance = startInstance(arguments, shown);
    QCOMPARE(m_instance->process.state(), QProcess::Running);
    QCOMPARE(socketsInRuntime().size(), 1);
    if (!request.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(m_instance->log.contains(request), 20000);
    if (arguments.contains(u"--show-assets=audio"_qs)) {
        QTRY_VERIFY_WITH_TIMEOUT(m_instance->log.contains("show assets: [audio]"), 20000);
        // The project request is scheduled before the asset request.
        QVERIFY(m_instance->log.indexOf(request) < m_instance->log.indexOf("show assets: [audio]"));
    }
    if (!shown) {
        // Nothing else is going to show it: a hand-over that carries no request comes and goes.
        auto second = start({ u"--minimized"_qs });
        QCOMPARE(runToEnd(*second), 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            m_instance->log.contains("single-instance message without a request ignored"), 20000);
        QVERIFY(!m_instance->log.contains("window shown"));
    }
}

void TestStartup::handOver_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected"); // a line of the running instance's log; %1 the folder
    QTest::addColumn<bool>("bringsToFront");

    QTest::addRow("show") << QStringList {} << u"ql.app.instance: request: show"_qs << true;
    QTest::addRow("relative project made absolute")
        << QStringList { u"--open-project"_qs, u"games/a.quorproj"_qs }
        << u"ql.app.window: open project: %1/games/a.quorproj"_qs << true;
    QTest::addRow("relative project with = made absolute")
        << QStringList { u"--open-project=b.quorproj"_qs }
        << u"ql.app.window: open project: %1/b.quorproj"_qs << true;
    QTest::addRow("absolute project")
        << QStringList { u"--open-project"_qs, u"/srv/zoë/c.quorproj"_qs }
        << u"ql.app.window: open project: /srv/zoë/c.quorproj"_qs << true;
    QTest::addRow("show assets") << QStringList { u"--show-assets"_qs }
                                 << u"ql.app.window: show assets: []"_qs << true;
    QTest::addRow("show assets with category") << QStringList { u"--show-assets=audio"_qs }
                                               << u"ql.app.window: show assets: [audio]"_qs << true;
    QTest::addRow("project wins over category")
        << QStringList { u"--show-assets=audio"_qs, u"--open-project=/d.quorproj"_qs }
        << u"ql.app.window: open project: /d.quorproj"_qs << true;
    QTest::addRow("minimized sends none")
        << QStringList { u"--minimized"_qs }
        << u"ql.app.instance: single-instance message without a request ignored"_qs << false;
}

void TestStartup::handOver()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QFETCH(bool, bringsToFront);

    m_instance = startInstance();
    QCOMPARE(m_instance->process.state(), QProcess::Running);
    const qsizetype shownBefore = m_instance->log.count("window shown");

    // The second start runs in another working folder than the instance.
    const QString elsewhere = m_dir->filePath(u"elsewhere"_qs);
    auto second = start(arguments, elsewhere);
    QCOMPARE(runToEnd(*second), 0);
    QVERIFY2(!second->log.contains("listening"), second->log.constData());

    const QByteArray line = expected.arg(elsewhere).toUtf8();
    QTRY_VERIFY2_WITH_TIMEOUT(m_instance->log.contains(line), m_instance->log.constData(), 20000);
    if (bringsToFront)
        QTRY_COMPARE_WITH_TIMEOUT(m_instance->log.count("window shown"), shownBefore + 1, 20000);
    else
        QCOMPARE(m_instance->log.count("window shown"), shownBefore);
    QCOMPARE(m_instance->process.state(), QProcess::Running);
}

void TestStartup::quitEndsInstance()
{
    m_instance = startInstance();
    QCOMPARE(m_instance->process.state(), QProcess::Running);

    auto quit = start({ u"--quit"_qs });
    QCOMPARE(runToEnd(*quit), 0);
    // "--quit" waits for the instance to end, so it is gone (or going) by now.
    QCOMPARE(runToEnd(*m_instance), 0);
    QVERIFY(m_instance->log.contains("quit requested"));
    QVERIFY(socketsInRuntime().isEmpty());
}

void TestStartup::quitWithoutInstance()
{
    auto quit = start({ u"--quit"_qs, u"--unregister-file-types"_qs });
    QCOMPARE(runToEnd(*quit), 0);
    QVERIFY(!quit->log.contains("listening"));
    QVERIFY(socketsInRuntime().isEmpty());
}

void TestStartup::unregisterFileTypes()
{
    // This user's association as the program left it, over a handler that was there before.
    using ql::platform::RegistryRoot;
    using ql::platform::RegistryView;
    const std::string registryFolder
        = m_dir->filePath(u"data/Quorware/QuorLaunch"_qs).toStdString();
    const std::u16string progIdKey = u"Software\\Classes\\QuorLaunch.QuorEngineProject";
    const std::u16string extensionKey = u"Software\\Classes\\.quorproj";
    {
        const auto registry = ql::platform::createRegistryAt(registryFolder);
        QVERIFY(registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default,
                                      progIdKey + u"\\shell\\open\\command", u"",
                                      u"\"quorlaunch\" --open-project \"%1\""));
        QVERIFY(registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default,
                                      extensionKey, u"", u"QuorLaunch.QuorEngineProject"));
        QVERIFY(registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default,
                                      extensionKey, u"QuorLaunchPrevious", u"Other.Project"));
    }

    auto run = start({ u"--unregister-file-types"_qs });
    QCOMPARE(runToEnd(*run), 0);
    {
        const auto registry = ql::platform::createRegistryAt(registryFolder);
        QVERIFY(!registry->keyExists(RegistryRoot::CurrentUser, RegistryView::Default, progIdKey));
        QCOMPARE(registry->readString(RegistryRoot::CurrentUser, RegistryView::Default,
                                      extensionKey, u""),
                 std::optional<std::u16string>(u"Other.Project"));
    }
    QVERIFY2(!run->log.contains("window shown"), run->log.constData());
    QVERIFY(!run->log.contains("listening"));
    QVERIFY(socketsInRuntime().isEmpty());

    // Nor does it hand anything to a running instance.
    m_instance = startInstance();
    const QByteArray before = m_instance->log;
    auto again = start({ u"--unregister-file-types"_qs });
    QCOMPARE(runToEnd(*again), 0);
    QCOMPARE(m_instance->process.state(), QProcess::Running);
    QVERIFY(!m_instance->log.mid(before.size()).contains("request"));
}

void TestStartup::healthCheck()
{
    auto check = start({ u"--health-check"_qs });
    QCOMPARE(runToEnd(*check), 0);
    QVERIFY(!check->log.contains("listening"));
    QVERIFY(!check->log.contains("window shown"));
    QVERIFY(socketsInRuntime().isEmpty());

    // With an instance running, the check neither hands over nor takes the channel.
    m_instance = startInstance();
    const qsizetype logged = m_instance->log.size();
    auto again = start({ u"--health-check"_qs, u"--open-project=/x.quorproj"_qs });
    QCOMPARE(runToEnd(*again), 0);
    auto show = start({});
    QCOMPARE(runToEnd(*show), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_instance->log.mid(logged).contains("request: show"), 20000);
    QVERIFY(!m_instance->log.mid(logged).contains("open project"));
}

void TestStartup::staleSocketAfterCrash()
{
    m_instance = startInstance();
    QCOMPARE(m_instance->process.state(), QProcess::Running);
    ::kill(pid_t(m_instance->process.processId()), SIGKILL);
    QVERIFY(m_instance->process.waitForFinished(10000));
    // A killed instance leaves its socket behind.
    QCOMPARE(socketsInRuntime().size(), 1);

    m_instance = startInstance();
    QCOMPARE(m_instance->process.state(), QProcess::Running);
    QVERIFY(m_instance->log.contains("removing a stale single-instance socket"));

    auto second = start({ u"--open-project=/e.quorproj"_qs });
    QCOMPARE(runToEnd(*second), 0);
    // Generous: on a machine busy with the rest of the suite the restarted instance has been
    // seen to take up to 30 s before it reads its channel.
    QTRY_VERIFY2_WITH_TIMEOUT(m_instance->log.contains("open project: /e.quorproj"),
                              m_instance->log.constData(), 60000);
}

void TestStartup::noPathsInPlainLog()
{
    // Without debug logging asked for, the instance's log names no path it was handed.
    m_instance = start({}, {}, false);
    QVERIFY(m_instance->process.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&] { return !socketsInRuntime().isEmpty(); }, 60000));
    auto second = start({ u"--open-project=/private/zoë/p.quorproj"_qs }, {}, false);
    QCOMPARE(runToEnd(*second), 0);
    auto quit = start({ u"--quit"_qs }, {}, false);
    QCOMPARE(runToEnd(*quit), 0);
    QCOMPARE(runToEnd(*m_instance), 0);
    QVERIFY2(!m_instance->log.contains("private"), m_instance->log.constData());
    QVERIFY(!second->log.contains("private"));
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
