#pragma once

#include "devservice/httpserver.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace ql::dev {

class ContentMirror;
class LibraryService;
class ManifestRoutes;
class SignInService;
class SigningKey;

// One game of the shop's catalogue.
struct ShopGame
{
    qint64 id = 0;
    QString title;
    qint64 priceCents = 0; // 0: free, claimed into the library
    bool inSubscription = false; // included while the account's subscription runs
    bool available = true; // false: still listed, but neither claimed nor sold any more
    QString developer;
    QString publisher;
    QString shortDescription;
    QString description;
    QString headerImageUrl;
    QStringList platforms { QStringLiteral("windows") };

    // The store's summary object: "id", "title", "priceCents", "inSubscription", "platforms" and
    // the texts that are set.
    QJsonObject summary() const;
};

// The subscription on offer.
struct ShopOffer
{
    bool enabled = true;
    QString name = QStringLiteral("Quorware Games Pass");
    qint64 monthlyCents = 999;
    qint64 yearlyCents = 9999;
};

// One playtime report as it arrived, with the status it was answered with.
struct PlaytimeReport
{
    QString account; // the account's "sub"
    qint64 appId = 0;
    qint64 seconds = 0;
    int status = 0;
};

// The shop side of the launcher service on an HttpServer: the public store ("/v1/apps",
// "/v1/apps/{id}"), claims, checkouts with their orders, refunds, the subscription with its
// checkout, cancel, resume and billing portal, and the playtime endpoint. Checkouts and the
// billing portal open pages of this server ("/pay/order/{id}", "/pay/subscription/{id}",
// "/billing") whose "Pay" and "Cancel" buttons settle them, so a local run can buy without any
// payment provider. Every "/v1/me/..." route needs an access token of the sign-in service.
//
// Ownership is kept through the account hooks (what the account owns, and adding or removing a
// game), so that the shop and the library endpoint share one account. Without hooks the shop
// keeps ownership itself.
//
// For tests every endpoint can be scripted (the next requests get given answers), delayed or
// held, and the clock can be set. Lives on the server's thread.
class ShopService : public QObject
{
    Q_OBJECT

public:
    enum Endpoint {
        Search, // GET /v1/apps?q=
        AppPage, // GET /v1/apps/{id}
        Claim, // POST /v1/me/library/{id}
        Checkout, // POST /v1/me/checkout
        Orders, // GET /v1/me/orders
        Order, // GET /v1/me/orders/{id}
        OrderCancel, // POST /v1/me/orders/{id}/cancel
        Refund, // POST /v1/me/orders/{id}/refund
        Offer, // GET /v1/subscription
        OwnSubscription, // GET /v1/me/subscription
        SubscriptionCheckout, // POST /v1/me/subscription/checkout
        SubscriptionCheckoutCancel, // POST /v1/me/subscription/checkout/{id}/cancel
        SubscriptionChange, // POST /v1/me/subscription/cancel and .../resume
        Portal, // POST /v1/me/subscription/portal
        Playtime, // POST /v1/me/playtime
    };
    Q_ENUM(Endpoint)

    // Refund rule: paid orders, within this many days of the payment, with less playtime than
    // this on the order's games.
    static constexpr int RefundDays = 14;
    static constexpr qint64 RefundPlaytimeSeconds = 7200;
    // A checkout page left unpaid this long expires.
    static constexpr int DefaultCheckoutLifetimeSeconds = 1800;

    struct AccountHooks
    {
        // How the account holds the game: "purchase", "claim", "subscription", or empty when it
        // does not.
        std::function<QString(const QString &account, qint64 appId)> source;
        // Adds the game with its source ("purchase", "claim", "subscription").
        std::function<void(const QString &account, qint64 appId, const QString &source)> grant;
        // Removes the game when it came from that source (refund, subscription end).
        std::function<void(const QString &account, qint64 appId, const QString &source)> revoke;
    };

    ShopService(HttpServer *server, SignInService *signIn, QObject *parent = nullptr);
    ~ShopService() override;

    void setAccountHooks(const AccountHooks &hooks) { m_hooks = hooks; }
    // Keeps ownership in the library endpoint's account: a claim, purchase or subscription adds
    // the game there (with its published build), a refund or the subscription's end removes
    // it, and the playtime taken shows in its entry.
    void useLibrary(LibraryService *library);

    // The catalogue; replaces the games and their page routes.
    void setCatalogue(const QList<ShopGame> &games);
    QList<ShopGame> catalogue() const { return m_games; }
    std::optional<ShopGame> game(qint64 appId) const;
    // Five games: free, paid and in the subscription, one without a build for this system.
    static QList<ShopGame> demoCatalogue();
    // The game the local account owns from the start, before it claims or buys anything.
    static constexpr qint64 StarterGameId = 1001;
    // Adds that game ("Lantern Demo", claimed) to `library` and publishes its build, the demo
    // game made for this machine; false with a reason when the build fails.
    static bool addStarterGame(LibraryService &library, QString *error = nullptr);
    // A second owned game, "Deep Archive", whose build is the demo game with about `bytes` of
    // half-compressible data beside it (in files of at most 128 MiB), so that a large install can
    // be watched in the window. Its compressed chunks stay in memory, as every mirror chunk does
    // (about half of `bytes`). False with a reason when the build fails.
    static constexpr qint64 LargeGameId = 1002;
    static bool addLargeGame(LibraryService &library, qint64 bytes, QString *error = nullptr);

    void setOffer(const ShopOffer &offer) { m_offer = offer; }
    ShopOffer offer() const { return m_offer; }
    // Closed: checkouts answer 503 (purchases or subscriptions not open yet).
    void setPurchasesOpen(bool open) { m_purchasesOpen = open; }
    void setSubscriptionsOpen(bool open) { m_subscriptionsOpen = open; }
    void setCheckoutLifetime(int seconds) { m_checkoutLifetime = seconds; }
    // Base of the pages the checkout and portal answers point at (default: this server).
    void setPageBase(const QString &base) { m_pageBase = base; }

    // Builds every game with the content builder (a small launchable game for this system and
    // some data), puts its chunks on the mirror and its signed manifest on the manifest routes.
    bool publishBuilds(ManifestRoutes *manifests, ContentMirror *mirror, const SigningKey &key,
                       const QString &keyId, QString *error = nullptr);

    // The next requests of the endpoint get these answers in turn (each for its `times`
    // requests), whoever sends them; then the endpoint serves again.
    void script(Endpoint endpoint, const QList<HttpReply> &replies);
    // Real answers of the endpoint wait this long, or until HttpServer::release(tag).
    void setDelay(Endpoint endpoint, int ms);
    void setHold(Endpoint endpoint, const QString &tag);
    void clearScripts();
    // Requests that reached the endpoint, scripted ones included.
    int requestCount(Endpoint endpoint) const { return m_counts.value(endpoint); }
    // The clock of orders, refunds and subscription periods (default: the system's UTC time).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    // Account state, for tests and the local run.
    bool owns(const QString &account, qint64 appId) const
    {
        return !source(account, appId).isEmpty();
    }
    QString source(const QString &account, qint64 appId) const;
    void grant(const QString &account, qint64 appId, const QString &source);
    // An order as the account would pay it, already paid at `paidAt` (for refund rules).
    qint64 addPaidOrder(const QString &account, qint64 appId, const QDateTime &paidAt);
    // "pending", "paid", "expired", "cancelled", "refunded"; empty for an unknown order.
    QString orderStatus(qint64 orderId) const;
    // Settles a checkout as its payment page would.
    bool payOrder(qint64 orderId);
    bool abandonOrder(qint64 orderId);
    bool paySubscription(qint64 checkoutId);
    bool abandonSubscription(qint64 checkoutId);
    // "none", "pending", "active", "past_due", "ended".
    QString subscriptionStatus(const QString &account) const;
    // An active subscription whose period ends at `periodEnd`.
    void activateSubscription(const QString &account, const QString &plan,
                              const QDateTime &periodEnd);
    void setSubscriptionPastDue(const QString &account);

    // Every playtime report received, oldest first, and the seconds taken per game.
    QList<PlaytimeReport> playtimeReports() const { return m_playtimeReports; }
    qint64 playtimeSeconds(const QString &account, qint64 appId) const;

signals:
    void orderSettled(qint64 orderId, const QString &status);
    void subscriptionSettled(const QString &account, const QString &status);

private:
    struct OrderRecord
    {
        qint64 id = 0;
        QString account;
        QList<qint64> appIds;
        qint64 totalCents = 0;
        QDateTime createdAt;
        QDateTime paidAt;
        QString status; // "pending", "paid", "expired", "cancelled", "refunded"
    };
    struct SubscriptionRecord
    {
        QString status = QStringLiteral("none");
        QString plan;
        qint64 priceCents = 0;
        bool cancelAtPeriodEnd = false;
        QDateTime currentPeriodEnd;
        qint64 checkoutId = 0; // the checkout waiting for payment, 0 when none
        QString checkoutPlan;
        QDateTime checkoutCreatedAt;
        QString statusBeforeCheckout;

        // Paid for the current period (late payments still count).
        bool running() const
        {
            return status == QLatin1String("active") || status == QLatin1String("past_due");
        }
        // The open checkout is gone without a payment: back to what it was before it.
        void dropCheckout()
        {
            checkoutId = 0;
            status = statusBeforeCheckout;
        }
    };

    void mount();
    void serve(Endpoint endpoint, HttpExchange *exchange, bool needsAccount);
    HttpReply realReply(Endpoint endpoint, const HttpRequest &request, const QString &account);
    HttpReply search(const HttpRequest &request) const;
    HttpReply appPage(const HttpRequest &request) const;
    HttpReply claim(const HttpRequest &request, const QString &account);
    HttpReply checkout(const HttpRequest &request, const QString &account);
    HttpReply orders(const QString &account);
    HttpReply orderAction(Endpoint endpoint, const HttpRequest &request, const QString &account);
    HttpReply ownSubscription(const QString &account);
    HttpReply subscriptionCheckout(const HttpRequest &request, const QString &account);
    HttpReply subscriptionCheckoutCancel(const HttpRequest &request, const QString &account);
    HttpReply subscriptionChange(const HttpRequest &request, const QString &account);
    HttpReply portal(const QString &account);
    HttpReply playtime(const HttpRequest &request, const QString &account);
    void servePage(HttpExchange *exchange);
    void servePageAction(HttpExchange *exchange);

    QDateTime now() const;
    QString pageUrl(const QString &path) const;
    OrderRecord *findOrder(qint64 orderId);
    const OrderRecord *findOrder(qint64 orderId) const;
    void expireOrders();
    QJsonObject orderObject(const OrderRecord &order) const;
    bool refundable(const OrderRecord &order, QString *reason = nullptr) const;
    SubscriptionRecord &subscriptionOf(const QString &account);
    void settleSubscriptionPeriod(const QString &account);
    QJsonObject subscriptionObject(const QString &account) const;
    void grantIncludedGames(const QString &account);
    void revokeIncludedGames(const QString &account);
    void revoke(const QString &account, qint64 appId, const QString &source);

    QPointer<HttpServer> m_server;
    QPointer<SignInService> m_signIn;
    QPointer<LibraryService> m_library;
    struct PublishedBuild
    {
        qint64 buildId = 0;
        qint64 totalSize = 0;
        QString versionLabel;
    };
    QHash<qint64, PublishedBuild> m_builds;
    AccountHooks m_hooks;
    QHash<QString, QHash<qint64, QString>> m_owned; // without hooks: account to game to source
    QList<ShopGame> m_games;
    QStringList m_pageRoutes;
    // Every route mount() made, as method and path.
    QList<std::pair<QByteArray, QString>> m_routes;
    ShopOffer m_offer;
    bool m_purchasesOpen = true;
    bool m_subscriptionsOpen = true;
    int m_checkoutLifetime = DefaultCheckoutLifetimeSeconds;
    QString m_pageBase;
    QList<OrderRecord> m_orders;
    qint64 m_nextOrderId = 5001;
    QHash<QString, SubscriptionRecord> m_subscriptions;
    qint64 m_nextSubscriptionId = 9001;
    QHash<int, QList<HttpReply>> m_scripts;
    QHash<int, int> m_delays;
    QHash<int, QString> m_holds;
    QHash<int, int> m_counts;
    std::function<QDateTime()> m_clock;
    QList<PlaytimeReport> m_playtimeReports;
    QHash<QString, QHash<qint64, qint64>> m_playtime;
};

} // namespace ql::dev
