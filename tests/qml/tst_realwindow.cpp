// The real window with the real controller and engine hub objects, against the local service
// (sign-in, library, manifests, mirror) on loopback: what a user sees and does, found by object
// names. No fake singletons here.

#include "app/interfaceresources.h"
#include "app/systemcolorscheme.h"
#include "engine/enginelibrary.h"
#include "engine/learnfeed.h"
#include "engine/packlibrary.h"
#include "engine/projectlibrary.h"
#include "engine/samplelibrary.h"
#include "launcher/appcontroller.h"
#include "qml/chunkmap.h"
#include "tests/support/browser.h"
#include "tests/support/itemtree.h"
#include "tests/support/libraryrig.h"
#include "tests/support/realsingletons.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

class TestRealWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signsInFromTheWindow();
    void installFromTheLibraryPage();
    void noticeFromTheControllerAndDismiss();

private:
    bool loadWindow();
    QQuickItem *item(const QString &name) { return ql::test::findItem(m_window, name); }
    void click(QQuickItem *target) { ql::test::clickCentre(m_window, target); }

    std::unique_ptr<ql::test::LibraryRig> m_rig;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    AppController *m_controller = nullptr;
};

// The singletons are registered once per process as instances, as the program does; each case
// builds its own rig and controller, so the registration hands over to whichever is current.
static AppController *currentController = nullptr;

void TestRealWindow::initTestCase()
{
    ql::test::registerRealSingletons(&currentController);
}

void TestRealWindow::init()
{
    m_rig = std::make_unique<ql::test::LibraryRig>();
}

void TestRealWindow::cleanup()
{
    m_engine.reset();
    currentController = nullptr;
    m_rig.reset();
}

bool TestRealWindow::loadWindow()
{
    m_controller = m_rig->make();
    currentController = m_controller;
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_window = ql::test::showMainWindow(*m_engine);
    return m_window;
}

void TestRealWindow::signsInFromTheWindow()
{
    QVERIFY(loadWindow());
    m_controller->start();
    QVERIFY(item(u"signInPage"_qs));
    QVERIFY(!item(u"tabBar"_qs)->isVisible());

    // "Sign in" opens the browser at the sign-in service; the browser's visit completes it.
    click(item(u"signInButton"_qs));
    QTRY_COMPARE(m_controller->authState(), 1);
    QTRY_COMPARE(item(u"signInButton"_qs)->property("text").toString(), u"Cancel"_qs);
    QTRY_VERIFY(!m_rig->opened.urls.isEmpty());
    QVERIFY(ql::test::SignInBrowser().signIn(m_rig->opened.urls.constLast()));
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->authState(), 2, 10000);
    QTRY_VERIFY(item(u"signInPage"_qs) == nullptr);
    QVERIFY(item(u"tabBar"_qs)->isVisible());
    // The rig's service gives no display name: the account text follows whatever the sign-in has.
    QCOMPARE(item(u"accountText"_qs)->property("text").toString(), m_controller->account());
    QVERIFY(item(u"pageStack"_qs)->isVisible());
}

void TestRealWindow::installFromTheLibraryPage()
{
    m_rig->ownGame(9001, u"Harbor Lights"_qs, 77);
    m_rig->seedSession();
    QVERIFY(loadWindow());
    m_controller->start();
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->authState(), 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(item(u"gameRow_9001"_qs) != nullptr, 10000);
    QCOMPARE(item(u"detailTitle"_qs)->property("text").toString(), u"Harbor Lights"_qs);
    QQuickItem *action = item(u"primaryAction"_qs);
    QCOMPARE(action->property("text").toString(), u"Install"_qs);

    QSignalSpy active(m_controller, &AppController::activeChanged);
    click(action);
    // Queued: the library shows it in downloads, the tab carries the count, the strip the job.
    QTRY_VERIFY_WITH_TIMEOUT(!active.isEmpty(), 10000);
    // The install ends as the game installed: Play, and the strip gone.
    QTRY_COMPARE_WITH_TIMEOUT(item(u"primaryAction"_qs)->property("text").toString(), u"Play"_qs,
                              30000);
    QVERIFY(item(u"primaryAction"_qs)->isVisible());
    QTRY_VERIFY(!item(u"downloadStrip"_qs)->isVisible());
    QVERIFY(!item(u"downloadsBadge"_qs)->isVisible());
    QVERIFY(item(u"verifyButton"_qs)->isVisible());
    QVERIFY(item(u"policyRow"_qs)->isVisible());
    QVERIFY(QFileInfo::exists(QDir(m_rig->libraryA).filePath(u"Harbor Lights/bin/app.exe"_qs)));
}

void TestRealWindow::noticeFromTheControllerAndDismiss()
{
    m_rig->seedSession();
    QVERIFY(loadWindow());
    m_controller->start();
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->authState(), 2, 10000);
    // A refusal of the controller reaches the notice bar; Dismiss clears it.
    m_controller->removeLibrary(m_rig->libraryA);
    QTRY_VERIFY(item(u"noticeBar"_qs)->isVisible());
    QCOMPARE(item(u"noticeText"_qs)->property("text").toString(), m_controller->notice());
    QVERIFY(!m_controller->notice().isEmpty());
    click(item(u"dismissButton"_qs));
    QTRY_VERIFY(m_controller->notice().isEmpty());
    QTRY_VERIFY(!item(u"noticeBar"_qs)->isVisible());
}

int main(int argc, char *argv[])
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    TestRealWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realwindow.moc"
