/*
 * Serves stored replies for four families of manifests, each found by the id between a fixed
 * prefix and suffix of the path. The setters, the counters and the request handler share one key
 * of family and id, so what is set under a pair is what a request for that pair receives. A
 * request has to pass the path checks and then the sign-in check before it is counted.
 */
#include "devservice/manifestroutes.h"

#include "devservice/signinservice.h"

namespace ql::dev {

namespace {

struct Mount
{
    ManifestRoutes::Family family;
    const char *prefix;
    const char *suffix;
};

// One row per family drives mounting, removal, pathFor and parsing alike. The server matches on
// the prefix alone, so the suffix is checked in handle.
const Mount Mounts[] = {
    { ManifestRoutes::Game, "/v1/apps/", "/branches/default/manifest" },
    { ManifestRoutes::EngineLine, "/v1/engine/lines/", "/manifest" },
    { ManifestRoutes::Sample, "/v1/engine/samples/", "/manifest" },
    { ManifestRoutes::Pack, "/v1/engine/packs/", "/manifest" },
};

} // namespace

ManifestRoutes::ManifestRoutes(HttpServer *server, SignInService *signIn, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_signIn(signIn)
{
    for (const Mount &m : Mounts) {
        // Copied so that each handler keeps its own family after the loop has moved on.
        const Family family = m.family;
        server->routePrefix("GET", QString::fromLatin1(m.prefix),
                            [this, family](HttpExchange *exchange) { handle(family, exchange); });
    }
}

ManifestRoutes::~ManifestRoutes()
{
    if (!m_server)
        return;
    for (const Mount &m : Mounts)
        m_server->removeRoute("GET", QString::fromLatin1(m.prefix));
}

// The number in front keeps equal ids of different families apart.
QString ManifestRoutes::key(Family family, const QString &id)
{
    return QString::number(int(family)) + u'/' + id;
}

QString ManifestRoutes::pathFor(Family family, const QString &id)
{
    for (const Mount &m : Mounts) {
        if (m.family == family)
            return QString::fromLatin1(m.prefix) + id + QString::fromLatin1(m.suffix);
    }
    return {};
}

void ManifestRoutes::setResponse(Family family, const QString &id, const QByteArray &signedResponse)
{
    m_replies.insert(key(family, id), HttpReply::json(signedResponse));
}

void ManifestRoutes::setReply(Family family, const QString &id, const HttpReply &reply)
{
    m_replies.insert(key(family, id), reply);
}

void ManifestRoutes::clear(Family family, const QString &id)
{
    m_replies.remove(key(family, id));
}

int ManifestRoutes::requestCount(Family family, const QString &id) const
{
    return m_counts.value(key(family, id));
}

QString ManifestRoutes::lastQuery(Family family, const QString &id) const
{
    return m_queries.value(key(family, id));
}

void ManifestRoutes::handle(Family family, HttpExchange *exchange)
{
    const HttpRequest &request = exchange->request();
    const QString path = request.path();
    QString prefix;
    QString suffix;
    for (const Mount &m : Mounts) {
        if (m.family == family) {
            prefix = QString::fromLatin1(m.prefix);
            suffix = QString::fromLatin1(m.suffix);
        }
    }
    // Other routes below the same prefix are not ours.
    if (!path.endsWith(suffix) || path.size() <= prefix.size() + suffix.size()) {
        exchange->reply(HttpReply::withStatus(404));
        return;
    }
    // For "/v1/apps/101/branches/default/manifest" the prefix takes 9 of 38 characters and the
    // suffix 26, which leaves "101". The length test above rejects an empty id, and also
    // "/v1/engine/lines/manifest", where prefix and suffix share a slash.
    const QString id = path.mid(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (id.contains(u'/')) {
        exchange->reply(HttpReply::withStatus(404));
        return;
    }
    // Without a sign-in service the manifests are open to all requests. A refused request leaves
    // no trace in the counts or queries.
    if (m_signIn && !m_signIn->accountForRequest(request)) {
        exchange->reply(HttpReply::withStatus(401).addHeader("WWW-Authenticate", "Bearer"));
        return;
    }
    const QString k = key(family, id);
    // Counted even when no reply is stored and the answer is 404.
    ++m_counts[k];
    m_queries.insert(k, QString::fromUtf8(request.rawQuery()));
    emit manifestRequested(family, id);
    // Looked up after the signal, so a directly connected slot can still set the reply for this
    // request.
    const auto it = m_replies.constFind(k);
    exchange->reply(it == m_replies.cend() ? HttpReply::withStatus(404) : *it);
}

} // namespace ql::dev
