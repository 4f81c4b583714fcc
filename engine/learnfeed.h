#pragma once

#include "core/serviceconfig.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;

// STAND-IN for the learn feed: the real constructor and `refresh`. The engine hub's own class
// replaces this file whole. Records each call in `calls`.
class LearnFeed : public QObject
{
    Q_OBJECT

public:
    LearnFeed(const ServiceConfig &config, QNetworkAccessManager *network, const QString &cachePath,
              QObject *parent = nullptr);

    void refresh();

    QStringList calls;

signals:
    void changed();

private:
    ServiceConfig m_config;
    QNetworkAccessManager *m_network;
    QString m_cachePath;
};
