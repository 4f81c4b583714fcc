// Orders, refunds and subscription.

#include "core/apiclient.h"
#include "core/auth.h"
#include "launcher/appcontroller.h"
#include "launcher/appcontroller_p.h"
#include "launcher/launcherbuildconfig.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTimer>

using namespace ql::controller;

// Orders and refunds.

void AppController::loadOrders()
{
    // The list belongs to an account, so without a session no request leaves, the stored list
    // stays as it is and no signal is emitted.
    if (m_core.auth->state() != ql::SignedIn)
        return;
    // The answer may arrive after the controller is gone. QPointer then reads as null, so the
    // callback tests it before touching any member; the other callbacks here follow the same
    // pattern.
    QPointer<AppController> self(this);
    // Taken before the request leaves, because loads can overlap: a refund calls this method again
    // while an earlier load may still be out.
    const quint64 ticket = m_orders.listOrder.issue();
    m_core.api->get(QStringLiteral("/v1/me/orders"), [self, ticket](const ql::ApiResponse &reply) {
        if (!self || !reply.isSuccess())
            return;
        if (!self->m_orders.listOrder.accept(ticket)) {
            qCInfo(lcController, "orders reply of an older request dropped");
            return;
        }
        // This body is a bare JSON array, so bodyObject() does not fit. A successful reply that
        // holds no array replaces the list with an empty one.
        self->m_orders.list = QJsonDocument::fromJson(reply.body).array().toVariantList();
        emit self->ordersChanged();
    });
}

void AppController::refund(qlonglong orderId)
{
    QPointer<AppController> self(this);
    m_core.api->post(
        QStringLiteral("/v1/me/orders/%1/refund").arg(orderId), QByteArray(),
        [self](const ql::ApiResponse &reply) {
            if (!self)
                return;
            if (reply.isSuccess()) {
                self->showNotice(tr("Refunded. The money goes back to your card in 5-10 "
                                    "days, and the game has left your library."));
                // A refund touches two views: refresh() is for the library the game has left,
                // loadOrders() for the order list.
                self->refresh();
                self->loadOrders();
                return;
            }
            // The service's own explanation is used only for a 409. A 409 without one falls
            // through to the general sentence and shows as HTTP 409; status 0 means that no answer
            // came.
            const QString detail = bodyObject(reply).value(QLatin1String("detail")).toString();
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
    return m_orders.list;
}

// Subscription.

void AppController::loadSubscription()
{
    // Two independent requests: the offer is asked for even when nobody is signed in, the
    // account's own subscription only with a session. Either answer emits subscriptionChanged, in
    // whichever order they arrive.
    QPointer<AppController> self(this);
    m_core.api->get(QStringLiteral("/v1/subscription"), [self](const ql::ApiResponse &reply) {
        if (!self || !reply.isSuccess())
            return;
        const QJsonObject offer = bodyObject(reply);
        // A disabled offer, or a reply without the flag, empties the map, so an offer shown
        // earlier disappears.
        self->m_orders.subscriptionOffer
            = offer.value(QLatin1String("enabled")).toBool() ? offer.toVariantMap() : QVariantMap();
        emit self->subscriptionChanged();
    });
    if (m_core.auth->state() != ql::SignedIn)
        return;
    // pollSubscription(), changeSubscription() and a cancelled checkout supersede this order when
    // they store a newer state, so a slow answer to this load cannot overwrite it.
    const quint64 ticket = m_orders.subscriptionOrder.issue();
    m_core.api->get(QStringLiteral("/v1/me/subscription"),
                    [self, ticket](const ql::ApiResponse &reply) {
                        if (!self || !reply.isSuccess())
                            return;
                        if (!self->m_orders.subscriptionOrder.accept(ticket)) {
                            qCInfo(lcController, "subscription reply of an older request dropped");
                            return;
                        }
                        self->m_orders.subscription = bodyObject(reply).toVariantMap();
                        emit self->subscriptionChanged();
                    });
}

void AppController::subscribe(const QString &plan)
{
    // Guarded from the moment the request leaves: a second call would open a second payment
    // page and leave the first checkout without anyone waiting for it.
    if (subscribing())
        return;
    const quint64 ticket = m_orders.subscriptionCheckoutOrder.issue();
    // Covers the time until the service has named the checkout; from then on pendingSubscriptionId
    // keeps subscribing() true.
    m_orders.subscriptionStarting = true;
    emit subscriptionChanged();
    QPointer<AppController> self(this);
    m_core.api->post(
        QStringLiteral("/v1/me/subscription/checkout"),
        compactJson({ { QStringLiteral("plan"), plan } }),
        [self, ticket](const ql::ApiResponse &reply) {
            if (!self)
                return;
            const QJsonObject object = bodyObject(reply);
            // Read before the ticket is checked, since a checkout nobody wants any more still
            // needs its id to be cancelled. A missing id reads as 0, hence the tests for at least
            // 1.
            const qint64 id = object.value(QLatin1String("subscriptionId")).toInteger();
            if (!self->m_orders.subscriptionCheckoutOrder.accept(ticket)) {
                // Stopped before the answer came: give the checkout back, open nothing.
                if (reply.isSuccess() && id >= 1)
                    giveBack(self->m_core.api,
                             QStringLiteral("/v1/me/subscription/checkout/%1/cancel").arg(id));
                // subscriptionStarting is left alone here: stopping has already cleared it, and by
                // now it may be set for a newer subscribe() call.
                return;
            }
            self->m_orders.subscriptionStarting = false;
            if (reply.isSuccess()) {
                const QString url = object.value(QLatin1String("url")).toString();
                // Both are needed to go on: the id to follow or cancel the checkout, and an
                // address the configuration allows to be opened.
                if (id >= 1 && self->m_config.isAllowedUrl(url)) {
                    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
                    // Set before the signal, so that listeners asking subscribing() still get true
                    // although subscriptionStarting has just been cleared.
                    self->m_orders.pendingSubscriptionId = id;
                    self->m_orders.subscriptionStartedAt = self->nowUtc();
                    emit self->subscriptionChanged();
                    // The first question goes out one interval later, after 3 seconds. A later
                    // checkout restarts the same timer.
                    startPolling(self->m_orders.subscriptionPollTimer, self.data(),
                                 QStringLiteral("subscriptionPollTimer"),
                                 &AppController::pollSubscription);
                    return;
                }
                // The service has opened a checkout whose page will not be shown, so it is given
                // back rather than left pending.
                if (id >= 1)
                    giveBack(self->m_core.api,
                             QStringLiteral("/v1/me/subscription/checkout/%1/cancel").arg(id));
                emit self->subscriptionChanged();
                self->showNotice(tr("Could not start the subscription."));
                return;
            }
            emit self->subscriptionChanged();
            const QString detail = object.value(QLatin1String("detail")).toString();
            // A conflict suggests that the stored subscription is out of date, so it is loaded
            // again.
            if (reply.status == 409)
                self->loadSubscription();
            // With these entries a 503 gives its own sentence, a 500 gives the last text ending in
            // "(HTTP 500)", and status 0 gives the connection text.
            self->showNotice(refusalNotice(
                reply.status,
                { { 409, detail.isEmpty() ? tr("You are already subscribed.") : detail },
                  { 503, tr("The subscription is not open yet.") } },
                tr("Could not start the subscription (HTTP %1).")));
        });
}

void AppController::pollSubscription()
{
    if (m_orders.pendingSubscriptionId == 0)
        return;
    // At exactly 2400 seconds the wait still goes on; from 2401 the checkout is cancelled. With a
    // tick every 3 seconds that is about 800 polls.
    if (m_orders.subscriptionStartedAt.secsTo(nowUtc()) > CheckoutGiveUpSeconds) {
        stopWaitingForSubscription();
        return;
    }
    // Kept with the request, because the wait may end or another checkout may begin before the
    // answer comes.
    const qint64 id = m_orders.pendingSubscriptionId;
    QPointer<AppController> self(this);
    m_core.api->get(
        QStringLiteral("/v1/me/subscription"), [self, id](const ql::ApiResponse &reply) {
            // A failed poll changes nothing and the timer keeps running, so the next tick asks
            // again.
            if (!self || !reply.isSuccess() || self->m_orders.pendingSubscriptionId != id)
                return;
            const QJsonObject object = bodyObject(reply);
            self->m_orders.subscription = object.toVariantMap();
            self->m_orders.subscriptionOrder.supersede();
            const QString status = object.value(QLatin1String("status")).toString();
            if (status == QLatin1String("pending")) {
                emit self->subscriptionChanged();
                return;
            }
            // Ended before the notices. With the pending id back at 0, a second poll answer still
            // on its way fails the id check above and cannot repeat them.
            self->endSubscriptionWait();
            if (status == QLatin1String("active")) {
                self->refresh();
                // The offer map is empty when it has not loaded or is disabled, so the name needs
                // a fallback.
                QString name
                    = self->m_orders.subscriptionOffer.value(QStringLiteral("name")).toString();
                if (name.isEmpty())
                    name = tr("Quorware Games");
                self->trayMessage(tr("Subscribed"), tr("Welcome to %1.").arg(name));
                self->showNotice(
                    tr("Welcome to %1! The included games are in your library.").arg(name));
            } else {
                self->showNotice(
                    tr("The payment page closed without a payment. Nothing was charged."));
            }
        });
}

// Shared end of a wait, whether the checkout was settled or given up. Clearing both fields makes
// subscribing() false and lets subscribe() start again.
void AppController::endSubscriptionWait()
{
    // The timer does not exist before the first checkout has opened its page.
    if (m_orders.subscriptionPollTimer)
        m_orders.subscriptionPollTimer->stop();
    m_orders.pendingSubscriptionId = 0;
    m_orders.subscriptionStarting = false;
    emit subscriptionChanged();
}

// Works in both phases of a checkout. Superseding the ticket makes the callback in subscribe()
// give back a checkout still being created; one with a known id is cancelled here.
void AppController::stopWaitingForSubscription()
{
    m_orders.subscriptionCheckoutOrder.supersede();
    if (m_orders.pendingSubscriptionId != 0) {
        QPointer<AppController> self(this);
        m_core.api->post(QStringLiteral("/v1/me/subscription/checkout/%1/cancel")
                             .arg(m_orders.pendingSubscriptionId),
                         QByteArray(), [self](const ql::ApiResponse &reply) {
                             if (!self || !reply.isSuccess())
                                 return;
                             const QJsonObject object = bodyObject(reply);
                             self->m_orders.subscription = object.toVariantMap();
                             self->m_orders.subscriptionOrder.supersede();
                             emit self->subscriptionChanged();
                             // The payment went through before the cancel.
                             if (object.value(QLatin1String("status")).toString()
                                 == QLatin1String("active"))
                                 self->refresh();
                         });
    }
    // Runs without waiting for the cancel to be answered, but after its path was built, since this
    // resets the id used there.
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

// The action is both the last part of the request path and the choice of notice, so it must be a
// word the service knows.
void AppController::changeSubscription(const QString &action)
{
    QPointer<AppController> self(this);
    m_core.api->post(
        QStringLiteral("/v1/me/subscription/%1").arg(action), QByteArray(),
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
            self->m_orders.subscription = object.toVariantMap();
            // Drops the answer of a load sent before this change, which could still carry the old
            // state.
            self->m_orders.subscriptionOrder.supersede();
            emit self->subscriptionChanged();
            if (action != QLatin1String("cancel")) {
                self->showNotice(tr("Your subscription continues. Thank you!"));
                return;
            }
            // Converted to local time before the date is taken, as the day can differ: 23:30 UTC
            // on 31 January is already 1 February at UTC+1.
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
    m_core.api->post(
        QStringLiteral("/v1/me/subscription/portal"), QByteArray(),
        [self](const ql::ApiResponse &reply) {
            if (!self)
                return;
            const QString url = bodyObject(reply).value(QLatin1String("url")).toString();
            // Nothing is stored or polled for the portal; control ends once the page is handed to
            // the browser.
            if (reply.isSuccess() && self->m_config.isAllowedUrl(url)) {
                QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
                return;
            }
            self->showNotice(refusalNotice(
                reply.status, {}, tr("Your payment details could not be opened (HTTP %1).")));
        });
}

QVariantMap AppController::subscriptionOffer() const
{
    return m_orders.subscriptionOffer;
}

// Holds the latest state stored by a load, a poll, a cancelled checkout or a change; empty until
// one of them has succeeded.
QVariantMap AppController::subscription() const
{
    return m_orders.subscription;
}

bool AppController::subscribing() const
{
    return m_orders.pendingSubscriptionId != 0 || m_orders.subscriptionStarting;
}
