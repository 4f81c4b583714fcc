/*
 * Answers the engine versions route with JSON built afresh from the current lines, unless a
 * scripted reply is set. publish() ties the parts together: it builds the content, hands chunks to
 * the mirror and the signed manifest to the manifest routes, then updates the line that later
 * requests will see.
 */
#include "devservice/enginecatalogue.h"

#include "devservice/contentbuilder.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ql::dev {

namespace {

const QString CataloguePath = QStringLiteral("/v1/engine/versions");

} // namespace

EngineCatalogue::EngineCatalogue(HttpServer *server, QObject *parent)
    : QObject(parent)
    , m_server(server)
{
    // The handler captures this, so the destructor has to take the route away. Scripted replies
    // are counted and have their query recorded too.
    server->routeFunction("GET", CataloguePath, [this](const HttpRequest &request) {
        ++m_requests;
        m_lastQuery = QString::fromLatin1(request.rawQuery());
        if (m_scripted)
            return *m_scripted;
        return HttpReply::json(body());
    });
}

EngineCatalogue::~EngineCatalogue()
{
    // The server may be destroyed first; the QPointer is then null and there is no route left to
    // remove.
    if (m_server)
        m_server->removeRoute("GET", CataloguePath);
}

void EngineCatalogue::setAppId(qint64 appId)
{
    m_appId = appId;
}

void EngineCatalogue::setLine(const EngineLineOffer &offer)
{
    // Replacing in place keeps the line's position in the served list.
    for (EngineLineOffer &line : m_lines) {
        if (line.line == offer.line) {
            line = offer;
            return;
        }
    }
    m_lines.append(offer);
}

void EngineCatalogue::removeLine(const QString &line)
{
    m_lines.removeIf([&line](const EngineLineOffer &offer) { return offer.line == line; });
}

void EngineCatalogue::setReply(const HttpReply &reply)
{
    m_scripted = reply;
}

QByteArray EngineCatalogue::body() const
{
    QJsonArray lines;
    for (const EngineLineOffer &offer : m_lines) {
        lines.append(QJsonObject {
            { QStringLiteral("line"), offer.line },
            { QStringLiteral("channels"), QJsonArray::fromStringList(offer.channels) },
            { QStringLiteral("version"), offer.version },
            { QStringLiteral("totalSize"), double(offer.totalSize) },
            { QStringLiteral("buildId"), double(offer.buildId) },
        });
    }
    return QJsonDocument(QJsonObject { { QStringLiteral("appId"), double(m_appId) },
                                       { QStringLiteral("lines"), lines } })
        .toJson(QJsonDocument::Compact);
}

// A failed build returns before anything is served, leaving the earlier offer in place, though the
// builder keeps the new ids.
bool EngineCatalogue::publish(const EngineLineOffer &offer, ContentBuilder &builder,
                              ManifestRoutes &manifests, ContentMirror &mirror,
                              const SigningKey &key, const QString &keyId, QString *error)
{
    builder.setAppId(m_appId);
    builder.setBuildId(offer.buildId);
    if (!builder.build(error))
        return false;
    // Chunks go in before the manifest and the offer, so nothing is announced ahead of its
    // content.
    for (const BuiltChunk &chunk : builder.distinctChunks())
        mirror.addChunk(chunk.hash, builder.chunkBytes(chunk.hash));
    manifests.setResponse(ManifestRoutes::EngineLine, offer.line,
                          builder.signedResponse(key, keyId, offer.version, { mirror.baseUrl() }));
    EngineLineOffer published = offer;
    // The caller's totalSize is ignored in favour of the built size.
    published.totalSize = builder.totalSize();
    setLine(published);
    return true;
}

} // namespace ql::dev
