// The local shop over loopback: the store, claims, checkouts settled on the payment page, orders
// with their refund rules, the subscription through its states, playtime reports, and the knobs
// tests script it with.
#include "devservice/contentbuilder.h"
#include "devservice/demogame.h"
#include "devservice/httpserver.h"
#include "devservice/libraryservice.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/shopservice.h"
#include "devservice/signingkey.h"
#include "devservice/signinservice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <memory>

using namespace ql::dev;

namespace {

// The id given to the sign-in service in init() and to the direct calls on the shop. Both must
// match, so that what a request does with the token can be checked through owns() or source().
const QString Player = QStringLiteral("player-1");

// Result of one request. When the body isn't JSON, json is null and object() and array() are
// empty, so a missing field reads as an empty string or 0 instead of crashing. page() leaves json
// unset, because it fetches HTML.
struct Answer
{
    int status = 0;
    QByteArray body;
    QJsonDocument json;

    QJsonObject object() const { return json.object(); }
    QJsonArray array() const { return json.array(); }
};

// Four games, each standing for one case: free, paid, part of the subscription, and withdrawn. The
// tests refer to them by id, and their prices and titles reappear in expected texts, so changing
// one here means changing those rows too.
QList<ShopGame> testCatalogue()
{
    QList<ShopGame> games;
    const auto add = [&games](qint64 id, const QString &title, qint64 price, bool included,
                              bool available = true) {
        ShopGame game;
        game.id = id;
        game.title = title;
        game.priceCents = price;
        game.inSubscription = included;
        game.available = available;
        // Derived from the title, so game 3 gets "Pass Garden in long.", the text gamePage()
        // expects.
        game.description = title + QStringLiteral(" in long.");
        games.append(game);
    };
    add(1, QStringLiteral("Free Falls"), 0, false);
    // The plus sign in the title is there for the search rows that tell an encoded plus from a
    // bare one.
    add(2, QStringLiteral("Knots + Crosses"), 1999, false);
    add(3, QStringLiteral("Pass Garden"), 1499, true);
    // Free as well as withdrawn, so a refusal for this game must come from its availability and
    // not from its price.
    add(4, QStringLiteral("Gone Quiet"), 0, false, false);
    return games;
}

} // namespace

// Each test, and each row of a _data() function, gets its own server, sign-in service, shop and
// client from init(). Requests go over loopback through call() and page(), while direct calls on
// m_shop set up state or look behind the HTTP answers. Time comes from m_now, so expiry and
// renewal need no waiting.
class TestShopService : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first init() and points QStandardPaths at its test locations, so data
    // and settings paths looked up through it are not the user's real ones.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init();
    void cleanup();

    void storeSearch_data();
    void storeSearch();
    void gamePage();
    void claims_data();
    void claims();
    void checkoutPaidOnThePaymentPage();
    void checkoutCancelledOnThePageOrThroughTheApi();
    void checkoutExpiresUnpaid();
    void checkoutRefusals_data();
    void checkoutRefusals();
    void refunds_data();
    void refunds();
    void subscriptionThroughItsStates();
    void subscriptionCheckoutCancelledOrReplaced();
    void subscriptionRefusals_data();
    void subscriptionRefusals();
    void subscriptionEndsAtPeriodEnd();
    void playtime_data();
    void playtime();
    void scriptedAnswersThenRealOnes();
    void heldAnswerWaitsForRelease();
    void demoBuildsAreServed();
    void ownershipLivesInTheLibraryAccount();
    void largeGameIsOwnedAndServed();
    void routesGoWithTheService_data();
    void routesGoWithTheService();

private:
    Answer call(const QByteArray &method, const QString &path, const QByteArray &body = {},
                bool withToken = true);
    Answer page(const QByteArray &method, const QString &url);

    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<SignInService> m_signIn;
    std::unique_ptr<ShopService> m_shop;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QString m_token;
    // The shop's present moment. Tests move it forward by assigning to it; the clock set in init()
    // reads it afresh at each call.
    QDateTime m_now;
};

void TestShopService::init()
{
    m_server = std::make_unique<HttpServer>();
    QVERIFY(m_server->listen());
    m_signIn = std::make_unique<SignInService>(m_server.get());
    // Names the account the token below acts for. Requests carrying that token then change the
    // same account the tests inspect as Player.
    m_signIn->setAccount({ Player, QStringLiteral("Player One"), QString() });
    m_token = m_signIn->issueTokens().value(QStringLiteral("access_token")).toString();
    m_shop = std::make_unique<ShopService>(m_server.get(), m_signIn.get());
    m_shop->setCatalogue(testCatalogue());
    // A fixed moment in UTC with whole seconds. Qt::ISODate text carries no milliseconds, so a
    // time with a fraction would not compare equal after its trip through JSON.
    m_now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    // Captures this and not a copy of the time, so a later change of m_now is seen by the shop at
    // once.
    m_shop->setClock([this] { return m_now; });
    m_network = std::make_unique<QNetworkAccessManager>();
}

void TestShopService::cleanup()
{
    // The client goes first, taking its remaining replies with it. The shop follows before the
    // sign-in service and the server, as it was given raw pointers to both.
    m_network.reset();
    m_shop.reset();
    m_signIn.reset();
    m_server.reset();
}

// Acts as the browser on the payment and billing pages: it takes a complete URL, as the checkout
// answers return it, and sends neither token nor JSON. A POST has an empty body, like pressing a
// button; any other method is sent as a GET.
Answer TestShopService::page(const QByteArray &method, const QString &url)
{
    QNetworkRequest request { QUrl(url) };
    QNetworkReply *reply
        = method == "POST" ? m_network->post(request, QByteArray()) : m_network->get(request);
    QSignalSpy done(reply, &QNetworkReply::finished);
    // The spy sees signals sent after it was made. If the reply had already finished, waiting
    // would use up the full ten seconds for a signal that has passed.
    if (!reply->isFinished())
        done.wait(10000);
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    reply->deleteLater();
    return answer;
}

// Acts as the launcher: takes a path on the current server, adds the token unless told not to, and
// parses the answer as JSON. After a timeout or a failed connection the status is 0, which no test
// expects.
Answer TestShopService::call(const QByteArray &method, const QString &path, const QByteArray &body,
                             bool withToken)
{
    QNetworkRequest request(m_server->url(path));
    if (withToken)
        request.setRawHeader("Authorization", "Bearer " + m_token.toLatin1());
    // Set for any POST, including those with an empty body such as claims and cancellations.
    if (method == "POST")
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply *reply
        = method == "POST" ? m_network->post(request, body) : m_network->get(request);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        done.wait(10000);
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    // A body that doesn't parse gives a null document and no error here, so the status and raw
    // body stay available to the caller.
    answer.json = QJsonDocument::fromJson(answer.body);
    reply->deleteLater();
    return answer;
}

void TestShopService::storeSearch_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QList<qint64>>("ids");
    // Game 4 is in the catalogue but not available, so it is missing from the list.
    QTest::addRow("no query lists every game on sale") << "/v1/apps?" << QList<qint64> { 1, 2, 3 };
    QTest::addRow("case does not matter") << "/v1/apps?q=GARDEN" << QList<qint64> { 3 };
    // %20 decodes to a blank and %2B to a plus, giving "Knots + Crosses", the exact title of game
    // 2.
    QTest::addRow("an encoded plus is a plus")
        << "/v1/apps?q=Knots%20%2B%20Crosses" << QList<qint64> { 2 };
    // Three bare pluses decode to three blanks, so the query has no plus left in it and no longer
    // matches the title.
    QTest::addRow("a bare plus is a blank") << "/v1/apps?q=Knots+++Crosses" << QList<qint64> {};
    QTest::addRow("no match") << "/v1/apps?q=zzz" << QList<qint64> {};
}

void TestShopService::storeSearch()
{
    QFETCH(QString, path);
    QFETCH(QList<qint64>, ids);
    // Sent without a token: the store can be searched before signing in.
    const Answer answer = call("GET", path, {}, false);
    QCOMPARE(answer.status, 200);
    QList<qint64> got;
    for (const QJsonValue &value : answer.array())
        got.append(value.toObject().value(QStringLiteral("id")).toInteger());
    // Compares the lists element by element, so the order of the results counts too.
    QCOMPARE(got, ids);
}

void TestShopService::gamePage()
{
    // The page, like the search, is open without a token.
    const Answer known = call("GET", QStringLiteral("/v1/apps/3"), {}, false);
    QCOMPARE(known.status, 200);
    const QJsonObject summary = known.object().value(QStringLiteral("summary")).toObject();
    QCOMPARE(summary.value(QStringLiteral("title")).toString(), QStringLiteral("Pass Garden"));
    QCOMPARE(summary.value(QStringLiteral("priceCents")).toInteger(), 1499);
    QCOMPARE(summary.value(QStringLiteral("inSubscription")).toBool(), true);
    // testCatalogue() sets no platforms, so this is the value a ShopGame starts with.
    QCOMPARE(summary.value(QStringLiteral("platforms")).toArray(),
             QJsonArray { QStringLiteral("windows") });
    QCOMPARE(known.object().value(QStringLiteral("description")).toString(),
             QStringLiteral("Pass Garden in long."));
    // Id 77 is not in the catalogue.
    QCOMPARE(call("GET", QStringLiteral("/v1/apps/77"), {}, false).status, 404);
}

void TestShopService::claims_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ownedBefore");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("ownedAfter");
    QTest::addRow("free game") << "/v1/me/library/1" << false << true << 200 << true;
    // Claiming a game twice is no error: the second claim answers 200 and the game stays owned.
    QTest::addRow("already owned") << "/v1/me/library/1" << true << true << 200 << true;
    QTest::addRow("paid game") << "/v1/me/library/2" << false << true << 402 << false;
    // Game 4 costs nothing, so the 403 shows that availability is checked and not just the price.
    // An id outside the catalogue gets 404 instead, as the next row has it.
    QTest::addRow("no longer offered") << "/v1/me/library/4" << false << true << 403 << false;
    QTest::addRow("unknown game") << "/v1/me/library/99" << false << true << 404 << false;
    QTest::addRow("without a token") << "/v1/me/library/1" << false << false << 401 << false;
}

void TestShopService::claims()
{
    QFETCH(QString, path);
    QFETCH(bool, ownedBefore);
    QFETCH(bool, withToken);
    QFETCH(int, status);
    QFETCH(bool, ownedAfter);
    // The id is the last part of the path, so "/v1/me/library/99" gives 99 and the rows need no
    // separate column for it.
    const qint64 appId = path.section(u'/', -1).toLongLong();
    if (ownedBefore)
        m_shop->grant(Player, appId, QStringLiteral("claim"));
    QCOMPARE(call("POST", path, {}, withToken).status, status);
    // Asks the shop directly, so a refusal that still handed over the game would be caught even
    // though its status was right.
    QCOMPARE(m_shop->owns(Player, appId), ownedAfter);
}

void TestShopService::checkoutPaidOnThePaymentPage()
{
    const Answer started = call("POST", QStringLiteral("/v1/me/checkout"), "{\"appIds\":[2]}");
    QCOMPARE(started.status, 200);
    const qint64 orderId = started.object().value(QStringLiteral("orderId")).toInteger();
    QVERIFY(orderId >= 1);
    const QString url = started.object().value(QStringLiteral("url")).toString();
    // The checkout must hand out an absolute URL on this server, because the launcher passes it on
    // to be opened elsewhere.
    QCOMPARE(url, m_server->url(QStringLiteral("/pay/order/%1").arg(orderId)).toString());

    // Fetched without a token: the payment page is reached by its URL alone.
    const Answer payPage = page("GET", url);
    QCOMPARE(payPage.status, 200);
    QVERIFY(payPage.body.contains(">Pay</button>"));
    QVERIFY(payPage.body.contains(">Cancel</button>"));
    QVERIFY(payPage.body.contains("Knots + Crosses"));
    // The price is kept in cents and shown in dollars, 1999 becoming $19.99.
    QVERIFY(payPage.body.contains("$19.99"));

    // Opening the page settles nothing: the order is still pending and the game not yet owned.
    const Answer pending = call("GET", QStringLiteral("/v1/me/orders/%1").arg(orderId));
    QCOMPARE(pending.object().value(QStringLiteral("status")).toString(),
             QStringLiteral("pending"));
    QVERIFY(!m_shop->owns(Player, 2));

    // What the Pay button does. Ownership begins with this request, and its source is recorded as
    // a purchase.
    QCOMPARE(page("POST", url + QStringLiteral("/pay")).status, 200);
    QCOMPARE(m_shop->source(Player, 2), QStringLiteral("purchase"));
    const Answer paid = call("GET", QStringLiteral("/v1/me/orders/%1").arg(orderId));
    QCOMPARE(paid.object().value(QStringLiteral("status")).toString(), QStringLiteral("paid"));
    QCOMPARE(paid.object().value(QStringLiteral("refundable")).toBool(), true);
    // Paying twice is refused and a cancel afterwards leaves the order paid.
    QCOMPARE(page("POST", url + QStringLiteral("/pay")).status, 404);
    const Answer cancel = call("POST", QStringLiteral("/v1/me/orders/%1/cancel").arg(orderId));
    // A cancel that comes too late still answers 200. The caller has to read the status in the
    // body to learn that the order stayed paid.
    QCOMPARE(cancel.status, 200);
    QCOMPARE(cancel.object().value(QStringLiteral("status")).toString(), QStringLiteral("paid"));

    const Answer list = call("GET", QStringLiteral("/v1/me/orders"));
    QCOMPARE(list.array().size(), 1);
    const QJsonObject order = list.array().first().toObject();
    QCOMPARE(order.value(QStringLiteral("id")).toInteger(), orderId);
    QCOMPARE(order.value(QStringLiteral("totalCents")).toInteger(), 1999);
    QCOMPARE(order.value(QStringLiteral("currency")).toString(), QStringLiteral("USD"));
    QCOMPARE(order.value(QStringLiteral("items"))
                 .toArray()
                 .first()
                 .toObject()
                 .value(QStringLiteral("title"))
                 .toString(),
             QStringLiteral("Knots + Crosses"));
    // The clock hasn't moved since init(), so the order's creation time must be m_now to the
    // second.
    QCOMPARE(
        QDateTime::fromString(order.value(QStringLiteral("createdAt")).toString(), Qt::ISODate),
        m_now);
}

// The two ways of giving up a checkout end in different states: cancelling on the page leaves the
// order "expired", cancelling through the API leaves it "cancelled". Neither gives the game or
// shows up in the order list.
void TestShopService::checkoutCancelledOnThePageOrThroughTheApi()
{
    const qint64 first = call("POST", QStringLiteral("/v1/me/checkout"), "{\"appIds\":[2]}")
                             .object()
                             .value(QStringLiteral("orderId"))
                             .toInteger();
    QCOMPARE(
        page("POST", m_server->url(QStringLiteral("/pay/order/%1/cancel").arg(first)).toString())
            .status,
        200);
    QCOMPARE(call("GET", QStringLiteral("/v1/me/orders/%1").arg(first))
                 .object()
                 .value(QStringLiteral("status"))
                 .toString(),
             QStringLiteral("expired"));

    // The abandoned first checkout doesn't stand in the way of a second one for the same game.
    const qint64 second = call("POST", QStringLiteral("/v1/me/checkout"), "{\"appIds\":[2]}")
                              .object()
                              .value(QStringLiteral("orderId"))
                              .toInteger();
    const Answer cancelled = call("POST", QStringLiteral("/v1/me/orders/%1/cancel").arg(second));
    QCOMPARE(cancelled.status, 200);
    QCOMPARE(cancelled.object().value(QStringLiteral("status")).toString(),
             QStringLiteral("cancelled"));
    // The page of a cancelled checkout takes no payment.
    QCOMPARE(
        page("GET", m_server->url(QStringLiteral("/pay/order/%1").arg(second)).toString()).status,
        404);
    // Posting straight to the pay address must fail as well, since a page opened before the cancel
    // could still send it.
    QCOMPARE(page("POST", m_server->url(QStringLiteral("/pay/order/%1/pay").arg(second)).toString())
                 .status,
             404);
    QVERIFY(!m_shop->owns(Player, 2));
    // Checkouts that never became purchases are not listed as orders.
    QCOMPARE(call("GET", QStringLiteral("/v1/me/orders")).array().size(), 0);
}

void TestShopService::checkoutExpiresUnpaid()
{
    const qint64 orderId = call("POST", QStringLiteral("/v1/me/checkout"), "{\"appIds\":[2]}")
                               .object()
                               .value(QStringLiteral("orderId"))
                               .toInteger();
    // Exactly at the end of its lifetime the checkout is still open; one second later it has
    // expired. The limit itself belongs to the valid time.
    m_now = m_now.addSecs(ShopService::DefaultCheckoutLifetimeSeconds);
    QCOMPARE(m_shop->orderStatus(orderId), QStringLiteral("pending"));
    m_now = m_now.addSecs(1);
    QCOMPARE(call("GET", QStringLiteral("/v1/me/orders/%1").arg(orderId))
                 .object()
                 .value(QStringLiteral("status"))
                 .toString(),
             QStringLiteral("expired"));
    // Expiry has to block payment too, and not just change the status that is shown.
    QVERIFY(!m_shop->payOrder(orderId));
}

void TestShopService::checkoutRefusals_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    // A free game can't be bought, and the answer points to the claim route instead of making an
    // order over nothing.
    QTest::addRow("free game") << QByteArray("{\"appIds\":[1]}") << "" << 400
                               << "Free Falls is free. Add it to your library instead.";
    QTest::addRow("owned game") << QByteArray("{\"appIds\":[2]}") << "owned" << 409
                                << "You already own Knots + Crosses.";
    // Uses game 2, which sells normally, so the closed switch is the sole reason for the 503.
    QTest::addRow("purchases closed")
        << QByteArray("{\"appIds\":[2]}") << "closed" << 503 << "Purchases are not open yet.";
    QTest::addRow("unknown game") << QByteArray("{\"appIds\":[99]}") << "" << 404
                                  << "No such game.";
    QTest::addRow("no longer sold")
        << QByteArray("{\"appIds\":[4]}") << "" << 403 << "Gone Quiet is no longer sold.";
    // A missing list is a malformed request and gets 400, while a list naming an unknown game gets
    // 404.
    QTest::addRow("no ids") << QByteArray("{}") << "" << 400
                            << "Name the games to buy in \"appIds\".";
    // 2.5 is a number but no game's id. It must not be rounded or cut to 2, which would start a
    // checkout for Knots + Crosses.
    QTest::addRow("id not an integer")
        << QByteArray("{\"appIds\":[2.5]}") << "" << 404 << "No such game.";
}

void TestShopService::checkoutRefusals()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, setup);
    QFETCH(int, status);
    QFETCH(QString, detail);
    // The rows name the state they need and it is set up here, because _data() functions run
    // before init() has made the shop for the row.
    if (setup == QLatin1String("owned"))
        m_shop->grant(Player, 2, QStringLiteral("purchase"));
    if (setup == QLatin1String("closed"))
        m_shop->setPurchasesOpen(false);
    const Answer answer = call("POST", QStringLiteral("/v1/me/checkout"), body);
    QCOMPARE(answer.status, status);
    // The texts are compared word for word, so rewording a refusal in the shop means changing its
    // row as well.
    QCOMPARE(answer.object().value(QStringLiteral("detail")).toString(), detail);
}

void TestShopService::refunds_data()
{
    QTest::addColumn<int>("daysAgo");
    QTest::addColumn<qint64>("played");
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    QTest::addRow("fresh purchase") << 0 << qint64(0) << Player << 200 << "";
    // Just inside both limits: 14 days is still allowed, and 7199 seconds is one short of the two
    // hours, 7200 seconds, that the later row refuses.
    QTest::addRow("on the last day") << 14 << qint64(7199) << Player << 200 << "";
    // One day over the limit with no playtime, so age alone causes the refusal.
    QTest::addRow("too old") << 15 << qint64(0) << Player << 409
                             << "This purchase is more than 14 days old, so it cannot be refunded "
                                "here.";
    QTest::addRow("played two hours")
        << 1 << qint64(7200) << Player << 409
        << "Knots + Crosses has been played for 2 hours or more, so this purchase cannot be "
           "refunded here.";
    // Answered as if the order didn't exist, so the caller can't learn that it belongs to someone
    // else.
    QTest::addRow("another account's order")
        << 0 << qint64(0) << "someone-else" << 404 << "No such order.";
}

void TestShopService::refunds()
{
    QFETCH(int, daysAgo);
    QFETCH(qint64, played);
    QFETCH(QString, account);
    QFETCH(int, status);
    QFETCH(QString, detail);
    // Backdates the order and leaves the clock alone: 14 days before 1 March 2026 is 15 February.
    // The order also gives the account the game, which the playtime report below depends on.
    const qint64 orderId = m_shop->addPaidOrder(account, 2, m_now.addDays(-daysAgo));
    // A report of 0 seconds would be refused with 422, so the rows without playtime send none.
    if (played > 0) {
        QCOMPARE(call("POST", QStringLiteral("/v1/me/playtime"),
                      QStringLiteral("{\"appId\":2,\"seconds\":%1}").arg(played).toUtf8())
                     .status,
                 200);
    }
    const Answer answer = call("POST", QStringLiteral("/v1/me/orders/%1/refund").arg(orderId));
    QCOMPARE(answer.status, status);
    // A successful refund has no detail field. It then reads as an empty string, which is what
    // those rows expect.
    QCOMPARE(answer.object().value(QStringLiteral("detail")).toString(), detail);
    if (status == 200) {
        QCOMPARE(answer.object().value(QStringLiteral("status")).toString(),
                 QStringLiteral("refunded"));
        // The refund takes the game back, and not just the money.
        QVERIFY(!m_shop->owns(Player, 2));
        // A refunded order is not refunded twice.
        QCOMPARE(call("POST", QStringLiteral("/v1/me/orders/%1/refund").arg(orderId)).status, 409);
    } else {
        // Checks the order's own account, which in the last row isn't the one that asked for the
        // refund.
        QVERIFY(m_shop->owns(account, 2));
    }
}

// Follows one subscription from no subscription through pending and active to cancelled and
// resumed. The steps build on each other, so each needs the state the one before it left behind.
void TestShopService::subscriptionThroughItsStates()
{
    const Answer offer = call("GET", QStringLiteral("/v1/subscription"), {}, false);
    QCOMPARE(offer.status, 200);
    QCOMPARE(offer.object().value(QStringLiteral("enabled")).toBool(), true);
    QCOMPARE(offer.object().value(QStringLiteral("name")).toString(),
             QStringLiteral("Quorware Games Pass"));
    QCOMPARE(offer.object().value(QStringLiteral("monthlyCents")).toInteger(), 999);
    QCOMPARE(offer.object().value(QStringLiteral("yearlyCents")).toInteger(), 9999);

    QCOMPARE(call("GET", QStringLiteral("/v1/me/subscription"))
                 .object()
                 .value(QStringLiteral("status"))
                 .toString(),
             QStringLiteral("none"));
    // There is nothing to manage yet, so the portal is refused. It opens further down, once a
    // subscription exists.
    QCOMPARE(call("POST", QStringLiteral("/v1/me/subscription/portal")).status, 409);

    const Answer started
        = call("POST", QStringLiteral("/v1/me/subscription/checkout"), "{\"plan\":\"yearly\"}");
    QCOMPARE(started.status, 200);
    const qint64 id = started.object().value(QStringLiteral("subscriptionId")).toInteger();
    // The id is checked before use because a missing field would read as 0.
    QVERIFY(id >= 1);
    const QString url = started.object().value(QStringLiteral("url")).toString();
    QCOMPARE(url, m_server->url(QStringLiteral("/pay/subscription/%1").arg(id)).toString());
    const Answer payPage = page("GET", url);
    QVERIFY(payPage.body.contains(">Pay</button>"));
    // The page shows the price of the chosen plan, 9999 cents a year, and not the monthly one.
    QVERIFY(payPage.body.contains("$99.99 a year"));
    const QJsonObject pending = call("GET", QStringLiteral("/v1/me/subscription")).object();
    // The plan is already recorded while payment is outstanding.
    QCOMPARE(pending.value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
    QCOMPARE(pending.value(QStringLiteral("plan")).toString(), QStringLiteral("yearly"));

    QCOMPARE(page("POST", url + QStringLiteral("/pay")).status, 200);
    QJsonObject active = call("GET", QStringLiteral("/v1/me/subscription")).object();
    QCOMPARE(active.value(QStringLiteral("status")).toString(), QStringLiteral("active"));
    QCOMPARE(active.value(QStringLiteral("priceCents")).toInteger(), 9999);
    QCOMPARE(active.value(QStringLiteral("cancelAtPeriodEnd")).toBool(), false);
    // The yearly period runs from the moment of payment. With the clock still at 1 March 2026 it
    // ends on 1 March 2027 at the same hour.
    QCOMPARE(QDateTime::fromString(active.value(QStringLiteral("currentPeriodEnd")).toString(),
                                   Qt::ISODate),
             m_now.addYears(1));
    // Compared as a QJsonValue so that a missing field fails the test; toBool() would turn it into
    // false and hide the difference. The value is false even though the subscription is active.
    QCOMPARE(active.value(QStringLiteral("offer")).toObject().value(QStringLiteral("member")),
             QJsonValue(false));
    // Game 3 is included in the subscription and arrives with it; game 2 is not and stays out of
    // reach.
    QCOMPARE(m_shop->source(Player, 3), QStringLiteral("subscription"));
    QVERIFY(!m_shop->owns(Player, 2));

    // The refusal doesn't depend on the plan: asking for monthly while holding yearly is turned
    // down as well.
    const Answer again
        = call("POST", QStringLiteral("/v1/me/subscription/checkout"), "{\"plan\":\"monthly\"}");
    QCOMPARE(again.status, 409);
    QCOMPARE(again.object().value(QStringLiteral("detail")).toString(),
             QStringLiteral("You already have Quorware Games Pass."));

    const Answer cancelled = call("POST", QStringLiteral("/v1/me/subscription/cancel"));
    QCOMPARE(cancelled.status, 200);
    // Cancelling sets a flag for the end of the period. The subscription stays active until then,
    // which is what lets resume simply clear the flag again.
    QCOMPARE(cancelled.object().value(QStringLiteral("cancelAtPeriodEnd")).toBool(), true);
    QCOMPARE(cancelled.object().value(QStringLiteral("status")).toString(),
             QStringLiteral("active"));
    const Answer resumed = call("POST", QStringLiteral("/v1/me/subscription/resume"));
    QCOMPARE(resumed.status, 200);
    QCOMPARE(resumed.object().value(QStringLiteral("cancelAtPeriodEnd")).toBool(), false);

    const Answer portal = call("POST", QStringLiteral("/v1/me/subscription/portal"));
    QCOMPARE(portal.status, 200);
    const QString portalUrl = portal.object().value(QStringLiteral("url")).toString();
    QCOMPARE(portalUrl, m_server->url(QStringLiteral("/billing")).toString());
    QVERIFY(page("GET", portalUrl).body.contains("Payment details"));

    // A game held through the subscription can still be bought to keep.
    QCOMPARE(call("POST", QStringLiteral("/v1/me/checkout"), "{\"appIds\":[3]}").status, 200);
}

void TestShopService::subscriptionCheckoutCancelledOrReplaced()
{
    const qint64 first
        = call("POST", QStringLiteral("/v1/me/subscription/checkout"), "{\"plan\":\"monthly\"}")
              .object()
              .value(QStringLiteral("subscriptionId"))
              .toInteger();
    // Starting a second checkout while the first is pending is allowed; it replaces the first and
    // gets an id of its own.
    const qint64 second
        = call("POST", QStringLiteral("/v1/me/subscription/checkout"), "{\"plan\":\"monthly\"}")
              .object()
              .value(QStringLiteral("subscriptionId"))
              .toInteger();
    QVERIFY(second != first);
    // The replaced checkout's page takes no payment, and cancelling it changes nothing.
    QVERIFY(!m_shop->paySubscription(first));
    const Answer staleCancel
        = call("POST", QStringLiteral("/v1/me/subscription/checkout/%1/cancel").arg(first));
    QCOMPARE(staleCancel.status, 200);
    // The status reported is that of the account, still pending because of the second checkout. A
    // late cancel for an old id must not end the newer one.
    QCOMPARE(staleCancel.object().value(QStringLiteral("status")).toString(),
             QStringLiteral("pending"));

    const Answer cancelled
        = call("POST", QStringLiteral("/v1/me/subscription/checkout/%1/cancel").arg(second));
    QCOMPARE(cancelled.status, 200);
    // With no earlier subscription to return to, cancelling the current checkout leads back to
    // "none".
    QCOMPARE(cancelled.object().value(QStringLiteral("status")).toString(), QStringLiteral("none"));
    QVERIFY(!m_shop->paySubscription(second));

    // Abandoned on its page: back to the state before the checkout.
    const qint64 third
        = call("POST", QStringLiteral("/v1/me/subscription/checkout"), "{\"plan\":\"monthly\"}")
              .object()
              .value(QStringLiteral("subscriptionId"))
              .toInteger();
    QCOMPARE(
        page("POST",
             m_server->url(QStringLiteral("/pay/subscription/%1/cancel").arg(third)).toString())
            .status,
        200);
    // Unlike a game order cancelled on its page, which reads "expired", the abandoned subscription
    // checkout leaves no trace in the status.
    QCOMPARE(m_shop->subscriptionStatus(Player), QStringLiteral("none"));
    // An id that isn't a number is answered like an unknown one.
    QCOMPARE(call("POST", QStringLiteral("/v1/me/subscription/checkout/x/cancel")).status, 404);
}

void TestShopService::subscriptionRefusals_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    // The plan is a valid one, so the 503 comes from the subscription being closed.
    QTest::addRow("closed") << "/v1/me/subscription/checkout"
                            << QByteArray("{\"plan\":\"monthly\"}") << false << 503
                            << "The subscription is not open yet.";
    QTest::addRow("unknown plan") << "/v1/me/subscription/checkout"
                                  << QByteArray("{\"plan\":\"weekly\"}") << true << 400
                                  << "Choose the monthly or the yearly plan.";
    // Subscriptions are open in this row and the next, so they are refused because the account has
    // none.
    QTest::addRow("cancel without one") << "/v1/me/subscription/cancel" << QByteArray() << true
                                        << 409 << "You have no subscription to cancel.";
    QTest::addRow("resume without one")
        << "/v1/me/subscription/resume" << QByteArray() << true << 409
        << "Your subscription has ended. Subscribe again to continue.";
}

void TestShopService::subscriptionRefusals()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(bool, open);
    QFETCH(int, status);
    QFETCH(QString, detail);
    // Set in each row, whether open or closed, so the rows don't lean on the shop's default.
    m_shop->setSubscriptionsOpen(open);
    const Answer answer = call("POST", path, body);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.object().value(QStringLiteral("detail")).toString(), detail);
}

void TestShopService::subscriptionEndsAtPeriodEnd()
{
    // Game 3 is claimed before the subscription that also includes it begins, so the test can tell
    // whether the end of the subscription takes away a game held for another reason.
    m_shop->grant(Player, 3, QStringLiteral("claim"));
    // Starts the subscription directly, without a checkout, with a period that ends in three days.
    // Moving the clock by four then puts it one day past the end.
    m_shop->activateSubscription(Player, QStringLiteral("monthly"), m_now.addDays(3));
    QCOMPARE(call("POST", QStringLiteral("/v1/me/subscription/cancel")).status, 200);
    m_now = m_now.addDays(4);
    const QJsonObject ended = call("GET", QStringLiteral("/v1/me/subscription")).object();
    // The cancel set above is what makes the period end here; without it the subscription renews,
    // as the second half shows.
    QCOMPARE(ended.value(QStringLiteral("status")).toString(), QStringLiteral("ended"));
    // A game that came another way stays; the portal still opens for an ended subscription.
    QCOMPARE(m_shop->source(Player, 3), QStringLiteral("claim"));
    QCOMPARE(call("POST", QStringLiteral("/v1/me/subscription/portal")).status, 200);

    // Not cancelled: the period renews.
    m_shop->activateSubscription(Player, QStringLiteral("monthly"), m_now.addDays(1));
    m_now = m_now.addDays(2);
    const QJsonObject renewed = call("GET", QStringLiteral("/v1/me/subscription")).object();
    QCOMPARE(renewed.value(QStringLiteral("status")).toString(), QStringLiteral("active"));
    QVERIFY(QDateTime::fromString(renewed.value(QStringLiteral("currentPeriodEnd")).toString(),
                                  Qt::ISODate)
            > m_now);
}

void TestShopService::playtime_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("taken");
    QTest::addRow("owned game") << QByteArray("{\"appId\":1,\"seconds\":90}") << 200 << qint64(90);
    // Game 2 is never granted in this test, so its playtime is refused with 404 and nothing is
    // added.
    QTest::addRow("not in the library")
        << QByteArray("{\"appId\":2,\"seconds\":90}") << 404 << qint64(0);
    QTest::addRow("no seconds") << QByteArray("{\"appId\":1,\"seconds\":0}") << 422 << qint64(0);
    // A week is 7 × 86400 = 604800 seconds, so 604801 is one second too many for a single report.
    QTest::addRow("more than a week")
        << QByteArray("{\"appId\":1,\"seconds\":604801}") << 422 << qint64(0);
    // A fraction is a malformed request and gets 400, while a whole number out of range gets 422.
    QTest::addRow("fractional seconds")
        << QByteArray("{\"appId\":1,\"seconds\":1.5}") << 400 << qint64(0);
    QTest::addRow("not JSON") << QByteArray("appId=1") << 400 << qint64(0);
}

void TestShopService::playtime()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(qint64, taken);
    m_shop->grant(Player, 1, QStringLiteral("claim"));
    QCOMPARE(call("POST", QStringLiteral("/v1/me/playtime"), body).status, status);
    QCOMPARE(m_shop->playtimeSeconds(Player, 1), taken);
    // Refused reports are recorded too, with the status they got and the account that sent them,
    // even when the body wasn't JSON.
    QCOMPARE(m_shop->playtimeReports().size(), 1);
    QCOMPARE(m_shop->playtimeReports().first().status, status);
    QCOMPARE(m_shop->playtimeReports().first().account, Player);
}

void TestShopService::scriptedAnswersThenRealOnes()
{
    HttpReply failing = HttpReply::withStatus(500);
    // The first step answers two requests and the second answers one, so the claims below get 500,
    // 500, 403 and then the shop's real answer.
    failing.times = 2;
    m_shop->script(ShopService::Claim, { failing, HttpReply::withStatus(403) });
    QCOMPARE(call("POST", QStringLiteral("/v1/me/library/1")).status, 500);
    QCOMPARE(call("POST", QStringLiteral("/v1/me/library/1")).status, 500);
    QCOMPARE(call("POST", QStringLiteral("/v1/me/library/1")).status, 403);
    // A scripted answer replaces the handling of the request, so nothing was claimed so far.
    QVERIFY(!m_shop->owns(Player, 1));
    QCOMPARE(call("POST", QStringLiteral("/v1/me/library/1")).status, 200);
    QVERIFY(m_shop->owns(Player, 1));
    // Three scripted answers and one real one all count.
    QCOMPARE(m_shop->requestCount(ShopService::Claim), 4);
}

void TestShopService::heldAnswerWaitsForRelease()
{
    // Holds the shop's real answer to a search, where a scripted reply would bring its own body.
    m_shop->setHold(ShopService::Search, QStringLiteral("search"));
    // Sent directly, because call() would wait for an answer that can't come before the release.
    QNetworkReply *reply
        = m_network->get(QNetworkRequest(m_server->url(QStringLiteral("/v1/apps?"))));
    QSignalSpy done(reply, &QNetworkReply::finished);
    // Lets the event loop run until the server has the answer parked. Without this the spy would
    // be empty simply because the request hadn't gone out.
    QTRY_COMPARE(m_server->heldCount(QStringLiteral("search")), 1);
    QVERIFY(done.isEmpty());
    QCOMPARE(m_server->release(QStringLiteral("search")), 1);
    QVERIFY(done.wait(10000));
    // The released answer is the full store listing: the three games on sale in the test
    // catalogue.
    QCOMPARE(QJsonDocument::fromJson(reply->readAll()).array().size(), 3);
    reply->deleteLater();
}

void TestShopService::demoBuildsAreServed()
{
    SigningKey key = SigningKey::generate();
    // The manifest routes and the mirror share the test's server, so the manifests and the shop
    // are reached at one address.
    ManifestRoutes manifests(m_server.get(), m_signIn.get());
    ContentMirror mirror(m_server.get(), QStringLiteral("/cdn"));
    // Replaces the catalogue from init() before publishing, so builds are made for the demo games
    // and not the test ones.
    m_shop->setCatalogue(ShopService::demoCatalogue());
    QString error;
    QVERIFY2(m_shop->publishBuilds(&manifests, &mirror, key, QStringLiteral("ql1"), &error),
             qPrintable(error));
    QVERIFY(mirror.chunkCount() > 0);
    // The game without a build for this system has no manifest; the others do, listing the
    // mirror, and every chunk they name is on it.
    QCOMPARE(call("GET",
                  QStringLiteral("/v1/apps/105/branches/default/manifest?platform=windows"
                                 "&arch=x64"))
                 .status,
             404);
    const QList<ShopGame> games = ShopService::demoCatalogue();
    for (const ShopGame &game : games) {
        // Games without a windows build, such as 105 checked above, have no manifest to fetch for
        // this platform.
        if (!game.platforms.contains(QLatin1String("windows")))
            continue;
        const Answer answer
            = call("GET",
                   QStringLiteral("/v1/apps/%1/branches/default/manifest?platform=windows"
                                  "&arch=x64")
                       .arg(game.id));
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.object().value(QStringLiteral("baseUrls")).toArray(),
                 QJsonArray { mirror.baseUrl() });
        // The manifest travels as base64 text inside the JSON answer, so it has to be decoded and
        // then parsed a second time.
        const QJsonObject manifest
            = QJsonDocument::fromJson(
                  QByteArray::fromBase64(
                      answer.object().value(QStringLiteral("manifest")).toString().toLatin1()))
                  .object();
        // Whatever is built runs here: the demo game made for this machine.
        QCOMPARE(manifest.value(QStringLiteral("launch"))
                     .toArray()
                     .first()
                     .toObject()
                     .value(QStringLiteral("exe"))
                     .toString(),
                 demogame::Executable);
        // Walks from files to chunks and looks up each hash, so a manifest naming a chunk that was
        // never uploaded fails here and not in the middle of an install.
        for (const QJsonValue &file : manifest.value(QStringLiteral("files")).toArray()) {
            for (const QJsonValue &chunk :
                 file.toObject().value(QStringLiteral("chunks")).toArray())
                QVERIFY(mirror.hasChunk(chunk.toObject().value(QStringLiteral("hash")).toString()));
        }
    }
}

void TestShopService::largeGameIsOwnedAndServed()
{
    const SigningKey key = SigningKey::generate();
    ManifestRoutes manifests(m_server.get(), m_signIn.get());
    ContentMirror mirror(m_server.get(), QStringLiteral("/cdn"));
    // Declared after the routes and the mirror it points to, so it is destroyed before them when
    // the test returns.
    LibraryService library(m_signIn.get(), &manifests, &mirror, key);
    QString error;
    // 300 MiB stand for the GiB of the command line: files of 128, 128 and 44 MiB.
    const qint64 bytes = qint64(300) << 20;
    // Works on the library alone and not through m_shop, so the listing below is answered by the
    // LibraryService.
    QVERIFY2(ShopService::addLargeGame(library, bytes, &error), qPrintable(error));
    const Answer listed = call("GET", QStringLiteral("/v1/me/library?platform=windows&arch=x64"));
    QCOMPARE(listed.status, 200);
    QCOMPARE(listed.array().size(), 1);
    const QJsonObject app
        = listed.array().first().toObject().value(QStringLiteral("app")).toObject();
    QCOMPARE(app.value(QStringLiteral("id")).toInteger(), ShopService::LargeGameId);
    QCOMPARE(app.value(QStringLiteral("title")).toString(), QStringLiteral("Deep Archive"));
    const Answer answer
        = call("GET",
               QStringLiteral("/v1/apps/%1/branches/default/manifest?platform=windows"
                              "&arch=x64")
                   .arg(ShopService::LargeGameId));
    QCOMPARE(answer.status, 200);
    const QJsonObject manifest
        = QJsonDocument::fromJson(
              QByteArray::fromBase64(
                  answer.object().value(QStringLiteral("manifest")).toString().toLatin1()))
              .object();
    // Adds up the archive files alone. The manifest also lists the files of the game itself, which
    // would push the sum above the size asked for.
    qint64 data = 0;
    QStringList archives;
    for (const QJsonValue &value : manifest.value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        const QString path = file.value(QStringLiteral("path")).toString();
        if (path.startsWith(QLatin1String("data/archive"))) {
            archives.append(path);
            data += file.value(QStringLiteral("size")).toInteger();
        }
        // Chunks are checked for all files, archives or not.
        for (const QJsonValue &chunk : file.value(QStringLiteral("chunks")).toArray())
            QVERIFY(mirror.hasChunk(chunk.toObject().value(QStringLiteral("hash")).toString()));
    }
    // 128 + 128 + 44 MiB must come to exactly 300, so the last file has to take the remainder and
    // not a full 128.
    QCOMPARE(data, bytes);
    QCOMPARE(archives.size(), 3);
    // It plays here: the demo game made for this machine.
    QCOMPARE(manifest.value(QStringLiteral("launch"))
                 .toArray()
                 .first()
                 .toObject()
                 .value(QStringLiteral("exe"))
                 .toString(),
             demogame::Executable);
}

void TestShopService::ownershipLivesInTheLibraryAccount()
{
    const SigningKey key = SigningKey::generate();
    ManifestRoutes manifests(m_server.get(), m_signIn.get());
    ContentMirror mirror(m_server.get(), QStringLiteral("/cdn"));
    LibraryService library(m_signIn.get(), &manifests, &mirror, key);
    // From here on the shop's grants and removals show up in this library, which the launcher
    // reads through its own endpoint.
    m_shop->useLibrary(&library);
    QString error;
    // Published before the account owns any of the games. The builds must still show up as
    // "latest" once a game is claimed.
    QVERIFY2(m_shop->publishBuilds(&manifests, &mirror, key, QStringLiteral("ql1"), &error),
             qPrintable(error));

    // Fetches the library anew at each call and keys it by app id, so the checks don't depend on
    // list order and see the state of that moment. A game that isn't listed gives an empty object.
    const auto listed = [this] {
        QHash<qint64, QJsonObject> entries;
        const Answer answer
            = call("GET", QStringLiteral("/v1/me/library?platform=windows&arch=x64"));
        for (const QJsonValue &value : answer.array()) {
            const QJsonObject entry = value.toObject();
            entries.insert(entry.value(QStringLiteral("app"))
                               .toObject()
                               .value(QStringLiteral("id"))
                               .toInteger(),
                           entry);
        }
        return entries;
    };

    QCOMPARE(call("POST", QStringLiteral("/v1/me/library/1")).status, 200);
    QHash<qint64, QJsonObject> entries = listed();
    QCOMPARE(entries.value(1).value(QStringLiteral("source")).toString(), QStringLiteral("claim"));
    QCOMPARE(entries.value(1)
                 .value(QStringLiteral("app"))
                 .toObject()
                 .value(QStringLiteral("title"))
                 .toString(),
             QStringLiteral("Free Falls"));
    // Build 1 was published before the claim and is attached to the entry all the same.
    QCOMPARE(entries.value(1)
                 .value(QStringLiteral("latest"))
                 .toObject()
                 .value(QStringLiteral("buildId"))
                 .toInteger(),
             1);

    const qint64 orderId = call("POST", QStringLiteral("/v1/me/checkout"), "{\"appIds\":[2]}")
                               .object()
                               .value(QStringLiteral("orderId"))
                               .toInteger();
    // Pays directly, without the payment page, since what matters here is where the ownership ends
    // up.
    QVERIFY(m_shop->payOrder(orderId));
    QCOMPARE(listed().value(2).value(QStringLiteral("source")).toString(),
             QStringLiteral("purchase"));
    QCOMPARE(call("POST", QStringLiteral("/v1/me/playtime"), "{\"appId\":2,\"seconds\":61}").status,
             200);
    // Playtime reported to the shop is read back from the library's listing.
    QCOMPARE(listed().value(2).value(QStringLiteral("playtimeSeconds")).toInteger(), 61);
    // Allowed because the order is new and 61 seconds is far below two hours. The game must then
    // leave the library's listing as well.
    QCOMPARE(call("POST", QStringLiteral("/v1/me/orders/%1/refund").arg(orderId)).status, 200);
    QVERIFY(!listed().contains(2));

    m_shop->activateSubscription(Player, QStringLiteral("monthly"), m_now.addDays(30));
    QCOMPARE(listed().value(3).value(QStringLiteral("source")).toString(),
             QStringLiteral("subscription"));
    QCOMPARE(call("POST", QStringLiteral("/v1/me/subscription/cancel")).status, 200);
    m_now = m_now.addDays(31);
    // The clock is a day past the end, yet the direct accessor still says "active": it reports the
    // stored state and doesn't act on the time. The request that follows is what brings the
    // account up to date.
    QCOMPARE(m_shop->subscriptionStatus(Player), QStringLiteral("active"));
    QCOMPARE(call("GET", QStringLiteral("/v1/me/subscription"))
                 .object()
                 .value(QStringLiteral("status"))
                 .toString(),
             QStringLiteral("ended"));
    // Checked after that request, because it ends the subscription and takes game 3 out of the
    // library. The claimed game 1 stays.
    QVERIFY(!listed().contains(3));
    QVERIFY(listed().contains(1));
}

// Each row is one method and path the shop answers while it is running. The ids needn't exist: a
// refusal from the shop will do, as long as it differs from the server's answer to an unknown
// path.
void TestShopService::routesGoWithTheService_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addRow("search") << QByteArray("GET") << "/v1/apps";
    QTest::addRow("game page") << QByteArray("GET") << "/v1/apps/2";
    QTest::addRow("claim") << QByteArray("POST") << "/v1/me/library/1";
    QTest::addRow("checkout") << QByteArray("POST") << "/v1/me/checkout";
    QTest::addRow("orders") << QByteArray("GET") << "/v1/me/orders";
    QTest::addRow("order") << QByteArray("GET") << "/v1/me/orders/1";
    QTest::addRow("order cancel") << QByteArray("POST") << "/v1/me/orders/1/cancel";
    QTest::addRow("offer") << QByteArray("GET") << "/v1/subscription";
    QTest::addRow("own subscription") << QByteArray("GET") << "/v1/me/subscription";
    QTest::addRow("subscription checkout") << QByteArray("POST") << "/v1/me/subscription/checkout";
    QTest::addRow("subscription checkout cancel")
        << QByteArray("POST") << "/v1/me/subscription/checkout/1/cancel";
    QTest::addRow("subscription cancel") << QByteArray("POST") << "/v1/me/subscription/cancel";
    QTest::addRow("subscription resume") << QByteArray("POST") << "/v1/me/subscription/resume";
    QTest::addRow("portal") << QByteArray("POST") << "/v1/me/subscription/portal";
    QTest::addRow("playtime") << QByteArray("POST") << "/v1/me/playtime";
    QTest::addRow("payment page") << QByteArray("GET") << "/pay/order/1";
    QTest::addRow("payment page action") << QByteArray("POST") << "/pay/order/1/pay";
    QTest::addRow("billing page") << QByteArray("GET") << "/billing";
}

// A shop taken down while its server goes on leaves no route that would reach it.
void TestShopService::routesGoWithTheService()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    // What the server gives a path nobody answers; the shop's own refusals say more.
    const Answer unrouted = call(method, QStringLiteral("/nobody-answers-this"));
    QCOMPARE(unrouted.status, 404);
    // Compares bodies and not statuses, because the shop itself answers 404 for things like order
    // 1, which doesn't exist here.
    QVERIFY(call(method, path).body != unrouted.body);
    // Takes down the shop alone; the server and the sign-in service go on, so the token stays
    // valid. The later reset in cleanup() finds an empty pointer and does nothing.
    m_shop.reset();
    const Answer after = call(method, path);
    QCOMPARE(after.status, 404);
    // The same body as for an unknown path shows that the server itself answered, and not a
    // handler that outlived the shop.
    QCOMPARE(after.body, unrouted.body);
}

QTEST_GUILESS_MAIN(TestShopService)
#include "tst_shopservice.moc"
