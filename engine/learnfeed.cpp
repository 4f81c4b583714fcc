#include "engine/learnfeed.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

// STAND-IN: see the header.
LearnFeed::LearnFeed(const ServiceConfig &config, QNetworkAccessManager *network,
                     const QString &cachePath, QObject *parent)
    : LearnFeed(config, network, cachePath, QUrl(), parent)
{
}

LearnFeed::LearnFeed(const ServiceConfig &config, QNetworkAccessManager *network,
                     const QString &cachePath, const QUrl &source, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_network(network)
    , m_cachePath(cachePath)
    , m_source(source)
{
}

LearnFeed::~LearnFeed()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void LearnFeed::refresh()
{
    if (m_reply || !m_source.isValid())
        return;
    m_reply = m_network->get(QNetworkRequest(m_source));
    connect(m_reply, &QNetworkReply::finished, this, [this] {
        m_reply->deleteLater();
        m_reply = nullptr;
        emit changed();
    });
}
