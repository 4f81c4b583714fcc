// The controller's store, claims, purchases, orders, refunds and subscription against the local
// shop over loopback: every status and text, the checkout polls under a test clock, and replies
// that arrive after the call they answer was stopped or replaced.
#include "devservice/shopservice.h"
#include "launcher/appcontroller.h"
#include "tests/support/controllerrig.h"
#include "tests/support/loglines.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace ql;
using ql::dev::HttpReply;
using ql::dev::ShopService;
using ql::test::ControllerRig;

namespace {

// The tests run a real AppController against a ShopService on a loopback server, both owned by a
// ControllerRig, and wait with the QTRY_ macros for the state, notice, opened page or request
// count that should follow. script() replaces the next replies of one endpoint, while setHold()
// keeps replies back under a tag until release() lets them go, which is how answers are made to
// arrive late or in the wrong order. Waiting limits are crossed by moving rig.now forward, and
// poll timers are shortened with speedUp(). Each rig has its own shop, so order numbers start at
// 5001 and subscription numbers at 9001 in every test that uses them.
const QString Player = QStringLiteral("player-1");
const QString Unreachable
    = QStringLiteral("Could not reach QuorLaunch. Check your connection and try again.");

// No answer at all; Qt sends a request once more when a kept-alive connection closes silently.
HttpReply silence()
{
    HttpReply reply = HttpReply::noAnswer();
    // With a single silent reply, the repeated request would reach the shop's normal answer and
    // the test would see a success where it wants status 0.
    reply.times = 2;
    return reply;
}

// Takes the reply by value and hands it back tagged, so it can be written straight into a script()
// list. The reply then stays at the server until release() is called with the same tag.
HttpReply held(HttpReply reply, const QString &tag)
{
    reply.holdTag = tag;
    return reply;
}

// Keeps the order of the list, so a comparison also checks sorting. An entry without an id shows
// up as 0 and is not skipped.
QList<qint64> ids(const QVariantList &list)
{
    QList<qint64> out;
    for (const QVariant &item : list)
        out.append(item.toMap().value(QStringLiteral("id")).toLongLong());
    return out;
}

// Asks the controller for its library on each call, which makes it fit for QTRY_VERIFY: the answer
// changes once a reload has arrived.
bool inLibrary(AppController *app, qint64 appId)
{
    return ids(app->library()).contains(appId);
}

using ql::test::LogLines;

// A map without the key, such as the one before the first load, reads as false.
bool cancelling(AppController *app)
{
    return app->subscription().value(QStringLiteral("cancelAtPeriodEnd")).toBool();
}

} // namespace

// There are no data members: a test builds its rig locally, and the shop, server and controller go
// with it. That lets tests count requests and rely on fixed order numbers whatever ran before
// them.
class TestAppControllerStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void searchSendsTheQueryEncodedWhole_data();
    void searchSendsTheQueryEncodedWhole();
    void failedSearchKeepsTheList();
    void olderSearchReplyNeverWins();
    void olderPageReplyAndItsNoticeAreDropped();
    void gamePageFailure();
    void claims_data();
    void claims();
    void checkoutReplies_data();
    void checkoutReplies();
    void buyWhileWaitingDoesNothing();
    void polls_data();
    void polls();
    void pollOfAStoppedOrderIsIgnored();
    void stopWaitingResetsAtOnceAndALatePaymentStillArrives();
    void stoppedCheckoutDoesNotComeBack();
    void loadsNeedASignIn();
    void offerAndOwnSubscription();
    void subscribeReplies_data();
    void subscribeReplies();
    void subscriptionPolls_data();
    void subscriptionPolls();
    void subscribeIsGuardedFromItsRequest();
    void stoppedSubscriptionCheckoutDoesNotComeBack();
    void subscriptionChanges_data();
    void subscriptionChanges();
    void subscriptionLoadSentBeforeCancelDoesNotUndoIt();
    void olderOrdersReplyNeverWins();
    void olderSubscriptionReplyNeverWins_data();
    void olderSubscriptionReplyNeverWins();
    void billingPortal_data();
    void billingPortal();
    void refunds_data();
    void refunds();
    void demoShopEndToEnd();

private:
    // The local shop hands out plain http pages, so by default these must be allowed. Passing
    // false gives the controller that accepts https pages only.
    std::unique_ptr<ControllerRig> signedIn(bool allowHttp = true);
    // Lets the poll timer tick quickly instead of every 3000 ms.
    static void speedUp(AppController *app, const char *timerName);
};

// QVERIFY cannot be used in a function that returns a value, so a failed sign-in is reported as
// nullptr. Callers must check the result with QVERIFY(rig) before using it.
std::unique_ptr<ControllerRig> TestAppControllerStore::signedIn(bool allowHttp)
{
    auto rig = std::make_unique<ControllerRig>(allowHttp);
    rig->createController();
    if (!rig->signInAs(Player, QStringLiteral("Player One")))
        return nullptr;
    return rig;
}

// Call this only once a checkout is waiting for payment. The timer is created at that point and
// found by its object name, so before then there is nothing to find.
void TestAppControllerStore::speedUp(AppController *app, const char *timerName)
{
    auto *timer = app->findChild<QTimer *>(QLatin1String(timerName));
    QVERIFY(timer);
    // Checks the normal interval before it is overwritten, since the tests that use this helper
    // would otherwise not notice a change to it.
    QCOMPARE(timer->interval(), 3000);
    // start() with a new interval restarts a running timer, so the next poll comes after about 20
    // ms and not after the rest of the 3 seconds.
    timer->start(20);
}

// The target column is the path and query exactly as sent. A query that is empty after trimming
// leaves out the q parameter, so the bare question mark remains and the whole catalogue comes
// back.
void TestAppControllerStore::searchSendsTheQueryEncodedWhole_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QList<qint64>>("found");
    QTest::addRow("empty") << "" << QByteArray("/v1/apps?") << QList<qint64> { 1, 2, 3 };
    QTest::addRow("blanks only") << "   " << QByteArray("/v1/apps?") << QList<qint64> { 1, 2, 3 };
    QTest::addRow("trimmed, inner blanks encoded")
        << "  Pass Garden " << QByteArray("/v1/apps?q=Pass%20Garden") << QList<qint64> { 3 };
    // The plus must become %2B and the blanks %20, because a bare plus in a query is commonly read
    // as a blank.
    QTest::addRow("a plus") << "Knots + Crosses" << QByteArray("/v1/apps?q=Knots%20%2B%20Crosses")
                            << QList<qint64> { 2 };
    // Left as they are, the ampersand would start a second parameter and the hash sign would cut
    // off the rest of the query as a fragment.
    QTest::addRow("reserved characters")
        << "a&b=c#d?" << QByteArray("/v1/apps?q=a%26b%3Dc%23d%3F") << QList<qint64> {};
}

void TestAppControllerStore::searchSendsTheQueryEncodedWhole()
{
    QFETCH(QString, query);
    QFETCH(QByteArray, target);
    QFETCH(QList<qint64>, found);
    ControllerRig rig;
    rig.createController();
    rig.app->searchStore(query);
    // Loading is on as soon as searchStore() returns, so the wait below cannot succeed before the
    // search has begun.
    QVERIFY(rig.app->storeLoading());
    QTRY_VERIFY(!rig.app->storeLoading());
    QCOMPARE(rig.server.lastRequest(QStringLiteral("/v1/apps"))->target, target);
    // Public: no token goes with it.
    QVERIFY(!rig.server.lastRequest(QStringLiteral("/v1/apps"))->hasHeader("Authorization"));
    QCOMPARE(ids(rig.app->store()), found);
}

// The full list is loaded first so that there is something to lose. Then one search gets a 500 and
// the next no answer, in the order of the script, and neither may empty the list or raise a
// notice.
void TestAppControllerStore::failedSearchKeepsTheList()
{
    ControllerRig rig;
    rig.createController();
    rig.app->searchStore(QString());
    QTRY_COMPARE(ids(rig.app->store()).size(), 3);
    rig.shop->script(ShopService::Search, { HttpReply::withStatus(500), silence() });
    for (int i = 0; i < 2; ++i) {
        QSignalSpy changed(rig.app.get(), &AppController::storeChanged);
        rig.app->searchStore(QStringLiteral("Pass"));
        // A search announces itself twice, when loading goes on and when it goes off. The spy is
        // made anew in each round, so the count starts at zero.
        QTRY_COMPARE(changed.size(), 2);
        QVERIFY(!rig.app->storeLoading());
        QCOMPARE(ids(rig.app->store()).size(), 3);
        QVERIFY(rig.app->notice().isEmpty());
    }
}

// Two searches are in flight together and the older one is answered first. Its result must be
// ignored although no newer one has arrived yet.
void TestAppControllerStore::olderSearchReplyNeverWins()
{
    ControllerRig rig;
    rig.createController();
    QList<std::pair<bool, QList<qint64>>> seen;
    // Records what is visible at each change, so a wrong list that appears for a moment and is
    // then replaced is still caught.
    connect(rig.app.get(), &AppController::storeChanged, rig.app.get(), [&] {
        seen.append({ rig.app->storeLoading(), ids(rig.app->store()) });
    });
    rig.shop->setHold(ShopService::Search, QStringLiteral("old"));
    rig.app->searchStore(QStringLiteral("Free"));
    // Waits until the first request is at the server before the tag changes. Otherwise it might
    // arrive late and be held under the second tag, and the two could not be released separately.
    QTRY_COMPARE(rig.server.heldCount(QStringLiteral("old")), 1);
    rig.shop->setHold(ShopService::Search, QStringLiteral("new"));
    rig.app->searchStore(QStringLiteral("Knots"));
    QTRY_COMPARE(rig.server.heldCount(QStringLiteral("new")), 1);

    // The wait on this signal makes sure the old answer has been sent before the new one is let
    // go.
    QSignalSpy replied(&rig.server, &dev::HttpServer::replied);
    QCOMPARE(rig.server.release(QStringLiteral("old")), 1);
    QTRY_COMPARE(replied.size(), 1);
    QCOMPARE(rig.server.release(QStringLiteral("new")), 1);
    QTRY_COMPARE(ids(rig.app->store()), QList<qint64> { 2 });
    QVERIFY(!rig.app->storeLoading());
    // The older reply changed nothing, whenever it came: loading stayed on until the latest.
    for (const auto &[loading, list] : std::as_const(seen)) {
        // The list with just game 1 would be the answer to the older search.
        QVERIFY(list != QList<qint64> { 1 });
        // An empty list is fine only while loading is on. Empty with loading off would mean the
        // older reply had ended the search.
        if (list.isEmpty())
            QVERIFY(loading);
    }
    QCOMPARE(seen.last().first, false);
}

// The first page request fails late, after another page was asked for. Neither its failure nor, in
// the second half, its content may reach the player, who has moved on to another game.
void TestAppControllerStore::olderPageReplyAndItsNoticeAreDropped()
{
    ControllerRig rig;
    rig.createController();
    // Only one reply is scripted, so the failure goes to game 1 and the request for game 2 gets
    // the shop's real page.
    rig.shop->script(ShopService::AppPage,
                     { held(HttpReply::withStatus(500), QStringLiteral("old")) });
    rig.app->openApp(1);
    QTRY_COMPARE(rig.server.heldCount(QStringLiteral("old")), 1);
    rig.shop->setHold(ShopService::AppPage, QStringLiteral("new"));
    rig.app->openApp(2);
    QTRY_COMPARE(rig.server.heldCount(QStringLiteral("new")), 1);
    // Both requests are held by now, so this spy counts just what their replies cause.
    QSignalSpy notices(rig.app.get(), &AppController::noticeChanged);
    QSignalSpy replied(&rig.server, &dev::HttpServer::replied);
    rig.server.release(QStringLiteral("old"));
    QTRY_COMPARE(replied.size(), 1);
    rig.server.release(QStringLiteral("new"));
    QTRY_COMPARE(rig.app->appDetail()
                     .value(QStringLiteral("summary"))
                     .toMap()
                     .value(QStringLiteral("id"))
                     .toLongLong(),
                 2);
    // A failed page does raise a notice when it is the current one, as gamePageFailure() shows.
    // Here it belongs to a page that is no longer wanted.
    QCOMPARE(notices.size(), 0);

    // A late page of an earlier call does not replace the one opened since.
    rig.shop->setHold(ShopService::AppPage, QStringLiteral("late"));
    rig.app->openApp(1);
    QTRY_COMPARE(rig.server.heldCount(QStringLiteral("late")), 1);
    // openApp() clears the page at once, so game 2 is not shown while game 1 is loading.
    QVERIFY(rig.app->appDetail().isEmpty());
    // An empty tag ends the holding for new requests. The one already held stays until its own
    // release.
    rig.shop->setHold(ShopService::AppPage, QString());
    rig.app->openApp(3);
    QTRY_VERIFY(!rig.app->appDetail().isEmpty());
    rig.server.release(QStringLiteral("late"));
    // There is no event to wait for when a reply is ignored. This search makes a full round trip
    // to the server, which gives the late page time to arrive before the last check.
    rig.app->searchStore(QString());
    QTRY_VERIFY(!rig.app->storeLoading());
    QCOMPARE(rig.app->appDetail()
                 .value(QStringLiteral("summary"))
                 .toMap()
                 .value(QStringLiteral("id"))
                 .toLongLong(),
             3);
}

void TestAppControllerStore::gamePageFailure()
{
    ControllerRig rig;
    rig.createController();
    rig.app->openApp(3);
    QTRY_VERIFY(!rig.app->appDetail().isEmpty());
    QCOMPARE(rig.app->appDetail()
                 .value(QStringLiteral("summary"))
                 .toMap()
                 .value(QStringLiteral("title"))
                 .toString(),
             QStringLiteral("Pass Garden"));
    QSignalSpy detail(rig.app.get(), &AppController::appDetailChanged);
    // Game 77 is not in the catalogue, so the shop itself supplies the failure.
    rig.app->openApp(77);
    // The signal has to come during the call, before any reply: it announces that the former page
    // was cleared.
    QCOMPARE(detail.size(), 1);
    QVERIFY(rig.app->appDetail().isEmpty());
    QTRY_COMPARE(rig.app->notice(), QStringLiteral("This game's page could not be loaded."));
    QVERIFY(rig.app->appDetail().isEmpty());
}

// Status 0 stands for no reply at all. A row with an empty notice is a success, about which the
// program says nothing.
void TestAppControllerStore::claims_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("notice");
    QTest::addRow("2xx") << 200 << "";
    QTest::addRow("402") << 402 << "This game is not free. Use Buy on its store page.";
    QTest::addRow("403") << 403 << "This game is no longer available on your account.";
    QTest::addRow("0") << 0 << Unreachable;
    QTest::addRow("500") << 500 << "Could not add this game (HTTP 500).";
}

// The successful row runs against the shop's own claim, so the game really enters the account. In
// the others a scripted reply takes its place, and the library must stay as it was.
void TestAppControllerStore::claims()
{
    QFETCH(int, status);
    QFETCH(QString, notice);
    auto rig = signedIn();
    QVERIFY(rig);
    if (status == 0)
        rig->shop->script(ShopService::Claim, { silence() });
    else if (status != 200)
        rig->shop->script(ShopService::Claim, { HttpReply::withStatus(status) });
    QSignalSpy notices(rig->app.get(), &AppController::noticeChanged);
    rig->app->claim(1);
    if (status == 200) {
        // The library changes only after further replies, so this has to be waited for.
        QTRY_VERIFY(inLibrary(rig->app.get(), 1));
        QCOMPARE(rig->server.lastRequest(QStringLiteral("/v1/me/library/1"))->method,
                 QByteArray("POST"));
        QCOMPARE(notices.size(), 0);
        return;
    }
    // Waiting for a count of one, not just for the text, also rules out a second notice before it.
    QTRY_COMPARE(notices.size(), 1);
    QCOMPARE(rig->app->notice(), notice);
    // The game is not shown in advance in the hope that the claim will succeed.
    QVERIFY(!inLibrary(rig->app.get(), 1));
}

// The state column is what remains after the reply: "waiting", or empty after a failure. The
// opened column is compared with the end of the address, so the row need not name the local
// server's host and port.
void TestAppControllerStore::checkoutReplies_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("allowHttp");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("opened");
    QTest::addRow("good") << "good" << true << "waiting"
                          << ""
                          << "/pay/order/5001";
    // Shows that refusing http does not refuse the purchase as such: an https page opens on the
    // stricter controller too.
    QTest::addRow("https page on a build without http") << "https" << false << "waiting"
                                                        << ""
                                                        << "https://pay.example/orders/7";
    // The address in this reply is good, but an order numbered 0 counts as none, so the whole
    // reply is rejected.
    QTest::addRow("orderId 0") << "orderId0" << true << ""
                               << "Could not start the purchase."
                               << "";
    QTest::addRow("no url") << "noUrl" << true << ""
                            << "Could not start the purchase."
                            << "";
    QTest::addRow("http URL") << "http" << false << ""
                              << "Could not start the purchase."
                              << "";
    QTest::addRow("409") << "409" << true << ""
                         << "This game is already in your library."
                         << "";
    QTest::addRow("503") << "503" << true << ""
                         << "Purchases are not open yet."
                         << "";
    QTest::addRow("0") << "0" << true << "" << Unreachable << "";
    QTest::addRow("500") << "500" << true << ""
                         << "Could not start the purchase (HTTP 500)."
                         << "";
}

// Each kind prepares the shop before buy() is called, either with a scripted reply or by changing
// its state, as a game already owned does for the 409. The kind "good" matches no branch and gets
// the shop's normal checkout.
void TestAppControllerStore::checkoutReplies()
{
    QFETCH(QString, kind);
    QFETCH(bool, allowHttp);
    QFETCH(QString, state);
    QFETCH(QString, notice);
    QFETCH(QString, opened);
    auto rig = signedIn(allowHttp);
    QVERIFY(rig);
    if (kind == QLatin1String("https"))
        rig->shop->script(
            ShopService::Checkout,
            { HttpReply::json("{\"orderId\":7,\"url\":\"https://pay.example/orders/7\"}") });
    else if (kind == QLatin1String("orderId0"))
        rig->shop->script(ShopService::Checkout,
                          { HttpReply::json("{\"orderId\":0,\"url\":\"https://pay.example/0\"}") });
    else if (kind == QLatin1String("noUrl"))
        rig->shop->script(ShopService::Checkout, { HttpReply::json("{\"orderId\":8}") });
    else if (kind == QLatin1String("http"))
        rig->shop->script(ShopService::Checkout,
                          { HttpReply::json("{\"orderId\":9,\"url\":\"http://pay.example/9\"}") });
    else if (kind == QLatin1String("409"))
        rig->shop->grant(Player, 2, QStringLiteral("purchase"));
    else if (kind == QLatin1String("503"))
        rig->shop->setPurchasesOpen(false);
    else if (kind == QLatin1String("0"))
        rig->shop->script(ShopService::Checkout, { silence() });
    else if (kind == QLatin1String("500"))
        rig->shop->script(ShopService::Checkout, { HttpReply::withStatus(500) });

    // The states are collected from the signal because "starting" may be gone by the time a
    // polling check looks.
    QStringList states;
    connect(rig->app.get(), &AppController::purchaseChanged, rig->app.get(),
            [&] { states.append(rig->app->purchaseState()); });
    // Taken before the purchase, so that the 409 case can show a further library request.
    const int libraryLoads = rig->library->requestCount();
    rig->app->buy(2);
    // value(0) gives empty text if nothing was recorded, so a missing signal fails the comparison
    // instead of reading past the end of the list.
    QCOMPARE(states.value(0), QStringLiteral("starting"));
    QCOMPARE(rig->app->purchaseAppId(), 2);
    // Exactly two changes are expected: "starting" during the call, then the result of the reply.
    QTRY_COMPARE(states.size(), 2);
    QCOMPARE(rig->app->purchaseState(), state);
    // The game number travels in a list even when there is one game.
    QCOMPARE(rig->server.lastRequest(QStringLiteral("/v1/me/checkout"))->body,
             QByteArray("{\"appIds\":[2]}"));
    if (!notice.isEmpty())
        QTRY_COMPARE(rig->app->notice(), notice);
    else
        QVERIFY(rig->app->notice().isEmpty());
    if (opened.isEmpty()) {
        QCOMPARE(rig->app->purchaseAppId(), 0);
        QVERIFY(rig->browser.opened.isEmpty());
        // The timer is created on the first wait for payment, so after a failed first checkout it
        // does not exist at all.
        QVERIFY(!rig->app->findChild<QTimer *>(QStringLiteral("purchasePollTimer")));
    } else {
        QCOMPARE(rig->app->purchaseAppId(), 2);
        QCOMPARE(rig->browser.opened.size(), 1);
        QVERIFY(rig->browser.opened.first().toString().endsWith(opened));
        // The opened page and the running timer belong together: without polling, the program
        // would not learn of the payment.
        QVERIFY(rig->app->findChild<QTimer *>(QStringLiteral("purchasePollTimer"))->isActive());
    }
    if (kind == QLatin1String("409")) // the account is loaded again
        QTRY_VERIFY(rig->library->requestCount() > libraryLoads);
    // An order the program cannot show is given back.
    if (kind == QLatin1String("http") || kind == QLatin1String("noUrl"))
        QTRY_COMPARE(rig->server.requestCount(
                         QStringLiteral("/v1/me/orders/%1/cancel").arg(kind == "http" ? 9 : 8)),
                     1);
}

// While one purchase waits, a call for another game and a repeated call for the same one are both
// ignored. There is a single checkout, and the shown game stays the first.
void TestAppControllerStore::buyWhileWaitingDoesNothing()
{
    auto rig = signedIn();
    QVERIFY(rig);
    rig->app->buy(2);
    QTRY_COMPARE(rig->app->purchaseState(), QStringLiteral("waiting"));
    rig->app->buy(3);
    rig->app->buy(2);
    QCOMPARE(rig->shop->requestCount(ShopService::Checkout), 1);
    QCOMPARE(rig->app->purchaseAppId(), 2);
}

void TestAppControllerStore::polls_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("paid") << "paid";
    QTest::addRow("expired") << "expired";
    QTest::addRow("pending, then given up after 2400 s") << "pending";
    QTest::addRow("non-2xx") << "failing";
}

// Brings a purchase to "waiting", sets the outcome at the shop and only then speeds up the timer,
// so that the quick polls find the outcome in place. Paid and expired end the wait. Pending and
// failing do not, and pending goes on to test the time limit.
void TestAppControllerStore::polls()
{
    QFETCH(QString, kind);
    auto rig = signedIn();
    QVERIFY(rig);
    // The service keeps the checkout open longer than the program waits for it.
    rig->shop->setCheckoutLifetime(100000);
    rig->app->buy(2);
    QTRY_COMPARE(rig->app->purchaseState(), QStringLiteral("waiting"));
    // The first order of a fresh shop.
    const qint64 orderId = 5001;
    QCOMPARE(rig->shop->orderStatus(orderId), QStringLiteral("pending"));
    if (kind == QLatin1String("paid"))
        QVERIFY(rig->shop->payOrder(orderId));
    else if (kind == QLatin1String("expired"))
        QVERIFY(rig->shop->abandonOrder(orderId));
    else if (kind == QLatin1String("failing")) {
        HttpReply failing = HttpReply::withStatus(500);
        // Enough failures to outlast the quick polls, so no genuine answer slips in between them.
        failing.times = 1000;
        rig->shop->script(ShopService::Order, { failing });
    }
    speedUp(rig->app.get(), "purchasePollTimer");

    if (kind == QLatin1String("paid")) {
        QTRY_COMPARE(rig->app->purchaseState(), QStringLiteral("paid"));
        QCOMPARE(rig->app->purchaseAppId(), 2);
        QCOMPARE(rig->app->notice(), QStringLiteral("Thank you! The game is in your library."));
        // A single tray message, although the timer was running at 20 ms: the paid answer is acted
        // on once.
        QCOMPARE(rig->trayMessages.size(), 1);
        QCOMPARE(rig->trayMessages.first().first, QStringLiteral("Purchase complete"));
        QCOMPARE(rig->trayMessages.first().second, QStringLiteral("The game is in your library."));
        QTRY_VERIFY(inLibrary(rig->app.get(), 2));
        QTRY_COMPARE(ids(rig->app->orders()), QList<qint64> { orderId });
        // The timer stops but is kept, so it can still be found by name.
        QVERIFY(!rig->app->findChild<QTimer *>(QStringLiteral("purchasePollTimer"))->isActive());
        // Another purchase may follow a paid one.
        rig->app->buy(3);
        QCOMPARE(rig->app->purchaseState(), QStringLiteral("starting"));
        return;
    }
    if (kind == QLatin1String("expired")) {
        // Unlike "paid", which stays visible with its game, a closed payment page resets both the
        // state and the game.
        QTRY_COMPARE(rig->app->purchaseState(), QString());
        QCOMPARE(rig->app->purchaseAppId(), 0);
        QCOMPARE(rig->app->notice(),
                 QStringLiteral("The payment page closed without a payment. Nothing was charged."));
        // The order is also cancelled at the shop, even though its page is already closed.
        QTRY_COMPARE(rig->shop->requestCount(ShopService::OrderCancel), 1);
        return;
    }
    // Still waiting after several polls, with nothing shown.
    const int polls = rig->shop->requestCount(ShopService::Order);
    QTRY_VERIFY(rig->shop->requestCount(ShopService::Order) >= polls + 3);
    QCOMPARE(rig->app->purchaseState(), QStringLiteral("waiting"));
    QVERIFY(rig->app->notice().isEmpty());
    if (kind == QLatin1String("failing"))
        return;
    // Moves the clock to the limit itself. Exactly 2400 seconds is still within it, and one second
    // more ends the wait.
    rig->now = rig->now.addSecs(2400);
    // Read after the clock was moved, so the poll awaited next has already seen the new time.
    const int at2400 = rig->shop->requestCount(ShopService::Order);
    QTRY_VERIFY(rig->shop->requestCount(ShopService::Order) > at2400);
    QCOMPARE(rig->app->purchaseState(), QStringLiteral("waiting"));
    rig->now = rig->now.addSecs(1);
    QTRY_COMPARE(rig->app->purchaseState(), QString());
    // Giving up also cancels the order at the shop, where it would otherwise stay open: its
    // lifetime was set to 100000 seconds above.
    QTRY_COMPARE(rig->shop->orderStatus(orderId), QStringLiteral("cancelled"));
    // Giving up is silent, unlike a payment page that was closed.
    QVERIFY(rig->app->notice().isEmpty());
    QCOMPARE(rig->app->purchaseAppId(), 0);
}

// A poll for the first order is on its way when the player stops and buys another game. Its "paid"
// answer must not mark the second purchase as paid.
void TestAppControllerStore::pollOfAStoppedOrderIsIgnored()
{
    auto rig = signedIn();
    QVERIFY(rig);
    rig->app->buy(2);
    QTRY_COMPARE(rig->app->purchaseState(), QStringLiteral("waiting"));
    rig->shop->script(ShopService::Order,
                      { held(HttpReply::json("{\"status\":\"paid\"}"), QStringLiteral("poll")) });
    speedUp(rig->app.get(), "purchasePollTimer");
    // The poll has to be at the server before the purchase is stopped, or there would be no late
    // answer to test.
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("poll")), 1);
    rig->app->stopWaitingForPurchase();
    rig->app->buy(3);
    // The state is "waiting" again, so looking at the state alone could not tell the old answer
    // from one for the new order. The reply must be matched to its order.
    QTRY_COMPARE(rig->app->purchaseState(), QStringLiteral("waiting"));
    // Recording starts after the second purchase is waiting, so a short "paid" in between would
    // show up here.
    QStringList states;
    connect(rig->app.get(), &AppController::purchaseChanged, rig->app.get(),
            [&] { states.append(rig->app->purchaseState()); });
    rig->server.release(QStringLiteral("poll"));
    const int polls = rig->shop->requestCount(ShopService::Order);
    // Two polls after the release give the old answer time to arrive and do harm if it could.
    QTRY_VERIFY(rig->shop->requestCount(ShopService::Order) >= polls + 2);
    QCOMPARE(rig->app->purchaseState(), QStringLiteral("waiting"));
    QCOMPARE(rig->app->purchaseAppId(), 3);
    QVERIFY(!states.contains(QStringLiteral("paid")));
    QVERIFY(rig->app->notice().isEmpty());
}

// The order is paid while the timer still has its slow interval, and the player stops waiting. The
// view resets within the call, but the money was taken, so the game must still be fetched.
void TestAppControllerStore::stopWaitingResetsAtOnceAndALatePaymentStillArrives()
{
    auto rig = signedIn();
    QVERIFY(rig);
    rig->app->buy(2);
    QTRY_COMPARE(rig->app->purchaseState(), QStringLiteral("waiting"));
    QVERIFY(rig->shop->payOrder(5001));
    const int libraryLoads = rig->library->requestCount();
    rig->app->stopWaitingForPurchase();
    // Compared without waiting: the reset does not depend on the answer to the cancel.
    QCOMPARE(rig->app->purchaseState(), QString());
    QCOMPARE(rig->app->purchaseAppId(), 0);
    QVERIFY(!rig->app->findChild<QTimer *>(QStringLiteral("purchasePollTimer"))->isActive());
    // The cancel answers that the order was paid: the game and the order arrive anyway.
    QTRY_VERIFY(inLibrary(rig->app.get(), 2));
    QVERIFY(rig->library->requestCount() > libraryLoads);
    QTRY_COMPARE(ids(rig->app->orders()), QList<qint64> { 5001 });
    // The late payment updates the library and the orders but does not bring back a purchase state
    // the player has left.
    QCOMPARE(rig->app->purchaseState(), QString());
}

// Stopping before the checkout reply leaves an order that the program has no number for yet. It
// can be cancelled only when the late reply brings that number, and this test follows that path
// twice.
void TestAppControllerStore::stoppedCheckoutDoesNotComeBack()
{
    auto rig = signedIn();
    QVERIFY(rig);
    rig->shop->setHold(ShopService::Checkout, QStringLiteral("checkout"));
    rig->app->buy(2);
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("checkout")), 1);
    rig->app->stopWaitingForPurchase();
    QCOMPARE(rig->app->purchaseState(), QString());
    rig->server.release(QStringLiteral("checkout"));
    // The order the late reply brought is cancelled on the service; nothing opens or polls.
    QTRY_COMPARE(rig->shop->orderStatus(5001), QStringLiteral("cancelled"));
    QVERIFY(rig->browser.opened.isEmpty());
    QCOMPARE(rig->app->purchaseState(), QString());
    // No timer was made, since this purchase did not get as far as waiting for payment.
    QVERIFY(!rig->app->findChild<QTimer *>(QStringLiteral("purchasePollTimer")));

    // Replaced by a new attempt before its reply: only the new one opens.
    rig->app->buy(2);
    // The hold from the first half is still in force, and its earlier reply was released, so the
    // count is one again.
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("checkout")), 1);
    rig->app->stopWaitingForPurchase();
    // Ends the holding for the next purchase while the reply for game 2 stays held.
    rig->shop->setHold(ShopService::Checkout, QString());
    rig->app->buy(3);
    QTRY_COMPARE(rig->app->purchaseState(), QStringLiteral("waiting"));
    rig->server.release(QStringLiteral("checkout"));
    // The held purchase got number 5002 when it reached the shop, and the one after it 5003. The
    // late reply must cancel 5002 and leave 5003 alone.
    QTRY_COMPARE(rig->shop->orderStatus(5002), QStringLiteral("cancelled"));
    // One page in the whole test, the one for game 3. The two stopped purchases opened none.
    QCOMPARE(rig->browser.opened.size(), 1);
    QCOMPARE(rig->app->purchaseAppId(), 3);
    QCOMPARE(rig->shop->orderStatus(5003), QStringLiteral("pending"));
}

// The three calls that need an account are made without one. buy() fails within the call itself,
// so the checks below need no waiting.
void TestAppControllerStore::loadsNeedASignIn()
{
    ControllerRig rig;
    rig.createController();
    rig.app->loadOrders();
    rig.app->loadSubscription();
    rig.app->buy(2);
    // Without a session nothing leaves the program, and a purchase reads as no connection.
    QCOMPARE(rig.app->purchaseState(), QString());
    QCOMPARE(rig.app->notice(), Unreachable);
    QCOMPARE(rig.server.requests().size(), 0);
}

// Follows the offer, the own subscription and the orders through good and failed loads. A failed
// load must leave the data, emit no signal and show no notice, which the signal counts at the end
// prove.
void TestAppControllerStore::offerAndOwnSubscription()
{
    auto rig = signedIn();
    QVERIFY(rig);
    // Both parts arrive without a call from the test: signing in starts these loads.
    QTRY_COMPARE(rig->app->subscriptionOffer().value(QStringLiteral("name")).toString(),
                 QStringLiteral("Quorware Games Pass"));
    QTRY_COMPARE(rig->app->subscription().value(QStringLiteral("status")).toString(),
                 QStringLiteral("none"));
    ql::dev::ShopOffer closed;
    // An offer that is switched off becomes an empty map, so callers have one test for "nothing to
    // subscribe to".
    closed.enabled = false;
    rig->shop->setOffer(closed);
    rig->app->loadSubscription();
    QTRY_VERIFY(rig->app->subscriptionOffer().isEmpty());
    // Failed loads keep what was there and say nothing.
    rig->shop->addPaidOrder(Player, 2, rig->now);
    rig->app->loadOrders();
    QTRY_COMPARE(rig->app->orders().size(), 1);
    // The shop now says "active" while the controller still holds "none". Seeing "active" later
    // therefore proves that the second load worked.
    rig->shop->activateSubscription(Player, QStringLiteral("monthly"), rig->now.addDays(9));
    // Each script holds one reply, so the first load fails and the next one reaches the shop
    // again.
    rig->shop->script(ShopService::OwnSubscription, { HttpReply::withStatus(500) });
    rig->shop->script(ShopService::Orders, { HttpReply::withStatus(503) });
    QSignalSpy orders(rig->app.get(), &AppController::ordersChanged);
    QSignalSpy subscription(rig->app.get(), &AppController::subscriptionChanged);
    QSignalSpy replied(&rig->server, &dev::HttpServer::replied);
    rig->app->loadOrders();
    rig->app->loadSubscription();
    // Waits until both failures have been sent, so that the next loads do not overtake them. The
    // second argument of the signal is the status, and the count runs over all replies seen so
    // far.
    QTRY_VERIFY([&] {
        int failures = 0;
        for (const QList<QVariant> &reply : std::as_const(replied))
            failures += reply.at(1).toInt() >= 500 ? 1 : 0;
        return failures == 2;
    }());
    // Loaded again for real: each signal comes once, from the load that worked.
    rig->app->loadOrders();
    rig->app->loadSubscription();
    QTRY_COMPARE(rig->app->subscription().value(QStringLiteral("status")).toString(),
                 QStringLiteral("active"));
    // The failed load would have made this two if it had announced anything.
    QTRY_COMPARE(orders.size(), 1);
    QCOMPARE(rig->app->orders().size(), 1);
    // The offer loaded both times, the own subscription only the second time.
    QTRY_COMPARE(subscription.size(), 3);
    QVERIFY(rig->app->notice().isEmpty());
}

// When a 409 carries a detail text, the shop's own words are shown. Without one, the program falls
// back to its fixed sentence.
void TestAppControllerStore::subscribeReplies_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("allowHttp");
    QTest::addColumn<bool>("waiting");
    QTest::addColumn<QString>("notice");
    QTest::addRow("good") << "good" << true << true << "";
    QTest::addRow("id 0") << "id0" << true << false << "Could not start the subscription.";
    QTest::addRow("http URL") << "http" << false << false << "Could not start the subscription.";
    QTest::addRow("409 with detail")
        << "409" << true << false << "You already have Quorware Games Pass.";
    QTest::addRow("409 without detail")
        << "409bare" << true << false << "You are already subscribed.";
    QTest::addRow("503") << "503" << true << false << "The subscription is not open yet.";
    QTest::addRow("0") << "0" << true << false << Unreachable;
    QTest::addRow("500") << "500" << true << false
                         << "Could not start the subscription (HTTP 500).";
}

// Works like checkoutReplies(): the shop is prepared by kind, and "good" matches no branch. The
// result is read from subscribing() and the notice, as a subscription has no state text of its
// own.
void TestAppControllerStore::subscribeReplies()
{
    QFETCH(QString, kind);
    QFETCH(bool, allowHttp);
    QFETCH(bool, waiting);
    QFETCH(QString, notice);
    auto rig = signedIn(allowHttp);
    QVERIFY(rig);
    if (kind == QLatin1String("id0"))
        rig->shop->script(
            ShopService::SubscriptionCheckout,
            { HttpReply::json("{\"subscriptionId\":0,\"url\":\"https://p.example/\"}") });
    else if (kind == QLatin1String("http"))
        rig->shop->script(
            ShopService::SubscriptionCheckout,
            { HttpReply::json("{\"subscriptionId\":4,\"url\":\"http://p.example/4\"}") });
    else if (kind == QLatin1String("409"))
        rig->shop->activateSubscription(Player, QStringLiteral("monthly"), rig->now.addDays(9));
    else if (kind == QLatin1String("409bare"))
        rig->shop->script(ShopService::SubscriptionCheckout, { HttpReply::json("{}", 409) });
    else if (kind == QLatin1String("503"))
        rig->shop->setSubscriptionsOpen(false);
    else if (kind == QLatin1String("0"))
        rig->shop->script(ShopService::SubscriptionCheckout, { silence() });
    else if (kind == QLatin1String("500"))
        rig->shop->script(ShopService::SubscriptionCheckout, { HttpReply::withStatus(500) });
    // Lets the offer arrive from the loads that signing in started, before the requests are
    // counted.
    QTRY_VERIFY(!rig->app->subscriptionOffer().isEmpty());
    const int ownLoads = rig->shop->requestCount(ShopService::OwnSubscription);

    rig->app->subscribe(QStringLiteral("yearly"));
    // True from the call itself, before the request is answered.
    QVERIFY(rig->app->subscribing());
    // lastRequest() gives nothing until the request has arrived, so it must be awaited before its
    // body is read.
    QTRY_VERIFY(rig->server.lastRequest(QStringLiteral("/v1/me/subscription/checkout")));
    QCOMPARE(rig->server.lastRequest(QStringLiteral("/v1/me/subscription/checkout"))->body,
             QByteArray("{\"plan\":\"yearly\"}"));
    if (waiting) {
        QTRY_COMPARE(rig->browser.opened.size(), 1);
        QVERIFY(rig->browser.opened.first().path().startsWith(QLatin1String("/pay/subscription/")));
        // Still subscribing: opening the page is not the end, as the payment has yet to come.
        QVERIFY(rig->app->subscribing());
        QVERIFY(rig->app->notice().isEmpty());
        QVERIFY(rig->app->findChild<QTimer *>(QStringLiteral("subscriptionPollTimer"))->isActive());
        return;
    }
    QTRY_COMPARE(rig->app->notice(), notice);
    QVERIFY(!rig->app->subscribing());
    QVERIFY(rig->browser.opened.isEmpty());
    // Covers both kinds of 409. Either answer means the shop knows a subscription the program does
    // not show, so the own subscription is loaded again.
    if (kind.startsWith(QLatin1String("409")))
        QTRY_VERIFY(rig->shop->requestCount(ShopService::OwnSubscription) > ownLoads);
}

// An empty notice marks the rows in which polling goes on. The test branches on that, so a new row
// that ends the wait needs its text here.
void TestAppControllerStore::subscriptionPolls_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("notice");
    QTest::addRow("active")
        << "active"
        << "Welcome to Quorware Games Pass! The included games are in your library.";
    // With no name in the offer, a fixed name fills the gap in both the notice and the tray
    // message.
    QTest::addRow("active, offer without a name")
        << "nameless"
        << "Welcome to Quorware Games! The included games are in your library.";
    QTest::addRow("abandoned") << "abandoned"
                               << "The payment page closed without a payment. Nothing was charged.";
    QTest::addRow("pending, then given up after 2400 s") << "pending"
                                                         << "";
    QTest::addRow("non-2xx") << "failing"
                             << "";
}

// The counterpart of polls() for a subscription. There is no separate endpoint to poll: the timer
// asks for the own subscription, so loads and polls share the same request counter and the same
// scripted replies.
void TestAppControllerStore::subscriptionPolls()
{
    QFETCH(QString, kind);
    QFETCH(QString, notice);
    auto rig = signedIn();
    QVERIFY(rig);
    if (kind == QLatin1String("nameless")) {
        ql::dev::ShopOffer offer;
        offer.name.clear();
        rig->shop->setOffer(offer);
        rig->app->loadSubscription();
    }
    QTRY_VERIFY(!rig->app->subscriptionOffer().isEmpty());
    rig->app->subscribe(QStringLiteral("monthly"));
    // subscribing() is true from the start, so it is the opened page that shows the checkout reply
    // has arrived.
    QTRY_VERIFY(rig->app->subscribing() && !rig->browser.opened.isEmpty());
    // The shop must not end the checkout by itself before the program's own limit of 2400 seconds.
    rig->shop->setCheckoutLifetime(100000);
    // The first subscription of a fresh shop.
    const qint64 id = 9001;
    if (kind == QLatin1String("active") || kind == QLatin1String("nameless"))
        QVERIFY(rig->shop->paySubscription(id));
    else if (kind == QLatin1String("abandoned"))
        QVERIFY(rig->shop->abandonSubscription(id));
    else if (kind == QLatin1String("failing")) {
        HttpReply failing = HttpReply::withStatus(500);
        // Enough to cover all the quick polls of this test.
        failing.times = 1000;
        rig->shop->script(ShopService::OwnSubscription, { failing });
    }
    speedUp(rig->app.get(), "subscriptionPollTimer");
    if (!notice.isEmpty()) {
        QTRY_COMPARE(rig->app->notice(), notice);
        QVERIFY(!rig->app->subscribing());
        QVERIFY(
            !rig->app->findChild<QTimer *>(QStringLiteral("subscriptionPollTimer"))->isActive());
        if (kind == QLatin1String("abandoned")) {
            QCOMPARE(rig->app->subscription().value(QStringLiteral("status")).toString(),
                     QStringLiteral("none"));
            // The shop has already ended the abandoned checkout, and no cancel is sent. An expired
            // order in polls() does get one.
            QCOMPARE(rig->shop->requestCount(ShopService::SubscriptionCheckoutCancel), 0);
            QVERIFY(rig->trayMessages.isEmpty());
        } else {
            QCOMPARE(rig->app->subscription().value(QStringLiteral("status")).toString(),
                     QStringLiteral("active"));
            QCOMPARE(rig->trayMessages.size(), 1);
            QCOMPARE(rig->trayMessages.first().first, QStringLiteral("Subscribed"));
            QCOMPARE(rig->trayMessages.first().second,
                     kind == QLatin1String("active")
                         ? QStringLiteral("Welcome to Quorware Games Pass.")
                         : QStringLiteral("Welcome to Quorware Games."));
            // Game 3 comes with the subscription, so the library must have been loaded again after
            // the payment.
            QTRY_VERIFY(inLibrary(rig->app.get(), 3));
        }
        return;
    }
    // Three polls from here show that neither "pending" nor a failure ends the wait or puts up a
    // notice.
    const int polls = rig->shop->requestCount(ShopService::OwnSubscription);
    QTRY_VERIFY(rig->shop->requestCount(ShopService::OwnSubscription) >= polls + 3);
    QVERIFY(rig->app->subscribing());
    QVERIFY(rig->app->notice().isEmpty());
    // A good poll also updates the shown subscription, so "pending" is visible while the player
    // pays. In the failing case there is no answer to show.
    if (kind == QLatin1String("pending"))
        QCOMPARE(rig->app->subscription().value(QStringLiteral("status")).toString(),
                 QStringLiteral("pending"));
    if (kind == QLatin1String("failing"))
        return;
    // Goes past the limit in one step. That exactly 2400 seconds still counts as waiting is
    // checked for purchases in polls().
    rig->now = rig->now.addSecs(2401);
    QTRY_VERIFY(!rig->app->subscribing());
    QTRY_COMPARE(rig->shop->requestCount(ShopService::SubscriptionCheckoutCancel), 1);
    // The cancel has to take effect at the shop too, or the account would keep an open checkout.
    QTRY_COMPARE(rig->shop->subscriptionStatus(Player), QStringLiteral("none"));
    QVERIFY(rig->app->notice().isEmpty());
}

// Checks the guard in both phases: while the checkout request is unanswered, and later while the
// payment page is open. Asking for the other plan is ignored just like asking for the same one.
void TestAppControllerStore::subscribeIsGuardedFromItsRequest()
{
    auto rig = signedIn();
    QVERIFY(rig);
    rig->shop->setHold(ShopService::SubscriptionCheckout, QStringLiteral("checkout"));
    QSignalSpy changed(rig->app.get(), &AppController::subscriptionChanged);
    rig->app->subscribe(QStringLiteral("monthly"));
    // One signal within the call, which lets a view disable its button before the player can press
    // it again.
    QCOMPARE(changed.size(), 1);
    QVERIFY(rig->app->subscribing());
    // The first request is now at the server and unanswered, so the calls below fall into the
    // first phase.
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("checkout")), 1);
    rig->app->subscribe(QStringLiteral("yearly"));
    rig->app->subscribe(QStringLiteral("monthly"));
    QCOMPARE(rig->shop->requestCount(ShopService::SubscriptionCheckout), 1);
    rig->server.release(QStringLiteral("checkout"));
    QTRY_COMPARE(rig->browser.opened.size(), 1);
    // The reply has come and the page is open, which is the second phase.
    QVERIFY(rig->app->subscribing());
    rig->app->subscribe(QStringLiteral("yearly"));
    QCOMPARE(rig->shop->requestCount(ShopService::SubscriptionCheckout), 1);
}

// The first half stops before the checkout reply, the second after the payment page has opened. In
// both, subscribing() ends within the call, and what happens at the shop afterwards must not start
// it again.
void TestAppControllerStore::stoppedSubscriptionCheckoutDoesNotComeBack()
{
    auto rig = signedIn();
    QVERIFY(rig);
    rig->shop->setHold(ShopService::SubscriptionCheckout, QStringLiteral("checkout"));
    rig->app->subscribe(QStringLiteral("monthly"));
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("checkout")), 1);
    QSignalSpy changed(rig->app.get(), &AppController::subscriptionChanged);
    rig->app->stopWaitingForSubscription();
    QVERIFY(!rig->app->subscribing());
    // Stopping announces itself once. The spy was made after subscribe(), so that call's signal is
    // not counted.
    QCOMPARE(changed.size(), 1);
    rig->server.release(QStringLiteral("checkout"));
    // The late reply brings the number the cancel needs, so the cancel can go out only now.
    QTRY_COMPARE(rig->shop->requestCount(ShopService::SubscriptionCheckoutCancel), 1);
    QCOMPARE(rig->shop->subscriptionStatus(Player), QStringLiteral("none"));
    QVERIFY(rig->browser.opened.isEmpty());
    QVERIFY(!rig->app->subscribing());
    // The payment phase was not reached, so no timer was made.
    QVERIFY(!rig->app->findChild<QTimer *>(QStringLiteral("subscriptionPollTimer")));

    // Stopping a checkout that waits for payment cancels it; a late payment still counts.
    rig->shop->setHold(ShopService::SubscriptionCheckout, QString());
    rig->app->subscribe(QStringLiteral("monthly"));
    QTRY_COMPARE(rig->browser.opened.size(), 1);
    // Number 9001 went to the stopped checkout above, so this one is 9002.
    QVERIFY(rig->shop->paySubscription(9002));
    rig->app->stopWaitingForSubscription();
    QVERIFY(!rig->app->subscribing());
    // The subscription was paid before it was cancelled, so it turns active and its game arrives
    // although nothing was waiting for it.
    QTRY_COMPARE(rig->app->subscription().value(QStringLiteral("status")).toString(),
                 QStringLiteral("active"));
    QTRY_VERIFY(inLibrary(rig->app.get(), 3));
}

// The expected texts contain a date, so they are put together here by the same steps the program
// has to take: local time first, then the long format of the default locale.
void TestAppControllerStore::subscriptionChanges_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("notice");
    // Half an hour before midnight UTC, so the day depends on the time zone: in a zone one hour
    // ahead it is already 21 March. A program that showed the UTC day would fail there.
    const QDateTime end(QDate(2026, 3, 20), QTime(23, 30), Qt::UTC);
    const QString day = QLocale().toString(end.toLocalTime().date(), QLocale::LongFormat);
    QTest::addRow("cancel") << "cancel"
                            << "active"
                            << QStringLiteral("Your subscription ends on %1. You can keep playing "
                                              "until then, and resume any time before.")
                                   .arg(day);
    // Without an end date the sentence keeps its place for one, and the text has a gap before the
    // full stop.
    QTest::addRow("cancel without a period end")
        << "cancel"
        << "noEnd"
        << "Your subscription ends on . You can keep playing until then, and resume any time "
           "before.";
    QTest::addRow("resume") << "resume"
                            << "active"
                            << "Your subscription continues. Thank you!";
    // The setup "none" prepares nothing: an account without a subscription makes the shop refuse
    // the change itself.
    QTest::addRow("cancel, 409") << "cancel"
                                 << "none"
                                 << "That change could not be made (HTTP 409). Nothing changed.";
    QTest::addRow("resume, 409") << "resume"
                                 << "none"
                                 << "That change could not be made (HTTP 409). Nothing changed.";
    QTest::addRow("cancel, 0") << "cancel"
                               << "silent" << Unreachable;
    QTest::addRow("resume, 0") << "resume"
                               << "silent" << Unreachable;
}

// Both actions share one path here. Each ends with a notice, and that notice is the signal that
// the reply has been handled.
void TestAppControllerStore::subscriptionChanges()
{
    QFETCH(QString, action);
    QFETCH(QString, setup);
    QFETCH(QString, notice);
    auto rig = signedIn();
    QVERIFY(rig);
    // This must be the same moment as in the data function, because the expected day was worked
    // out from it.
    if (setup == QLatin1String("active"))
        rig->shop->activateSubscription(Player, QStringLiteral("monthly"),
                                        QDateTime(QDate(2026, 3, 20), QTime(23, 30), Qt::UTC));
    else if (setup == QLatin1String("noEnd"))
        rig->shop->script(
            ShopService::SubscriptionChange,
            { HttpReply::json("{\"status\":\"active\",\"cancelAtPeriodEnd\":true}") });
    else if (setup == QLatin1String("silent"))
        rig->shop->script(ShopService::SubscriptionChange, { silence() });
    if (action == QLatin1String("cancel"))
        rig->app->cancelSubscription();
    else
        rig->app->resumeSubscription();
    QTRY_COMPARE(rig->app->notice(), notice);
    // The last part of the path equals the action, so the column serves for both requests.
    QCOMPARE(rig->server.lastRequest(QStringLiteral("/v1/me/subscription/") + action)->method,
             QByteArray("POST"));
    // Checked without waiting: by the time the notice appears, the shown subscription must already
    // match the reply.
    if (setup == QLatin1String("active"))
        QCOMPARE(rig->app->subscription().value(QStringLiteral("cancelAtPeriodEnd")).toBool(),
                 action == QLatin1String("cancel"));
}

// A load that left before the cancel carries the state from before it. If its answer were taken
// after the cancel was confirmed, the subscription would seem to renew again.
void TestAppControllerStore::subscriptionLoadSentBeforeCancelDoesNotUndoIt()
{
    auto rig = signedIn();
    QVERIFY(rig);
    rig->shop->activateSubscription(Player, QStringLiteral("monthly"), rig->now.addDays(9));
    // A load goes out while the subscription still renews, and its answer waits.
    rig->shop->setHold(ShopService::OwnSubscription, QStringLiteral("renewing"));
    rig->app->loadSubscription();
    // The load must have reached the shop before the cancel, or its answer would already contain
    // the change.
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("renewing")), 1);
    // Only the one load stays held; later ones are answered as usual.
    rig->shop->setHold(ShopService::OwnSubscription, QString());

    rig->app->cancelSubscription();
    QTRY_VERIFY(cancelling(rig->app.get()));

    // Made before the release, so the line written when the reply is dropped cannot be missed.
    const LogLines log;
    rig->server.release(QStringLiteral("renewing"));
    // Waits for either outcome, the log line or the wrong state. Checking right after the release
    // would pass before the reply had even arrived, and waiting for the log line alone would
    // report a timeout instead of the wrong state.
    QTRY_VERIFY(log.contains(QStringLiteral("subscription reply of an older request dropped"))
                || !cancelling(rig->app.get()));
    QVERIFY(cancelling(rig->app.get()));
    QCOMPARE(rig->app->subscription().value(QStringLiteral("status")).toString(),
             QStringLiteral("active"));
}

void TestAppControllerStore::olderOrdersReplyNeverWins()
{
    // Two loads of the orders in flight, answered in the other order: the older answer, which
    // does not know the order paid meanwhile, must not take it out of the list.
    auto rig = signedIn();
    QVERIFY(rig);
    rig->shop->setHold(ShopService::Orders, QStringLiteral("older"));
    rig->app->loadOrders();
    // The older request is at the shop before the paid order is added, which is why its answer
    // lacks that order.
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("older")), 1);
    rig->shop->setHold(ShopService::Orders, QString());
    rig->shop->addPaidOrder(Player, 2, rig->now);
    rig->app->loadOrders();
    QTRY_COMPARE(rig->app->orders().size(), 1);

    const LogLines log;
    rig->server.release(QStringLiteral("older"));
    // Ends on the dropped reply or on a changed list, whichever comes first, so the comparison
    // below judges a reply that has really arrived.
    QTRY_VERIFY(log.contains(QStringLiteral("orders reply of an older request dropped"))
                || rig->app->orders().size() != 1);
    QCOMPARE(rig->app->orders().size(), 1);
}

void TestAppControllerStore::olderSubscriptionReplyNeverWins_data()
{
    // What brings the newer state while the older load is held.
    QTest::addColumn<QString>("newer");
    QTest::addRow("a newer load") << "load";
    QTest::addRow("the answer of a resume") << "resume";
}

// First a state is shown, then a load is held, then something newer changes the state, and finally
// the held answer is released. Both sources of newer state, a load and the answer to a change,
// must outrank the older load.
void TestAppControllerStore::olderSubscriptionReplyNeverWins()
{
    QFETCH(QString, newer);
    auto rig = signedIn();
    QVERIFY(rig);
    const QDateTime end = rig->now.addDays(9);
    rig->shop->activateSubscription(Player, QStringLiteral("monthly"), end);
    // What is shown first: the active subscription, loaded or as a cancel answered it.
    if (newer == QLatin1String("resume")) {
        // Cancelling first gives the resume something to undo. The held load will then say
        // "cancelled at the end", which differs from what the resume leaves.
        rig->app->cancelSubscription();
        QTRY_VERIFY(cancelling(rig->app.get()));
    } else {
        rig->app->loadSubscription();
        QTRY_COMPARE(rig->app->subscription().value(QStringLiteral("status")).toString(),
                     QStringLiteral("active"));
    }
    const bool before = cancelling(rig->app.get());

    rig->shop->setHold(ShopService::OwnSubscription, QStringLiteral("older"));
    rig->app->loadSubscription();
    // The older load is at the shop before the newer state is made, so it reports the earlier one.
    QTRY_COMPARE(rig->server.heldCount(QStringLiteral("older")), 1);
    rig->shop->setHold(ShopService::OwnSubscription, QString());
    if (newer == QLatin1String("load")) {
        // The yearly plan tells the newer load from the older one, which still says monthly.
        rig->shop->activateSubscription(Player, QStringLiteral("yearly"), end.addYears(1));
        rig->app->loadSubscription();
        QTRY_COMPARE(rig->app->subscription().value(QStringLiteral("plan")).toString(),
                     QStringLiteral("yearly"));
    } else {
        rig->app->resumeSubscription();
        QTRY_VERIFY(!cancelling(rig->app.get()));
    }
    const QVariantMap shown = rig->app->subscription();
    // Makes sure the resume really changed what is shown. If old and new looked alike, the last
    // check would pass whichever reply had won. For the load, the plan has already shown this.
    QVERIFY(cancelling(rig->app.get()) != before || newer == QLatin1String("load"));

    const LogLines log;
    rig->server.release(QStringLiteral("older"));
    QTRY_VERIFY(log.contains(QStringLiteral("subscription reply of an older request dropped"))
                || rig->app->subscription() != shown);
    // The whole map is compared, so a single field taken over from the older answer would fail.
    QCOMPARE(rig->app->subscription(), shown);
}

// Two rows report HTTP 200 as a failure: the shop agreed, but the reply held no address the
// program may open. The status goes into the text as it came.
void TestAppControllerStore::billingPortal_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("allowHttp");
    QTest::addColumn<QString>("notice");
    QTest::addRow("opens") << "active" << true << "";
    QTest::addRow("200 without url")
        << "noUrl" << true << "Your payment details could not be opened (HTTP 200).";
    // The shop answers normally here, with its plain http address. The stricter controller refuses
    // it.
    QTest::addRow("http url") << "active" << false
                              << "Your payment details could not be opened (HTTP 200).";
    QTest::addRow("409") << "none" << true
                         << "Your payment details could not be opened (HTTP 409).";
    QTest::addRow("0") << "silent" << true << Unreachable;
}

// The setup "none" matches no branch, so the shop refuses an account without a subscription. The
// browser must stay untouched in the rows with a notice.
void TestAppControllerStore::billingPortal()
{
    QFETCH(QString, setup);
    QFETCH(bool, allowHttp);
    QFETCH(QString, notice);
    auto rig = signedIn(allowHttp);
    QVERIFY(rig);
    if (setup == QLatin1String("active"))
        rig->shop->activateSubscription(Player, QStringLiteral("monthly"), rig->now.addDays(5));
    else if (setup == QLatin1String("noUrl"))
        rig->shop->script(ShopService::Portal, { HttpReply::json("{}") });
    else if (setup == QLatin1String("silent"))
        rig->shop->script(ShopService::Portal, { silence() });
    rig->app->openBillingPortal();
    if (notice.isEmpty()) {
        QTRY_COMPARE(rig->browser.opened.size(), 1);
        // The address is opened just as the shop gave it.
        QCOMPARE(rig->browser.opened.first(), rig->server.url(QStringLiteral("/billing")));
        QVERIFY(rig->app->notice().isEmpty());
        return;
    }
    QTRY_COMPARE(rig->app->notice(), notice);
    QVERIFY(rig->browser.opened.isEmpty());
}

// As with subscriptions, a detail text from the shop is shown as it is. An empty detail counts as
// none and gives the general sentence with the status.
void TestAppControllerStore::refunds_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("notice");
    QTest::addRow("refunded") << "fresh"
                              << "Refunded. The money goes back to your card in 5-10 days, and the "
                                 "game has left your library.";
    QTest::addRow("409 with detail")
        << "old"
        << "This purchase is more than 14 days old, so it cannot be refunded here.";
    QTest::addRow("409 without detail")
        << "bare409"
        << "Could not refund this purchase (HTTP 409). Contact support@quorware.com.";
    QTest::addRow("500") << "500"
                         << "Could not refund this purchase (HTTP 500). Contact "
                            "support@quorware.com.";
    QTest::addRow("0") << "silent" << Unreachable;
}

// A refund takes the game away only when the shop confirms it. After the other replies both the
// order and the game stay.
void TestAppControllerStore::refunds()
{
    QFETCH(QString, setup);
    QFETCH(QString, notice);
    auto rig = signedIn();
    QVERIFY(rig);
    // The order date is relative to the rig's clock. Twenty days back is past the 14 days the shop
    // allows, so that row gets its 409 from the shop and not from a script.
    const qint64 orderId = rig->shop->addPaidOrder(
        Player, 2, setup == QLatin1String("old") ? rig->now.addDays(-20) : rig->now);
    if (setup == QLatin1String("bare409"))
        rig->shop->script(ShopService::Refund, { HttpReply::json("{\"detail\":\"\"}", 409) });
    else if (setup == QLatin1String("500"))
        rig->shop->script(ShopService::Refund, { HttpReply::withStatus(500) });
    else if (setup == QLatin1String("silent"))
        rig->shop->script(ShopService::Refund, { silence() });
    // The order was added directly at the shop after the sign-in, so the controller has to load
    // the account again to know about it.
    rig->app->refresh();
    QTRY_VERIFY(inLibrary(rig->app.get(), 2));
    QTRY_COMPARE(rig->app->orders().size(), 1);
    // The shop marks an order that is too old in the list itself, before a refund is tried. The
    // scripted failures still start from a refundable order.
    QCOMPARE(rig->app->orders().first().toMap().value(QStringLiteral("refundable")).toBool(),
             setup != QLatin1String("old"));

    rig->app->refund(orderId);
    QTRY_COMPARE(rig->app->notice(), notice);
    if (setup == QLatin1String("fresh")) {
        // The refund is followed by new loads of the library and the orders, and both have to be
        // waited for.
        QTRY_VERIFY(!inLibrary(rig->app.get(), 2));
        QTRY_COMPARE(rig->app->orders().first().toMap().value(QStringLiteral("status")).toString(),
                     QStringLiteral("refunded"));
    } else {
        QVERIFY(inLibrary(rig->app.get(), 2));
    }
}

// The demo shop of the local run: its games show in the store, a free one is claimed and
// installed, a paid one is bought through the service's own payment page.
void TestAppControllerStore::demoShopEndToEnd()
{
    ControllerRig rig;
    // The catalogue and the builds are in place before the controller exists, so its first load
    // already sees them.
    rig.shop->setCatalogue(ShopService::demoCatalogue());
    QString error;
    // The install further down needs these builds to fetch. If publishing fails, the shop's error
    // text becomes the failure message.
    QVERIFY2(rig.shop->publishBuilds(rig.manifests.get(), rig.mirror.get(), rig.key,
                                     QStringLiteral("ql1"), &error),
             qPrintable(error));
    rig.createController();
    // start() loads the store on its own; the test does not search.
    rig.app->start();
    // The list is in parentheses because the commas in its braces would otherwise split it into
    // several macro arguments.
    QTRY_COMPARE(ids(rig.app->store()), (QList<qint64> { 101, 102, 103, 104, 105 }));
    QVERIFY(rig.signInAs(Player, QStringLiteral("Player One")));

    rig.app->claim(101);
    QTRY_VERIFY(inLibrary(rig.app.get(), 101));
    QVariantMap entry;
    for (const QVariant &item : rig.app->library()) {
        if (item.toMap().value(QStringLiteral("id")).toLongLong() == 101)
            entry = item.toMap();
    }
    QCOMPARE(entry.value(QStringLiteral("source")).toString(), QStringLiteral("claim"));
    QCOMPARE(entry.value(QStringLiteral("available")).toBool(), true);
    rig.app->install(101);
    // The install fetches the build and unfolds over many replies, so it gets 20 seconds in place
    // of the usual five. The expression is a lambda that reads the library anew on each try and
    // gives false if the game is not in it.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QVariant &item : rig.app->library()) {
                const QVariantMap map = item.toMap();
                if (map.value(QStringLiteral("id")).toLongLong() == 101)
                    return map.value(QStringLiteral("installed")).toBool();
            }
            return false;
        }(),
        20000);

    rig.app->buy(102);
    QTRY_COMPARE(rig.browser.opened.size(), 1);
    // The rig's browser merely notes the address. The test then plays the player and sends the
    // requests of that page itself.
    const QUrl page = rig.browser.opened.first();
    QCOMPARE(page.host(), QStringLiteral("127.0.0.1"));
    // The player pays on the page that opened.
    QNetworkAccessManager browser;
    QNetworkReply *shown = browser.get(QNetworkRequest(page));
    // The spy is set up before the event loop runs again, so the reply cannot finish unnoticed.
    QSignalSpy shownDone(shown, &QNetworkReply::finished);
    QVERIFY(shownDone.wait(10000));
    // The payment page names the game being bought, which ties it to game 102.
    QVERIFY(shown->readAll().contains("Tidewater Postal"));
    shown->deleteLater();
    // Paying is an empty POST to the address below the page.
    QNetworkReply *paid = browser.post(
        QNetworkRequest(QUrl(page.toString() + QStringLiteral("/pay"))), QByteArray());
    QSignalSpy paidDone(paid, &QNetworkReply::finished);
    QVERIFY(paidDone.wait(10000));
    QCOMPARE(paid->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    paid->deleteLater();
    // The order is paid by now, so the first quick poll already finds it. Up to here the normal 3
    // second timer was running.
    speedUp(rig.app.get(), "purchasePollTimer");
    QTRY_COMPARE(rig.app->purchaseState(), QStringLiteral("paid"));
    QTRY_VERIFY(inLibrary(rig.app.get(), 102));
    QTRY_COMPARE(rig.app->orders().size(), 1);
}

QTEST_MAIN(TestAppControllerStore)
#include "tst_appcontrollerstore.moc"
