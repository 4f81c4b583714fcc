#pragma once

#include "core/serviceconfig.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// STAND-IN for the learn feed: the real constructors and `refresh`, which fetches the learn
// document and keeps nothing of it. The engine hub's own class replaces this file whole.
class LearnFeed : public QObject
{
    Q_OBJECT

public:
    // The built-in learn location; this stand-in has none and sends nothing.
    LearnFeed(const ServiceConfig &config, QNetworkAccessManager *network, const QString &cachePath,
              QObject *parent = nullptr);
    // Another learn location (the local service, tests).
    LearnFeed(const ServiceConfig &config, QNetworkAccessManager *network, const QString &cachePath,
              const QUrl &source, QObject *parent = nullptr);
    ~LearnFeed() override;

    void refresh();

signals:
    void changed();

private:
    ServiceConfig m_config;
    QNetworkAccessManager *m_network;
    QString m_cachePath;
    QUrl m_source;
    QPointer<QNetworkReply> m_reply;
};
