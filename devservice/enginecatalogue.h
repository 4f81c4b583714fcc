#pragma once

#include "devservice/httpserver.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

namespace ql::dev {

class ContentBuilder;
class ContentMirror;
class ManifestRoutes;
class SigningKey;

// One editor line as the catalogue offers it.
struct EngineLineOffer
{
    QString line; // "1.4": the install slot and the manifest route's id
    QStringList channels; // "stable", "beta"
    QString version; // the current build's version label, "1.4.2"
    qint64 buildId = 0;
    qint64 totalSize = 0;
};

// The engine's catalogue of editor versions, "/v1/engine/versions" (public, any query): the
// engine's app id and its lines in the order set, or a scripted reply instead.
class EngineCatalogue : public QObject
{
    Q_OBJECT

public:
    explicit EngineCatalogue(HttpServer *server, QObject *parent = nullptr);
    ~EngineCatalogue() override;

    void setAppId(qint64 appId);
    qint64 appId() const { return m_appId; }
    // Replaces the offer of the line with the same name, else appends it.
    void setLine(const EngineLineOffer &offer);
    void removeLine(const QString &line);
    QList<EngineLineOffer> lines() const { return m_lines; }
    // Answers with this instead of the catalogue (a status, a broken body, a hold); an empty
    // reply goes back to the catalogue.
    void setReply(const HttpReply &reply);
    void clearReply() { m_scripted.reset(); }

    // The catalogue body as served now.
    QByteArray body() const;
    int requestCount() const { return m_requests; }
    // The query of the last request ("platform=windows&arch=x64").
    QString lastQuery() const { return m_lastQuery; }

    // Publishes a build of the builder as the line's current build: builds it with the
    // catalogue's app id and `offer.buildId`, signs it, serves its manifest on `manifests`
    // and its chunks on `mirror`, and offers it here with its real size.
    bool publish(const EngineLineOffer &offer, ContentBuilder &builder, ManifestRoutes &manifests,
                 ContentMirror &mirror, const SigningKey &key, const QString &keyId,
                 QString *error = nullptr);

private:
    QPointer<HttpServer> m_server;
    qint64 m_appId = 0;
    QList<EngineLineOffer> m_lines;
    std::optional<HttpReply> m_scripted;
    int m_requests = 0;
    QString m_lastQuery;
};

} // namespace ql::dev
