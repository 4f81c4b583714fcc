// The whole program as a person uses it: the real window, the real controller and the local
// service over loopback. Objects are found by their object names; every step is a click or a
// key press, and the browser is a small client that does what a browser does with the sign-in
// page.

#include "app/interfaceresources.h"
#include "app/interfacesingletons.h"
#include "app/systemcolorscheme.h"
#include "devservice/demogame.h"
#include "devservice/httpserver.h"
#include "devservice/libraryservice.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/prereqmirror.h"
#include "devservice/shopservice.h"
#include "devservice/signingkey.h"
#include "devservice/signinservice.h"
#include "launcher/appcontroller.h"
#include "platform/posix/posixregistry.h"
#include "platform/shell.h"
#include "qml/chunkmap.h"
#include "tests/support/browser.h"
#include "tests/support/itemtree.h"
#include "tests/support/libraryrig.h"
#include "tests/support/memoryvault.h"
#include "tests/support/realsingletons.h"
#include "tests/support/recordingdesktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>
#include <memory>

namespace {

constexpr qint64 LanternDrift = 101; // the demo catalogue's free game, built for this machine

using ql::test::accessibleName;
using ql::test::textOf;

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signInClaimInstallPlayUninstallSignOut();
    void cleanupTestCase();

private:
    // Items are looked up afresh at every use: a view may have replaced the one found before.
    QQuickItem *root() const { return m_window->contentItem(); }
    QQuickItem *item(const QString &name) const
    {
        return ql::test::itemNamedShownFirst(root(), name);
    }
    QQuickItem *inPage(const QString &page, const QString &name) const
    {
        return ql::test::itemNamedShownFirst(item(page), name);
    }
    bool shown(const QString &name) const
    {
        const QQuickItem *found = item(name);
        return found && found->isVisible();
    }
    bool shownIn(const QString &page, const QString &name) const
    {
        const QQuickItem *found = inPage(page, name);
        return found && found->isVisible();
    }
    bool click(QQuickItem *target)
    {
        if (!target || !target->isVisible() || !QQuickTest::qWaitForPolish(m_window))
            return false;
        ql::test::clickCentre(m_window, target);
        return true;
    }
    void type(const QString &text)
    {
        for (const QChar c : text)
            QTest::keyClick(m_window, c.toLatin1());
    }

    QTemporaryDir m_dir;
    ql::dev::HttpServer m_server;
    ql::dev::SigningKey m_key;
    std::unique_ptr<ql::dev::SignInService> m_signIn;
    std::unique_ptr<ql::dev::ManifestRoutes> m_manifests;
    std::unique_ptr<ql::dev::ContentMirror> m_mirror;
    std::unique_ptr<ql::dev::PrereqMirror> m_prerequisites;
    std::unique_ptr<ql::dev::LibraryService> m_library;
    std::unique_ptr<ql::dev::ShopService> m_shop;
    ql::test::SignInBrowser m_browser;
    std::unique_ptr<AppController> m_app;
    std::unique_ptr<SystemColorScheme> m_scheme;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    QString m_stateHome;
};

void TestEndToEnd::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // The demo game writes how it was started under the state folder it inherits.
    m_stateHome = m_dir.filePath(u"xdg-state"_qs);
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_stateHome));

    // The local service as the run command starts it.
    QVERIFY(m_server.listen());
    m_key = ql::dev::SigningKey::generate();
    m_signIn = std::make_unique<ql::dev::SignInService>(&m_server);
    m_signIn->setAccount({ u"local-player"_qs, u"Local Player"_qs, u"player@localhost"_qs });
    m_signIn->setSignInPage(true);
    m_manifests = std::make_unique<ql::dev::ManifestRoutes>(&m_server, m_signIn.get());
    m_mirror = std::make_unique<ql::dev::ContentMirror>(&m_server, u"/cdn"_qs);
    m_prerequisites = std::make_unique<ql::dev::PrereqMirror>(&m_server, u"/cdn"_qs);
    m_library = std::make_unique<ql::dev::LibraryService>(m_signIn.get(), m_manifests.get(),
                                                          m_mirror.get(), m_key);
    m_shop = std::make_unique<ql::dev::ShopService>(&m_server, m_signIn.get());
    m_shop->useLibrary(m_library.get());
    m_shop->setCatalogue(ql::dev::ShopService::demoCatalogue());
    QString error;
    QVERIFY2(m_shop->publishBuilds(m_manifests.get(), m_mirror.get(), m_key, u"ql1"_qs, &error),
             qPrintable(error));
    // What the account owns before it claims anything, as the local service starts it.
    QVERIFY2(ql::dev::ShopService::addStarterGame(*m_library, &error), qPrintable(error));

    for (const char *scheme : { "http", "https" })
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_browser, "open");

    ControllerEnvironment env;
    const QString base = m_server.baseUrl().toString();
    env.config = ServiceConfig(base, base, m_key.trustKeyEntry(u"ql1"_qs), true);
    ql::test::keepSystemAsIs(env);
    env.executablePath = m_dir.filePath(u"QuorLaunch/quorlaunch"_qs);
    env.stateFolder = m_dir.filePath(u"state"_qs);
    env.clock = [] {
        return QDateTime::currentDateTimeUtc();
    };
    env.trayNotifier = [](const QString &, const QString &) {
    };
    env.vault = std::make_shared<ql::test::MemoryVault>();
    env.registry = std::shared_ptr<ql::platform::Registry>(
        ql::platform::createRegistryAt(m_dir.filePath(u"registry"_qs).toStdString()));
    // The engine hub's projects in a documents folder of the test's own; nothing is opened.
    env.shell = std::shared_ptr<ql::platform::Shell>(ql::platform::createSystemShell());
    env.desktop = std::make_shared<ql::test::RecordingDesktop>();
    env.documentsFolder = m_dir.filePath(u"Documents"_qs);
    env.siteHost = u"engine.example"_qs;
    Settings settings;
    settings.libraries = { m_dir.filePath(u"Games"_qs) };
    QVERIFY(settings.save(QDir(env.stateFolder).filePath(u"settings.json"_qs)));

    // The window as the program builds it.
    m_app = std::make_unique<AppController>(std::move(env));
    m_app->start();
    m_scheme = std::make_unique<SystemColorScheme>(systemColorSchemeReader());
    registerInterfaceSingletons(*m_app, *m_scheme);
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_window = ql::test::showMainWindow(*m_engine);
    QVERIFY(m_window);
}

void TestEndToEnd::signInClaimInstallPlayUninstallSignOut()
{
    // Signed out: only the sign-in page. Its button opens the browser on the sign-in page,
    // whose one click brings the program back signed in.
    QVERIFY(shown(u"signInArea"_qs));
    QVERIFY(!shown(u"pageStack"_qs));
    QVERIFY(click(item(u"signInButton"_qs)));
    QTRY_COMPARE_WITH_TIMEOUT(m_app->authState(), 2, 20000);
    QCOMPARE(m_browser.signIns, 1);
    QTRY_VERIFY(shown(u"pageStack"_qs));
    QCOMPARE(textOf(item(u"accountText"_qs)), u"Local Player"_qs);
    // The first game a new user sees is the one the account already owns.
    QTRY_VERIFY_WITH_TIMEOUT(!m_app->library().isEmpty(), 10000);
    const qint64 firstGame = m_app->library().constFirst().toMap().value(u"id"_qs).toLongLong();
    QCOMPARE(firstGame, ql::dev::ShopService::StarterGameId);

    // The store: a search narrows the shelf to the free game, and its page claims it.
    QVERIFY(click(item(u"tab_1"_qs)));
    QVERIFY(click(inPage(u"storePage"_qs, u"search"_qs)));
    type(u"lantern"_qs);
    QTRY_COMPARE_WITH_TIMEOUT(m_app->store().size(), 1, 10000);
    QTRY_COMPARE(accessibleName(inPage(u"storePage"_qs, u"shelfBox"_qs)), u"Lantern Drift"_qs);
    QVERIFY(click(inPage(u"storePage"_qs, u"shelfBox"_qs)));
    QTRY_VERIFY_WITH_TIMEOUT(shownIn(u"storePage"_qs, u"gameRow"_qs), 10000);
    QCOMPARE(textOf(inPage(u"storePage"_qs, u"getButton"_qs)), u"Add to library"_qs);
    QVERIFY(click(inPage(u"storePage"_qs, u"getButton"_qs)));
    QTRY_VERIFY_WITH_TIMEOUT(shownIn(u"storePage"_qs, u"openInLibrary"_qs), 10000);
    QVERIFY(click(inPage(u"storePage"_qs, u"openInLibrary"_qs)));
    QTRY_VERIFY(shown(u"libraryPage"_qs));
    QTRY_VERIFY(shownIn(u"libraryPage"_qs, u"gameRow_%1"_qs.arg(LanternDrift)));
    QCOMPARE(m_app->library().constFirst().toMap().value(u"id"_qs).toLongLong(), firstGame);

    // The first game of the library is installed from the local mirror, slowly enough to watch:
    // the strip shows the job on the library page, the downloads page its chunk map and readout.
    ql::dev::MirrorFault slow;
    slow.bytesPerSecond = 400000;
    m_mirror->setDefaultFault(slow);
    const QString row = u"gameRow_%1"_qs.arg(firstGame);
    QTRY_VERIFY(shownIn(u"libraryPage"_qs, row));
    QVERIFY(click(inPage(u"libraryPage"_qs, row)));
    QTRY_COMPARE(textOf(inPage(u"libraryPage"_qs, u"primaryAction"_qs)), u"Install"_qs);
    QVERIFY(click(inPage(u"libraryPage"_qs, u"primaryAction"_qs)));
    QTRY_VERIFY_WITH_TIMEOUT(shown(u"downloadStrip"_qs), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        !item(u"downloadStrip"_qs)->findChildren<ChunkMap *>().value(0)->states().isEmpty(), 20000);
    QVERIFY(click(item(u"downloadStrip"_qs)));
    QTRY_VERIFY(shownIn(u"downloadsPage"_qs, u"jobPanel"_qs));
    QCOMPARE(textOf(inPage(u"downloadsPage"_qs, u"jobTitle"_qs)), u"Lantern Demo"_qs);
    QTRY_VERIFY_WITH_TIMEOUT(
        textOf(inPage(u"downloadsPage"_qs, u"jobReadout"_qs)).contains(u" of "), 20000);
    QVERIFY(
        !inPage(u"downloadsPage"_qs, u"jobChunks"_qs)->property("states").toByteArray().isEmpty());
    m_mirror->clearFaults();
    QTRY_VERIFY_WITH_TIMEOUT(shownIn(u"downloadsPage"_qs, u"downloadsEmpty"_qs), 60000);

    // Play: the game built for this machine starts, sees its arguments and ends on its own, and
    // its playtime reaches the service.
    QVERIFY(click(item(u"tab_0"_qs)));
    QVERIFY(click(inPage(u"libraryPage"_qs, row)));
    QTRY_COMPARE(textOf(inPage(u"libraryPage"_qs, u"primaryAction"_qs)), u"Play"_qs);
    QVERIFY(click(inPage(u"libraryPage"_qs, u"primaryAction"_qs)));
    const QString report = ql::dev::demogame::reportPath(m_stateHome);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(report), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_shop->playtimeReports().isEmpty(), 30000);
    const ql::dev::PlaytimeReport played = m_shop->playtimeReports().constLast();
    QCOMPARE(played.appId, firstGame);
    QVERIFY(played.seconds >= 2);
    QFile reportFile(report);
    QVERIFY(reportFile.open(QIODevice::ReadOnly));
    const QByteArray lines = reportFile.readAll();
    QVERIFY(lines.startsWith("folder=" + QFile::encodeName(m_dir.filePath(u"Games"_qs))));
    QVERIFY(lines.contains("argument=--seconds"));
    QVERIFY(lines.endsWith("ended\n"));

    // Uninstall through the dialog; the game stays in the library, not installed.
    QTRY_VERIFY(shownIn(u"libraryPage"_qs, u"uninstallButton"_qs));
    QVERIFY(click(inPage(u"libraryPage"_qs, u"uninstallButton"_qs)));
    // A dialog is a popup, not an item of the tree: found among the window's objects. Its Ok
    // is the dialog's accept.
    QPointer<QObject> dialog = m_window->findChild<QObject *>(u"uninstallDialog"_qs);
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->property("opened").toBool());
    QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(inPage(u"libraryPage"_qs, u"primaryAction"_qs)), u"Install"_qs,
                              20000);
    QTRY_VERIFY(!QFileInfo::exists(m_dir.filePath(u"Games/Lantern Demo/bin/game.sh"_qs)));

    // Sign out from the settings page: the sign-in page is back.
    QVERIFY(click(item(u"tab_4"_qs)));
    QPointer<QQuickItem> settingsPage = item(u"settingsPage"_qs);
    QPointer<QQuickItem> signOut = inPage(u"settingsPage"_qs, u"signOut"_qs);
    QVERIFY(settingsPage && signOut);
    // Scrolled into sight as a person would with the wheel.
    const QQuickItem *content = settingsPage->property("contentItem").value<QQuickItem *>();
    settingsPage->setProperty("contentY", signOut->mapToItem(content, QPointF()).y() - 100);
    QVERIFY(click(signOut));
    QTRY_COMPARE(m_app->authState(), 0);
    QTRY_VERIFY(shown(u"signInArea"_qs));
}

void TestEndToEnd::cleanupTestCase()
{
    m_engine.reset();
    m_app.reset();
    for (const char *scheme : { "http", "https" })
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

int main(int argc, char *argv[])
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    setUpInterfaceResources();
    TestEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endtoend.moc"
