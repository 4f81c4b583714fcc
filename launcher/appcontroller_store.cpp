// Store, claims and purchases; orders, refunds and subscription.
//
// STUB: the bodies below are placeholders until the store lands; they keep the controller's
// contract whole, send nothing and report empty values.

#include "launcher/appcontroller.h"

void AppController::searchStore(const QString &query)
{
    Q_UNUSED(query); // STUB
}

void AppController::openApp(qlonglong appId)
{
    Q_UNUSED(appId); // STUB
}

void AppController::claim(qlonglong appId)
{
    Q_UNUSED(appId); // STUB
}

void AppController::buy(qlonglong appId)
{
    Q_UNUSED(appId); // STUB
}

void AppController::stopWaitingForPurchase()
{
    // STUB
}

void AppController::loadOrders()
{
    // STUB
}

void AppController::refund(qlonglong orderId)
{
    Q_UNUSED(orderId); // STUB
}

void AppController::loadSubscription()
{
    // STUB
}

void AppController::subscribe(const QString &plan)
{
    Q_UNUSED(plan); // STUB
}

void AppController::stopWaitingForSubscription()
{
    // STUB
}

void AppController::cancelSubscription()
{
    // STUB
}

void AppController::resumeSubscription()
{
    // STUB
}

void AppController::openBillingPortal()
{
    // STUB
}

qlonglong AppController::purchaseAppId() const
{
    return 0; // STUB
}

QString AppController::purchaseState() const
{
    return {}; // STUB
}

QVariantList AppController::orders() const
{
    return {}; // STUB
}

QVariantMap AppController::subscriptionOffer() const
{
    return {}; // STUB
}

QVariantMap AppController::subscription() const
{
    return {}; // STUB
}

bool AppController::subscribing() const
{
    return false; // STUB
}

QVariantList AppController::store() const
{
    return {}; // STUB
}

bool AppController::storeLoading() const
{
    return false; // STUB
}

QVariantMap AppController::appDetail() const
{
    return {}; // STUB
}
