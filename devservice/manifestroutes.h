#pragma once

#include "devservice/httpserver.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

namespace ql::dev {

class SignInService;

// The four manifest endpoints of the launcher service: games
// "/v1/apps/{id}/branches/default/manifest", editor lines "/v1/engine/lines/{line}/manifest",
// samples "/v1/engine/samples/{id}/manifest" and packs "/v1/engine/packs/{id}/manifest", each
// with "?platform=...&arch=...". Each item answers with the signed-manifest response set for it
// (a build of the content builder) or with any scripted reply; an unknown item gets 404.
class ManifestRoutes : public QObject
{
    Q_OBJECT

public:
    enum Family { Game, EngineLine, Sample, Pack };
    Q_ENUM(Family)

    // With a sign-in service, every request needs one of its access tokens (401 otherwise).
    explicit ManifestRoutes(HttpServer *server, SignInService *signIn = nullptr,
                            QObject *parent = nullptr);
    ~ManifestRoutes() override;

    // id: the app id in decimal, or the line name for an editor line.
    void setResponse(Family family, const QString &id, const QByteArray &signedResponse);
    // Any answer instead (a status, a broken body, a delay, a hold).
    void setReply(Family family, const QString &id, const HttpReply &reply);
    void clear(Family family, const QString &id);

    // The path of an item without the query.
    static QString pathFor(Family family, const QString &id);
    // Requests for an item, and the query of the last one ("platform=windows&arch=x64").
    int requestCount(Family family, const QString &id) const;
    QString lastQuery(Family family, const QString &id) const;

signals:
    void manifestRequested(ql::dev::ManifestRoutes::Family family, const QString &id);

private:
    void handle(Family family, HttpExchange *exchange);
    static QString key(Family family, const QString &id);

    QPointer<HttpServer> m_server;
    QPointer<SignInService> m_signIn;
    QHash<QString, HttpReply> m_replies;
    QHash<QString, int> m_counts;
    QHash<QString, QString> m_queries;
};

} // namespace ql::dev
