#pragma once

#include "devservice/httpserver.h"
#include "devservice/prereqmirror.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

namespace ql::dev {

// The launcher's own release on the local service: "/v1/launcher/latest" answers with the
// offer set here (or a scripted reply), and setups are served under "/setups/" with the
// single-file faults.
class LauncherRoutes : public QObject
{
    Q_OBJECT

public:
    explicit LauncherRoutes(HttpServer *server, QObject *parent = nullptr);
    ~LauncherRoutes() override;

    // Answers the latest-release request with this JSON object.
    void setOffer(const QJsonObject &offer);
    // An offer for a setup served here: version, the bytes' digest and size, and the URLs
    // (the setup's own URL on this server when `urls` is empty).
    QJsonObject offerFor(const QString &version, const QByteArray &setup,
                         const QStringList &urls = {}, const QString &notes = {}) const;
    // Answers the latest-release request with this reply instead (a status, a broken body).
    void setLatestReply(const HttpReply &reply);

    SingleFileHost *setups() { return &m_setups; }
    // "http://127.0.0.1:N/setups/QuorLaunch-0.5.0-Setup.exe"
    QString setupUrl(const QString &name) const { return m_setups.fileUrl(name); }
    int latestRequests() const;

private:
    QPointer<HttpServer> m_server;
    SingleFileHost m_setups;
    HttpReply m_latest;
};

} // namespace ql::dev
