// Store, claims and purchases; orders, refunds and subscription.

#include "core/apiclient.h"
#include "core/auth.h"
#include "launcher/appcontroller.h"
#include "launcher/launcherbuildconfig.h"

#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLoggingCategory>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(lcController)

namespace {

constexpr int CheckoutPollIntervalMs = 3000;
// A checkout page left open longer than this is given up and its order cancelled.
constexpr qint64 CheckoutGiveUpSeconds = 2400;

QJsonObject bodyObject(const ql::ApiResponse &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

QString unreachableText()
{
    return AppController::tr("Could not reach QuorLaunch. Check your connection and try again.");
}

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

struct StatusNotice
{
    int status;
    QString text;
};

// The notice for a request the service refused: the text `known` gives its status, the
// connection text when no answer came at all, else `otherwise` with the status as its %1.
QString refusalNotice(int status, std::initializer_list<StatusNotice> known,
                      const QString &otherwise)
{
    if (status == 0)
        return unreachableText();
    for (const StatusNotice &notice : known) {
        if (notice.status == status)
            return notice.text;
    }
    return otherwise.arg(status);
}

// Gives back an order or a checkout that nobody waits for any more; its answer changes nothing.
void giveBack(ql::ApiClient *api, const QString &path)
{
    api->post(path, QByteArray(), [](const ql::ApiResponse &) {});
}

// Starts the timer that asks for the outcome of an open payment page; made on the first
// checkout and named, so that tests find it.
void startPolling(QTimer *&timer, AppController *owner, const QString &name,
                  void (AppController::*poll)())
{
    if (!timer) {
        timer = new QTimer(owner);
        timer->setObjectName(name);
        timer->setInterval(CheckoutPollIntervalMs);
        QObject::connect(timer, &QTimer::timeout, owner, poll);
    }
    timer->start();
}

} // namespace

// Store.

void AppController::searchStore(const QString &query)
{
    const quint64 ticket = m_storeOrder.issue();
    m_storeLoading = true;
    emit storeChanged();
    // Encoded whole: a "+" left bare would reach the service as a blank.
    const QString trimmed = query.trimmed();
    QString path = QStringLiteral("/v1/apps?");
    if (!trimmed.isEmpty())
        path += QStringLiteral("q=") + QString::fromLatin1(QUrl::toPercentEncoding(trimmed));
    QPointer<AppController> self(this);
    m_api->getPublic(path, [self, ticket](const ql::ApiResponse &reply) {
        // A reply of an earlier search is outdated by the time it arrives.
        if (!self || !self->m_storeOrder.accept(ticket))
            return;
        self->m_storeLoading = false;
        if (reply.isSuccess())
            self->m_store = QJsonDocument::fromJson(reply.body).array().toVariantList();
        emit self->storeChanged();
    });
}

void AppController::openApp(qlonglong appId)
{
    const quint64 ticket = m_appDetailOrder.issue();
    m_appDetail.clear();
    m_appDetailFailed = false;
    emit appDetailChanged();
    QPointer<AppController> self(this);
    m_api->getPublic(QStringLiteral("/v1/apps/%1").arg(appId),
                     [self, ticket](const ql::ApiResponse &reply) {
                         if (!self || !self->m_appDetailOrder.accept(ticket))
                             return;
                         if (!reply.isSuccess()) {
                             self->m_appDetailFailed = true;
                             emit self->appDetailChanged();
                             self->showNotice(tr("This game's page could not be loaded."));
                             return;
                         }
                         self->m_appDetail = bodyObject(reply).toVariantMap();
                         emit self->appDetailChanged();
                     });
}

QVariantList AppController::store() const
{
    return m_store;
}

bool AppController::storeLoading() const
{
    return m_storeLoading;
}

QVariantMap AppController::appDetail() const
{
    return m_appDetail;
}

bool AppController::appDetailFailed() const
{
    return m_appDetailFailed;
}

// Claims and purchases.

void AppController::claim(qlonglong appId)
{
    QPointer<AppController> self(this);
    m_api->post(QStringLiteral("/v1/me/library/%1").arg(appId), QByteArray(),
                [self](const ql::ApiResponse &reply) {
                    if (!self)
                        return;
                    if (reply.isSuccess()) {
                        self->refresh();
                        return;
                    }
                    self->showNotice(refusalNotice(
                        reply.status,
                        { { 402, tr("This game is not free. Use Buy on its store page.") },
                          { 403, tr("This game is no longer available on your account.") } },
                        tr("Could not add this game (HTTP %1).")));
                });
}

void AppController::buy(qlonglong appId)
{
    if (!m_purchaseState.isEmpty() && m_purchaseState != QLatin1String("paid"))
        return;
    const quint64 ticket = m_checkoutOrder.issue();
    m_purchaseAppId = appId;
    m_purchaseState = QStringLiteral("starting");
    emit purchaseChanged();
    const QByteArray body
        = compactJson({ { QStringLiteral("appIds"), QJsonArray { qint64(appId) } } });
    QPointer<AppController> self(this);
    m_api->post(
        QStringLiteral("/v1/me/checkout"), body,
        [self, appId, ticket](const ql::ApiResponse &reply) {
            if (!self)
                return;
            const QJsonObject object = bodyObject(reply);
            const qint64 orderId = object.value(QLatin1String("orderId")).toInteger();
            if (!self->m_checkoutOrder.accept(ticket)) {
                // The user stopped waiting (or started over) before the service answered: the
                // order it opened is given back instead of being paid for unseen.
                if (reply.isSuccess() && orderId >= 1)
                    giveBack(self->m_api, QStringLiteral("/v1/me/orders/%1/cancel").arg(orderId));
                return;
            }
            if (reply.isSuccess()) {
                const QString url = object.value(QLatin1String("url")).toString();
                if (orderId >= 1 && self->m_config.isAllowedUrl(url)) {
                    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
                    self->m_pendingOrderId = orderId;
                    self->m_purchaseStartedAt = self->nowUtc();
                    self->m_purchaseAppId = appId;
                    self->m_purchaseState = QStringLiteral("waiting");
                    emit self->purchaseChanged();
                    startPolling(self->m_purchasePollTimer, self.data(),
                                 QStringLiteral("purchasePollTimer"), &AppController::pollPurchase);
                    return;
                }
                if (!url.isEmpty())
                    qCWarning(lcController, "checkout address refused by the link rule");
                // An order without a usable page would wait unpaid until it expires.
                if (orderId >= 1)
                    giveBack(self->m_api, QStringLiteral("/v1/me/orders/%1/cancel").arg(orderId));
                self->m_purchaseAppId = 0;
                self->m_purchaseState.clear();
                emit self->purchaseChanged();
                self->showNotice(tr("Could not start the purchase."));
                return;
            }
            self->m_purchaseAppId = 0;
            self->m_purchaseState.clear();
            emit self->purchaseChanged();
            if (reply.status == 409)
                self->refresh();
            self->showNotice(refusalNotice(reply.status,
                                           { { 409, tr("This game is already in your library.") },
                                             { 503, tr("Purchases are not open yet.") } },
                                           tr("Could not start the purchase (HTTP %1).")));
        });
}

void AppController::pollPurchase()
{
    if (m_pendingOrderId <= 0)
        return;
    if (m_purchaseStartedAt.secsTo(nowUtc()) > CheckoutGiveUpSeconds) {
        stopWaitingForPurchase();
        return;
    }
    const qint64 orderId = m_pendingOrderId;
    QPointer<AppController> self(this);
    m_api->get(
        QStringLiteral("/v1/me/orders/%1").arg(orderId),
        [self, orderId](const ql::ApiResponse &reply) {
            if (!self || !reply.isSuccess() || self->m_pendingOrderId != orderId)
                return;
            const QString status = bodyObject(reply).value(QLatin1String("status")).toString();
            if (status == QLatin1String("paid")) {
                self->m_purchasePollTimer->stop();
                self->m_pendingOrderId = 0;
                self->m_purchaseState = QStringLiteral("paid");
                emit self->purchaseChanged();
                self->refresh();
                self->loadOrders();
                self->trayMessage(tr("Purchase complete"), tr("The game is in your library."));
                self->showNotice(tr("Thank you! The game is in your library."));
            } else if (status == QLatin1String("expired")) {
                self->stopWaitingForPurchase();
                self->showNotice(
                    tr("The payment page closed without a payment. Nothing was charged."));
            }
        });
}

void AppController::stopWaitingForPurchase()
{
    m_checkoutOrder.supersede();
    if (m_pendingOrderId != 0) {
        QPointer<AppController> self(this);
        m_api->post(QStringLiteral("/v1/me/orders/%1/cancel").arg(m_pendingOrderId), QByteArray(),
                    [self](const ql::ApiResponse &reply) {
                        if (!self || !reply.isSuccess())
                            return;
                        // The payment arrived before the cancel.
                        if (bodyObject(reply).value(QLatin1String("status")).toString()
                            == QLatin1String("paid")) {
                            self->refresh();
                            self->loadOrders();
                        }
                    });
    }
    if (m_purchasePollTimer)
        m_purchasePollTimer->stop();
    m_pendingOrderId = 0;
    m_purchaseAppId = 0;
    m_purchaseState.clear();
    emit purchaseChanged();
}

qlonglong AppController::purchaseAppId() const
{
    return m_purchaseAppId;
}

QString AppController::purchaseState() const
{
    return m_purchaseState;
}

// Orders and refunds.

void AppController::loadOrders()
{
    if (m_auth->state() != ql::SignedIn)
        return;
    QPointer<AppController> self(this);
    const quint64 ticket = m_ordersOrder.issue();
    m_api->get(QStringLiteral("/v1/me/orders"), [self, ticket](const ql::ApiResponse &reply) {
        if (!self || !reply.isSuccess())
            return;
        if (!self->m_ordersOrder.accept(ticket)) {
            qCInfo(lcController, "orders reply of an older request dropped");
            return;
        }
        self->m_orders = QJsonDocument::fromJson(reply.body).array().toVariantList();
        emit self->ordersChanged();
    });
}

void AppController::refund(qlonglong orderId)
{
    QPointer<AppController> self(this);
    m_api->post(QStringLiteral("/v1/me/orders/%1/refund").arg(orderId), QByteArray(),
                [self](const ql::ApiResponse &reply) {
                    if (!self)
                        return;
                    if (reply.isSuccess()) {
                        self->showNotice(tr("Refunded. The money goes back to your card in 5-10 "
                                            "days, and the game has left your library."));
                        self->refresh();
                        self->loadOrders();
                        return;
                    }
                    const QString detail
                        = bodyObject(reply).value(QLatin1String("detail")).toString();
                    if (reply.status == 409 && !detail.isEmpty())
                        self->showNotice(detail);
                    else if (reply.status == 0)
                        self->showNotice(unreachableText());
                    else
                        // One sentence, so that a translation may put the address anywhere.
                        self->showNotice(tr("Could not refund this purchase (HTTP %1). Contact "
                                            "%2.")
                                             .arg(QString::number(reply.status),
                                                  QStringLiteral(QL_BUILTIN_SUPPORT_EMAIL)));
                });
}

QVariantList AppController::orders() const
{
    return m_orders;
}

// Subscription.

void AppController::loadSubscription()
{
    QPointer<AppController> self(this);
    m_api->get(QStringLiteral("/v1/subscription"), [self](const ql::ApiResponse &reply) {
        if (!self || !reply.isSuccess())
            return;
        const QJsonObject offer = bodyObject(reply);
        self->m_subscriptionOffer
            = offer.value(QLatin1String("enabled")).toBool() ? offer.toVariantMap() : QVariantMap();
        emit self->subscriptionChanged();
    });
    if (m_auth->state() != ql::SignedIn)
        return;
    const quint64 ticket = m_subscriptionOrder.issue();
    m_api->get(QStringLiteral("/v1/me/subscription"), [self, ticket](const ql::ApiResponse &reply) {
        if (!self || !reply.isSuccess())
            return;
        if (!self->m_subscriptionOrder.accept(ticket)) {
            qCInfo(lcController, "subscription reply of an older request dropped");
            return;
        }
        self->m_subscription = bodyObject(reply).toVariantMap();
        emit self->subscriptionChanged();
    });
}

void AppController::subscribe(const QString &plan)
{
    // Guarded from the moment the request leaves: a second call would open a second payment
    // page and leave the first checkout without anyone waiting for it.
    if (subscribing())
        return;
    const quint64 ticket = m_subscriptionCheckoutOrder.issue();
    m_subscriptionStarting = true;
    emit subscriptionChanged();
    QPointer<AppController> self(this);
    m_api->post(
        QStringLiteral("/v1/me/subscription/checkout"),
        compactJson({ { QStringLiteral("plan"), plan } }),
        [self, ticket](const ql::ApiResponse &reply) {
            if (!self)
                return;
            const QJsonObject object = bodyObject(reply);
            const qint64 id = object.value(QLatin1String("subscriptionId")).toInteger();
            if (!self->m_subscriptionCheckoutOrder.accept(ticket)) {
                // Stopped before the answer came: give the checkout back, open nothing.
                if (reply.isSuccess() && id >= 1)
                    giveBack(self->m_api,
                             QStringLiteral("/v1/me/subscription/checkout/%1/cancel").arg(id));
                return;
            }
            self->m_subscriptionStarting = false;
            if (reply.isSuccess()) {
                const QString url = object.value(QLatin1String("url")).toString();
                if (id >= 1 && self->m_config.isAllowedUrl(url)) {
                    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
                    self->m_pendingSubscriptionId = id;
                    self->m_subscriptionStartedAt = self->nowUtc();
                    emit self->subscriptionChanged();
                    startPolling(self->m_subscriptionPollTimer, self.data(),
                                 QStringLiteral("subscriptionPollTimer"),
                                 &AppController::pollSubscription);
                    return;
                }
                if (id >= 1)
                    giveBack(self->m_api,
                             QStringLiteral("/v1/me/subscription/checkout/%1/cancel").arg(id));
                emit self->subscriptionChanged();
                self->showNotice(tr("Could not start the subscription."));
                return;
            }
            emit self->subscriptionChanged();
            const QString detail = object.value(QLatin1String("detail")).toString();
            if (reply.status == 409)
                self->loadSubscription();
            self->showNotice(refusalNotice(
                reply.status,
                { { 409, detail.isEmpty() ? tr("You are already subscribed.") : detail },
                  { 503, tr("The subscription is not open yet.") } },
                tr("Could not start the subscription (HTTP %1).")));
        });
}

void AppController::pollSubscription()
{
    if (m_pendingSubscriptionId == 0)
        return;
    if (m_subscriptionStartedAt.secsTo(nowUtc()) > CheckoutGiveUpSeconds) {
        stopWaitingForSubscription();
        return;
    }
    const qint64 id = m_pendingSubscriptionId;
    QPointer<AppController> self(this);
    m_api->get(QStringLiteral("/v1/me/subscription"), [self, id](const ql::ApiResponse &reply) {
        if (!self || !reply.isSuccess() || self->m_pendingSubscriptionId != id)
            return;
        const QJsonObject object = bodyObject(reply);
        self->m_subscription = object.toVariantMap();
        self->m_subscriptionOrder.supersede();
        const QString status = object.value(QLatin1String("status")).toString();
        if (status == QLatin1String("pending")) {
            emit self->subscriptionChanged();
            return;
        }
        self->endSubscriptionWait();
        if (status == QLatin1String("active")) {
            self->refresh();
            QString name = self->m_subscriptionOffer.value(QStringLiteral("name")).toString();
            if (name.isEmpty())
                name = tr("Quorware Games");
            self->trayMessage(tr("Subscribed"), tr("Welcome to %1.").arg(name));
            self->showNotice(
                tr("Welcome to %1! The included games are in your library.").arg(name));
        } else {
            self->showNotice(tr("The payment page closed without a payment. Nothing was charged."));
        }
    });
}

void AppController::endSubscriptionWait()
{
    if (m_subscriptionPollTimer)
        m_subscriptionPollTimer->stop();
    m_pendingSubscriptionId = 0;
    m_subscriptionStarting = false;
    emit subscriptionChanged();
}

void AppController::stopWaitingForSubscription()
{
    m_subscriptionCheckoutOrder.supersede();
    if (m_pendingSubscriptionId != 0) {
        QPointer<AppController> self(this);
        m_api->post(
            QStringLiteral("/v1/me/subscription/checkout/%1/cancel").arg(m_pendingSubscriptionId),
            QByteArray(), [self](const ql::ApiResponse &reply) {
                if (!self || !reply.isSuccess())
                    return;
                const QJsonObject object = bodyObject(reply);
                self->m_subscription = object.toVariantMap();
                self->m_subscriptionOrder.supersede();
                emit self->subscriptionChanged();
                // The payment went through before the cancel.
                if (object.value(QLatin1String("status")).toString() == QLatin1String("active"))
                    self->refresh();
            });
    }
    endSubscriptionWait();
}

void AppController::cancelSubscription()
{
    changeSubscription(QStringLiteral("cancel"));
}

void AppController::resumeSubscription()
{
    changeSubscription(QStringLiteral("resume"));
}

void AppController::changeSubscription(const QString &action)
{
    QPointer<AppController> self(this);
    m_api->post(QStringLiteral("/v1/me/subscription/%1").arg(action), QByteArray(),
                [self, action](const ql::ApiResponse &reply) {
                    if (!self)
                        return;
                    if (!reply.isSuccess()) {
                        self->showNotice(refusalNotice(reply.status, {},
                                                       tr("That change could not be made (HTTP "
                                                          "%1). Nothing changed.")));
                        return;
                    }
                    const QJsonObject object = bodyObject(reply);
                    self->m_subscription = object.toVariantMap();
                    self->m_subscriptionOrder.supersede();
                    emit self->subscriptionChanged();
                    if (action != QLatin1String("cancel")) {
                        self->showNotice(tr("Your subscription continues. Thank you!"));
                        return;
                    }
                    const QDateTime end = QDateTime::fromString(
                        object.value(QLatin1String("currentPeriodEnd")).toString(), Qt::ISODate);
                    const QString day = end.isValid()
                        ? QLocale().toString(end.toLocalTime().date(), QLocale::LongFormat)
                        : QString();
                    self->showNotice(tr("Your subscription ends on %1. You can keep playing "
                                        "until then, and resume any time before.")
                                         .arg(day));
                });
}

void AppController::openBillingPortal()
{
    QPointer<AppController> self(this);
    m_api->post(QStringLiteral("/v1/me/subscription/portal"), QByteArray(),
                [self](const ql::ApiResponse &reply) {
                    if (!self)
                        return;
                    const QString url = bodyObject(reply).value(QLatin1String("url")).toString();
                    if (reply.isSuccess() && self->m_config.isAllowedUrl(url)) {
                        QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
                        return;
                    }
                    self->showNotice(
                        refusalNotice(reply.status, {},
                                      tr("Your payment details could not be opened (HTTP %1).")));
                });
}

QVariantMap AppController::subscriptionOffer() const
{
    return m_subscriptionOffer;
}

QVariantMap AppController::subscription() const
{
    return m_subscription;
}

bool AppController::subscribing() const
{
    return m_pendingSubscriptionId != 0 || m_subscriptionStarting;
}
