// The program's start while the system's credential vault is slow to answer (a Secret Service
// that starts late): the real controller, the real window and the local service's sign-in.
// The window comes up and keeps answering while the vault has not answered, and the saved
// session comes back once it has.

#include "app/interfaceresources.h"
#include "app/interfacesingletons.h"
#include "app/systemcolorscheme.h"
#include "core/auth.h"
#include "core/credentialstore.h"
#include "devservice/httpserver.h"
#include "devservice/signinservice.h"
#include "launcher/appcontroller.h"
#include "platform/posix/posixregistry.h"
#include "tests/support/itemtree.h"
#include "tests/support/memoryvault.h"
#include "tests/support/realsingletons.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// How long the vault takes at most before it answers its first read on its own.
constexpr auto VaultDelay = std::chrono::milliseconds(2000);
// The bound on the event loop's answer. The vault's delay is 2000 ms, so a start that waits for
// it cannot pass; the bound is that generous because a sanitizer build on a busy machine may
// take a few hundred milliseconds for one turn of the loop.
constexpr qint64 EventLoopAnswerMs = 1000;

// A vault in memory whose first read once armed answers after VaultDelay, or sooner when the
// test opens it. Reads run on the thread that restores the session; the test touches the vault
// only before the start.
class SlowVault final : public ql::platform::CredentialVault
{
public:
    std::optional<ql::platform::Credential> read(const std::u16string &target) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_armed && !m_answered) {
                m_opened.wait_for(lock, VaultDelay, [this] { return m_open; });
                m_answered = true;
            }
        }
        return m_inner.read(target);
    }
    bool write(const std::u16string &target, const ql::platform::Credential &credential) override
    {
        return m_inner.write(target, credential);
    }
    bool remove(const std::u16string &target) override { return m_inner.remove(target); }

    void arm()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
    }
    void open()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }
    bool answered()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_answered;
    }

private:
    ql::test::MemoryVault m_inner;
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_armed = false;
    bool m_open = false;
    bool m_answered = false;
};

// Milliseconds from `since` until the event loop runs a zero-delay timer.
qint64 eventLoopAnswer(const QElapsedTimer &since)
{
    bool ran = false;
    qint64 at = -1;
    QTimer::singleShot(0, [&] {
        ran = true;
        at = since.elapsed();
    });
    if (!QTest::qWaitFor([&] { return ran; }, 30000))
        return -1;
    return at;
}

bool shown(QQuickWindow *window, const QString &name)
{
    const QQuickItem *item = ql::test::itemNamed(window->contentItem(), name);
    return item && item->isVisible();
}

} // namespace

class TestSlowCredentialVault : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void windowAnswersWhileTheVaultIsSlow();
};

void TestSlowCredentialVault::windowAnswersWhileTheVaultIsSlow()
{
    QTemporaryDir dir;
    ql::dev::HttpServer server;
    QVERIFY(server.listen());
    ql::dev::SignInService signIn(&server);
    signIn.setAccount({ u"slow-player"_qs, u"Slow Player"_qs, QString() });

    // A session saved by an earlier run.
    auto vault = std::make_shared<SlowVault>();
    const QString refresh = signIn.issueTokens().value(u"refresh_token"_qs).toString();
    QVERIFY(ql::writeSecret(*vault, u"refresh-token"_qs, refresh));
    QVERIFY(ql::writeSecret(*vault, u"account-id"_qs, u"slow-player"_qs));
    vault->arm();

    ControllerEnvironment env;
    const QString base = server.baseUrl().toString();
    env.config = ServiceConfig(base, base, QString(), true);
    env.selfUpdateHooks.verify = [](const QString &, const QString &, QString *reason) {
        if (reason)
            *reason = u"not signed"_qs;
        return false;
    };
    env.selfUpdateHooks.launch = [](const QString &, const QStringList &) {
        return false;
    };
    env.executablePath = dir.filePath(u"quorlaunch"_qs);
    env.stateFolder = dir.filePath(u"state"_qs);
    env.learnSource = server.url(u"/learn/feed.json"_qs);
    env.trayNotifier = [](const QString &, const QString &) {
    };
    env.vault = vault;
    env.registry = std::shared_ptr<ql::platform::Registry>(
        ql::platform::createRegistryAt(dir.filePath(u"registry"_qs).toStdString()));
    Settings settings;
    settings.libraries = { dir.filePath(u"Games"_qs) };
    QVERIFY(settings.save(QDir(env.stateFolder).filePath(u"settings.json"_qs)));

    // The start as `main` makes it: the controller starts, then the window loads and shows.
    auto app = std::make_unique<AppController>(std::move(env));
    QElapsedTimer clock;
    clock.start();
    app->start();
    const qint64 afterStart = eventLoopAnswer(clock);
    QVERIFY2(afterStart >= 0 && afterStart < EventLoopAnswerMs,
             qPrintable(u"the event loop answered %1 ms after the start"_qs.arg(afterStart)));

    SystemColorScheme scheme(systemColorSchemeReader());
    registerInterfaceSingletons(*app, scheme);
    auto engine = std::make_unique<QQmlApplicationEngine>();
    QQuickWindow *window = ql::test::showMainWindow(*engine);
    QVERIFY(window);
    QElapsedTimer exposed;
    exposed.start();
    const qint64 afterExposure = eventLoopAnswer(exposed);
    QVERIFY2(afterExposure >= 0 && afterExposure < EventLoopAnswerMs,
             qPrintable(u"the event loop answered %1 ms after the exposure"_qs.arg(afterExposure)));
    // Until the vault answers, the window is signed out, as it would be without a session.
    if (!vault->answered()) {
        QVERIFY(app->authClient()->isRestoring());
        QCOMPARE(app->authState(), 0);
    }

    // The vault answers: the session is back, as if it had been read at once.
    vault->open();
    QTRY_COMPARE_WITH_TIMEOUT(app->authState(), 2, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(app->account(), u"Slow Player"_qs, 20000);
    QCOMPARE(app->authClient()->accountId(), u"slow-player"_qs);
    QVERIFY(!app->authClient()->isRestoring());
    QTRY_VERIFY(shown(window, u"pageStack"_qs));
    QVERIFY(!shown(window, u"signInArea"_qs));

    engine.reset();
    app.reset();
}

int main(int argc, char *argv[])
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication application(argc, argv);
    setUpInterfaceResources();
    TestSlowCredentialVault test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_slowcredentialvault.moc"
