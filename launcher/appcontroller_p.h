#pragma once

// What the controller's source files share and nobody else sees: the logging category and the
// helpers of the store, purchase, order and subscription requests. GUI thread only, like the
// controller.

#include "core/apiclient.h"
#include "launcher/appcontroller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QString>
#include <QTimer>
#include <initializer_list>

Q_DECLARE_LOGGING_CATEGORY(lcController)

namespace ql::controller {

constexpr int CheckoutPollIntervalMs = 3000;
// A checkout page left open longer than this is given up and its order cancelled.
constexpr qint64 CheckoutGiveUpSeconds = 2400;

inline QJsonObject bodyObject(const ql::ApiResponse &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

inline QString unreachableText()
{
    return AppController::tr("Could not reach QuorLaunch. Check your connection and try again.");
}

inline QByteArray compactJson(const QJsonObject &object)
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
inline QString refusalNotice(int status, std::initializer_list<StatusNotice> known,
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
inline void giveBack(ql::ApiClient *api, const QString &path)
{
    api->post(path, QByteArray(), [](const ql::ApiResponse &) {});
}

// Starts the timer that asks for the outcome of an open payment page; made on the first
// checkout and named, so that tests find it.
inline void startPolling(QTimer *&timer, AppController *owner, const QString &name,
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

} // namespace ql::controller
