/*
 * Answers the latest-release route from one stored reply, m_latest, so a setter takes effect with
 * the next request. offerFor only computes an offer: the caller hands it to setOffer to publish
 * it, and puts the setup's bytes into setups() separately.
 */
#include "devservice/launcherroutes.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

namespace ql::dev {

namespace {

const QString LatestPath = QStringLiteral("/v1/launcher/latest");

} // namespace

// Until a setter runs, the route answers 404. The handler captures a bare this, so the destructor
// has to take the route down again.
LauncherRoutes::LauncherRoutes(HttpServer *server, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_setups(server, QStringLiteral("/setups"))
    , m_latest(HttpReply::withStatus(404))
{
    server->routeFunction("GET", LatestPath, [this](const HttpRequest &) { return m_latest; });
}

LauncherRoutes::~LauncherRoutes()
{
    if (m_server)
        m_server->removeRoute("GET", LatestPath);
}

void LauncherRoutes::setOffer(const QJsonObject &offer)
{
    m_latest = HttpReply::json(QJsonDocument(offer).toJson(QJsonDocument::Compact));
}

QJsonObject LauncherRoutes::offerFor(const QString &version, const QByteArray &setup,
                                     const QStringList &urls, const QString &notes) const
{
    QJsonArray list;
    if (urls.isEmpty()) {
        // The setup must be hosted under this very name for the URL to work: version "0.5.0" gives
        // a name ending in "-0.5.0-Setup.exe".
        list.append(setupUrl(QStringLiteral("QuorLaunch-%1-Setup.exe").arg(version)));
    } else {
        for (const QString &url : urls)
            list.append(url);
    }
    QJsonObject offer {
        { QStringLiteral("version"), version },
        { QStringLiteral("sha256"),
          QString::fromLatin1(
              QCryptographicHash::hash(setup, QCryptographicHash::Sha256).toHex()) },
        { QStringLiteral("size"), double(setup.size()) },
        { QStringLiteral("urls"), list },
    };
    if (!notes.isEmpty())
        offer.insert(QStringLiteral("notes"), notes);
    return offer;
}

void LauncherRoutes::setLatestReply(const HttpReply &reply)
{
    m_latest = reply;
}

int LauncherRoutes::latestRequests() const
{
    return m_server ? m_server->requestCount(LatestPath) : 0;
}

} // namespace ql::dev
