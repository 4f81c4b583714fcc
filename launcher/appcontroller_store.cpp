// Store, claims and purchases.

#include "core/apiclient.h"
#include "launcher/appcontroller.h"
#include "launcher/appcontroller_p.h"

#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

using namespace ql::controller;

// Store.

void AppController::searchStore(const QString &query)
{
    // Each search takes a new ticket, and the reply must present it. When the user types quickly,
    // a slow answer to an older query can then neither replace the newer list nor end its loading
    // state.
    const quint64 ticket = m_store.itemsOrder.issue();
    m_store.loading = true;
    emit storeChanged();
    // Encoded whole: a "+" left bare would reach the service as a blank.
    const QString trimmed = query.trimmed();
    QString path = QStringLiteral("/v1/apps?");
    if (!trimmed.isEmpty())
        path += QStringLiteral("q=") + QString::fromLatin1(QUrl::toPercentEncoding(trimmed));
    QPointer<AppController> self(this);
    // The callback holds a QPointer instead of a bare `this`, because the controller may be
    // destroyed while the request is running; the pointer is then null and has to be tested before
    // the ticket.
    m_core.api->getPublic(path, [self, ticket](const ql::ApiResponse &reply) {
        // A reply of an earlier search is outdated by the time it arrives.
        if (!self || !self->m_store.itemsOrder.accept(ticket))
            return;
        self->m_store.loading = false;
        // A failed search ends the loading state but keeps the previous items. A successful reply
        // whose body is not a JSON array empties the list.
        if (reply.isSuccess())
            self->m_store.items = QJsonDocument::fromJson(reply.body).array().toVariantList();
        emit self->storeChanged();
    });
}

void AppController::openApp(qlonglong appId)
{
    const quint64 ticket = m_store.appDetailOrder.issue();
    // Emptied before the request goes out, so that the page of the previous game is not shown
    // under the new one. Until the reply comes, an empty detail with the failed flag unset means
    // that the page is still loading.
    m_store.appDetail.clear();
    m_store.appDetailFailed = false;
    emit appDetailChanged();
    QPointer<AppController> self(this);
    m_core.api->getPublic(QStringLiteral("/v1/apps/%1").arg(appId),
                          [self, ticket](const ql::ApiResponse &reply) {
                              if (!self || !self->m_store.appDetailOrder.accept(ticket))
                                  return;
                              if (!reply.isSuccess()) {
                                  self->m_store.appDetailFailed = true;
                                  emit self->appDetailChanged();
                                  self->showNotice(tr("This game's page could not be loaded."));
                                  return;
                              }
                              self->m_store.appDetail = bodyObject(reply).toVariantMap();
                              emit self->appDetailChanged();
                          });
}

QVariantList AppController::store() const
{
    return m_store.items;
}

bool AppController::storeLoading() const
{
    return m_store.loading;
}

QVariantMap AppController::appDetail() const
{
    return m_store.appDetail;
}

bool AppController::appDetailFailed() const
{
    return m_store.appDetailFailed;
}

// Claims and purchases.

void AppController::claim(qlonglong appId)
{
    QPointer<AppController> self(this);
    m_core.api->post(QStringLiteral("/v1/me/library/%1").arg(appId), QByteArray(),
                     [self](const ql::ApiResponse &reply) {
                         if (!self)
                             return;
                         if (reply.isSuccess()) {
                             self->refresh();
                             return;
                         }
                         // 402 and 403 have a text of their own; the last argument is the general
                         // text, whose %1 is there for the status.
                         self->showNotice(refusalNotice(
                             reply.status,
                             { { 402, tr("This game is not free. Use Buy on its store page.") },
                               { 403, tr("This game is no longer available on your account.") } },
                             tr("Could not add this game (HTTP %1).")));
                     });
}

// Drives purchaseState from empty to "starting" while the checkout is requested, then to "waiting"
// once the payment page is open; pollPurchase() later sets "paid". A call during "starting" or
// "waiting" is ignored, so one purchase runs at a time, while a finished one in "paid" does not
// block the next.
void AppController::buy(qlonglong appId)
{
    if (!m_store.purchaseState.isEmpty() && m_store.purchaseState != QLatin1String("paid"))
        return;
    const quint64 ticket = m_store.checkoutOrder.issue();
    m_store.purchaseAppId = appId;
    m_store.purchaseState = QStringLiteral("starting");
    emit purchaseChanged();
    const QByteArray body
        = compactJson({ { QStringLiteral("appIds"), QJsonArray { qint64(appId) } } });
    QPointer<AppController> self(this);
    m_core.api->post(
        QStringLiteral("/v1/me/checkout"), body,
        [self, appId, ticket](const ql::ApiResponse &reply) {
            if (!self)
                return;
            const QJsonObject object = bodyObject(reply);
            // Read before the ticket is tested, since an outdated reply still needs the number to
            // give its order back. A missing or non-numeric id becomes 0, which the tests for 1 or
            // more below treat as no order.
            const qint64 orderId = object.value(QLatin1String("orderId")).toInteger();
            if (!self->m_store.checkoutOrder.accept(ticket)) {
                // The user stopped waiting (or started over) before the service answered: the
                // order it opened is given back instead of being paid for unseen.
                if (reply.isSuccess() && orderId >= 1)
                    giveBack(self->m_core.api,
                             QStringLiteral("/v1/me/orders/%1/cancel").arg(orderId));
                return;
            }
            if (reply.isSuccess()) {
                const QString url = object.value(QLatin1String("url")).toString();
                // Both are needed: without an order number there is nothing to poll, and the
                // address comes from the reply, so it must pass the link rule before the browser
                // gets it.
                if (orderId >= 1 && self->m_config.isAllowedUrl(url)) {
                    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
                    // The order number and the start time are set before polling begins, as
                    // pollPurchase() returns at once without the first and measures its time limit
                    // from the second.
                    self->m_store.pendingOrderId = orderId;
                    self->m_store.purchaseStartedAt = self->nowUtc();
                    self->m_store.purchaseAppId = appId;
                    self->m_store.purchaseState = QStringLiteral("waiting");
                    emit self->purchaseChanged();
                    startPolling(self->m_store.purchasePollTimer, self.data(),
                                 QStringLiteral("purchasePollTimer"), &AppController::pollPurchase);
                    return;
                }
                if (!url.isEmpty())
                    qCWarning(lcController, "checkout address refused by the link rule");
                // An order without a usable page would wait unpaid until it expires.
                if (orderId >= 1)
                    giveBack(self->m_core.api,
                             QStringLiteral("/v1/me/orders/%1/cancel").arg(orderId));
                // Back to the empty state, as otherwise the guard at the top of buy() would refuse
                // every further attempt.
                self->m_store.purchaseAppId = 0;
                self->m_store.purchaseState.clear();
                emit self->purchaseChanged();
                self->showNotice(tr("Could not start the purchase."));
                return;
            }
            self->m_store.purchaseAppId = 0;
            self->m_store.purchaseState.clear();
            emit self->purchaseChanged();
            // The service counts the game as owned, so the local library is behind and is loaded
            // again.
            if (reply.status == 409)
                self->refresh();
            self->showNotice(refusalNotice(reply.status,
                                           { { 409, tr("This game is already in your library.") },
                                             { 503, tr("Purchases are not open yet.") } },
                                           tr("Could not start the purchase (HTTP %1).")));
        });
}

// Asks the service once for the state of the pending order; the timer started by buy() repeats it.
// "paid" and "expired" end the wait, while any other status or a failed request changes nothing
// and leaves the decision to a later poll or to the time limit.
void AppController::pollPurchase()
{
    if (m_store.pendingOrderId <= 0)
        return;
    if (m_store.purchaseStartedAt.secsTo(nowUtc()) > CheckoutGiveUpSeconds) {
        stopWaitingForPurchase();
        return;
    }
    // The number is copied for the callback, which compares it with the pending one: a reply that
    // arrives after the user stopped waiting or began another order is dropped.
    const qint64 orderId = m_store.pendingOrderId;
    QPointer<AppController> self(this);
    m_core.api->get(
        QStringLiteral("/v1/me/orders/%1").arg(orderId),
        [self, orderId](const ql::ApiResponse &reply) {
            if (!self || !reply.isSuccess() || self->m_store.pendingOrderId != orderId)
                return;
            const QString status = bodyObject(reply).value(QLatin1String("status")).toString();
            if (status == QLatin1String("paid")) {
                self->m_store.purchasePollTimer->stop();
                // Cleared before anything is announced. If a second poll of this order is still
                // under way, its reply fails the comparison above and the thanks are not shown
                // twice. purchaseAppId stays set, so the "paid" state can still be matched to its
                // game.
                self->m_store.pendingOrderId = 0;
                self->m_store.purchaseState = QStringLiteral("paid");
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

// Ends a purchase at either stage. While it is "starting" there is no order number yet, so the
// superseded ticket makes the callback in buy() give the order back when it arrives. While it is
// "waiting" the number is known and the cancel is sent from here. Both ways end in the empty
// state, which allows a new purchase.
void AppController::stopWaitingForPurchase()
{
    m_store.checkoutOrder.supersede();
    if (m_store.pendingOrderId != 0) {
        QPointer<AppController> self(this);
        // The address is built now, before the number is cleared below; the reply arrives after
        // the state has been reset.
        m_core.api->post(QStringLiteral("/v1/me/orders/%1/cancel").arg(m_store.pendingOrderId),
                         QByteArray(), [self](const ql::ApiResponse &reply) {
                             if (!self || !reply.isSuccess())
                                 return;
                             // The payment arrived before the cancel.
                             if (bodyObject(reply).value(QLatin1String("status")).toString()
                                 == QLatin1String("paid")) {
                                 // The purchase state stays empty here, since another purchase may
                                 // have begun meanwhile; only the library and the orders are
                                 // brought up to date.
                                 self->refresh();
                                 self->loadOrders();
                             }
                         });
    }
    // The timer does not exist until a first order has reached the waiting stage.
    if (m_store.purchasePollTimer)
        m_store.purchasePollTimer->stop();
    // Zero also makes the replies of polls still under way count as outdated.
    m_store.pendingOrderId = 0;
    m_store.purchaseAppId = 0;
    m_store.purchaseState.clear();
    emit purchaseChanged();
}

qlonglong AppController::purchaseAppId() const
{
    return m_store.purchaseAppId;
}

QString AppController::purchaseState() const
{
    return m_store.purchaseState;
}
