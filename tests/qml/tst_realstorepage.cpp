// The store page of the real window with the real controller against the local shop on
// loopback: a game page that does not load, as a user meets it. No fake singletons here.

#include "launcher/appcontroller.h"
#include "tests/support/controllerrig.h"
#include "tests/support/itemtree.h"
#include "tests/support/realsingletons.h"

#include <QApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QTest>

namespace {

const QString PageFailed = QStringLiteral("This game's page could not be loaded.");

} // namespace

class TestRealStorePage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void failedPageOffersAnotherTry_data();
    void failedPageOffersAnotherTry();
    void sameWordsFromElsewhereKeepLoading();

private:
    bool openStore();
    QQuickItem *shown(const QString &name)
    {
        return ql::test::visibleItemsNamed(m_window->contentItem(), name).value(0);
    }
    void click(QQuickItem *target) { ql::test::clickCentre(m_window, target); }
    // Opens the first game of the shelf with a click on its box.
    bool openFirstGame();

    std::unique_ptr<ql::test::ControllerRig> m_rig;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
};

static AppController *currentController = nullptr;

void TestRealStorePage::initTestCase()
{
    ql::test::registerRealSingletons(&currentController);
}

void TestRealStorePage::cleanup()
{
    m_engine.reset();
    currentController = nullptr;
    m_rig.reset();
}

bool TestRealStorePage::openStore()
{
    m_rig = std::make_unique<ql::test::ControllerRig>();
    m_rig->createController();
    currentController = m_rig->app.get();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_window = ql::test::showMainWindow(*m_engine);
    if (!m_window || !m_rig->signInAs(u"acct-store"_qs))
        return false;
    m_window->setProperty("page", 1);
    m_rig->app->searchStore(QString());
    return QTest::qWaitFor(
        [this] { return !m_rig->app->storeLoading() && shown(u"shelfBox"_qs) != nullptr; }, 10000);
}

bool TestRealStorePage::openFirstGame()
{
    QQuickItem *box = shown(u"shelfBox"_qs);
    if (!box)
        return false;
    // Wait for the shelf to settle in place, so that the click lands on the box.
    if (!QTest::qWaitFor([&] { return box->width() > 0 && box->height() > 0; }, 5000))
        return false;
    click(box);
    QQuickItem *page = shown(u"storePage"_qs);
    return page
        && QTest::qWaitFor([page] { return page->property("showingDetail").toBool(); }, 5000);
}

void TestRealStorePage::failedPageOffersAnotherTry_data()
{
    QTest::addColumn<int>("status");
    QTest::addRow("server error") << 500;
    QTest::addRow("not found") << 404;
    QTest::addRow("unavailable") << 503;
}

void TestRealStorePage::failedPageOffersAnotherTry()
{
    QFETCH(int, status);
    QVERIFY(openStore());
    m_rig->shop->script(ql::dev::ShopService::AppPage, { ql::dev::HttpReply::withStatus(status) });
    QVERIFY(openFirstGame());

    // The failure view with its way forward, and the notice of the controller above it.
    QTRY_VERIFY(shown(u"detailFailed"_qs) != nullptr);
    QVERIFY(m_rig->app->appDetailFailed());
    QCOMPARE(m_rig->app->notice(), PageFailed);
    QVERIFY(!shown(u"detailLoading"_qs));
    QQuickItem *retry = shown(u"detailRetry"_qs);
    QVERIFY(retry);
    QCOMPARE(retry->property("text").toString(), u"Try again"_qs);
    QVERIFY(shown(u"backToStore"_qs));

    // The next try is answered: the game's page shows.
    const int asked = m_rig->shop->requestCount(ql::dev::ShopService::AppPage);
    click(retry);
    QTRY_VERIFY(shown(u"gameRow"_qs) != nullptr);
    QCOMPARE(m_rig->shop->requestCount(ql::dev::ShopService::AppPage), asked + 1);
    QVERIFY(!m_rig->app->appDetailFailed());
    QVERIFY(!shown(u"detailFailed"_qs));
}

void TestRealStorePage::sameWordsFromElsewhereKeepLoading()
{
    QVERIFY(openStore());
    m_rig->shop->setHold(ql::dev::ShopService::AppPage, u"page"_qs);
    QVERIFY(openFirstGame());
    QTRY_COMPARE(m_rig->server.heldCount(u"page"_qs), 1);
    QVERIFY(shown(u"detailLoading"_qs));

    // Another part of the program puts the same sentence on the notice line while the page is
    // still on its way: the page keeps waiting for its own answer.
    m_rig->app->showNotice(PageFailed);
    QTRY_VERIFY(shown(u"noticeBar"_qs) != nullptr);
    QVERIFY(shown(u"detailLoading"_qs));
    QVERIFY(!shown(u"detailFailed"_qs));
    QVERIFY(!m_rig->app->appDetailFailed());

    m_rig->server.release(u"page"_qs);
    QTRY_VERIFY(shown(u"gameRow"_qs) != nullptr);
    QVERIFY(!shown(u"detailFailed"_qs));
}

int main(int argc, char *argv[])
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    TestRealStorePage test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realstorepage.moc"
