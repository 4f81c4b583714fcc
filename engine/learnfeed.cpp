#include "engine/learnfeed.h"

// STAND-IN: see the header.
LearnFeed::LearnFeed(const ServiceConfig &config, QNetworkAccessManager *network,
                     const QString &cachePath, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_network(network)
    , m_cachePath(cachePath)
{
}

void LearnFeed::refresh()
{
    calls.append(QStringLiteral("refresh"));
}
