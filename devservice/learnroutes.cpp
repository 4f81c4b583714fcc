/*
 * Serves one JSON document on a path whose behaviour follows the current variant, and the same
 * document on a second path whatever the variant is. The variant is read anew for each request, so
 * a switch affects the next request and not an answer already under way. The oversized answer
 * outlives the call that starts it: it queues a few pieces, then resumes whenever the exchange
 * reports written bytes. Its byte counter runs on across answers and is not reset when the variant
 * changes.
 */
#include "devservice/learnroutes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ql::dev {

namespace {

// Unit of the oversized stream. At 64 KiB, 1024 pieces make up the 64 MiB of OversizedBytes.
constexpr qint64 PieceSize = 64 * 1024;

// The image is an empty string rather than a missing key, so a reader of the document has to cope
// with an item that has no picture.
QJsonObject newsItem(const QString &title, const QString &summary, const QString &date,
                     const QString &url)
{
    return { { QStringLiteral("title"), title },
             { QStringLiteral("summary"), summary },
             { QStringLiteral("date"), date },
             { QStringLiteral("url"), url },
             { QStringLiteral("image"), QString() } };
}

} // namespace

// The main path gets a handler with the exchange itself, because some variants write only part of
// an answer or write it over time. The moved path ignores the variant, so a followed redirect ends
// at the document instead of looping.
LearnRoutes::LearnRoutes(HttpServer *server, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_document(demoDocument())
{
    server->routeHandler("GET", path(), [this](HttpExchange *exchange) { handle(exchange); });
    server->routeFunction("GET", movedPath(),
                          [this](const HttpRequest &) { return HttpReply::json(m_document); });
}

LearnRoutes::~LearnRoutes()
{
    if (m_server) {
        m_server->removeRoute("GET", path());
        m_server->removeRoute("GET", movedPath());
    }
}

// The match is exact and case-sensitive: "Good" is refused. On an unknown name the variant in
// force stays as it was.
bool LearnRoutes::setVariantByName(const QString &name)
{
    static const QList<std::pair<QString, Variant>> names {
        { QStringLiteral("good"), Good },         { QStringLiteral("oversized"), Oversized },
        { QStringLiteral("failing"), Failing },   { QStringLiteral("stalling"), Stalling },
        { QStringLiteral("redirect"), Redirect },
    };
    for (const auto &[text, variant] : names) {
        if (text == name) {
            m_variant = variant;
            return true;
        }
    }
    return false;
}

// Asks for the main path only, so a client that follows the redirect adds one here, not two. Gives
// 0 once the server is gone.
int LearnRoutes::requestCount() const
{
    return m_server ? m_server->requestCount(path()) : 0;
}

void LearnRoutes::handle(HttpExchange *exchange)
{
    switch (m_variant) {
    case Good:
        exchange->reply(HttpReply::json(m_document));
        return;
    case Failing:
        exchange->reply(
            HttpReply::withStatus(503, "The site is down for maintenance.\n", "text/plain"));
        return;
    case Redirect:
        exchange->reply(HttpReply::redirect(m_server->url(movedPath())));
        return;
    case Stalling:
        // Half the document, then nothing more: the connection stays open and silent.
        exchange->writeHead(200,
                            { { "Content-Type", "application/json" },
                              { "Content-Length", QByteArray::number(m_document.size()) } });
        // The header has promised the full size, so the client keeps waiting for the rest: of 1001
        // bytes it gets 500. There is deliberately no finish() here, as that would end the answer.
        exchange->writeBody(m_document.left(m_document.size() / 2));
        return;
    case Oversized:
        streamOversized(exchange);
        return;
    }
}

void LearnRoutes::streamOversized(HttpExchange *exchange)
{
    // No length: the client cannot tell the size up front and must count what arrives.
    exchange->writeHead(200, { { "Content-Type", "application/json" } });
    // The head leaves a string open. The padding goes inside it and the closing quote and brace
    // come last, so the complete body is still well-formed JSON and only its size is out of
    // bounds.
    const QByteArray head = "{\"version\": 1, \"news\": [], \"padding\": \"";
    exchange->writeBody(head);
    m_oversizedServed += head.size();
    // The pump runs again from later signals, when the client may have gone. The guard turns null
    // if the exchange is deleted, where a plain pointer would dangle.
    QPointer<HttpExchange> guard(exchange);
    // The function sits behind a shared pointer so that the signal connections can keep it alive
    // after this method returns.
    auto pump = std::make_shared<std::function<void()>>();
    *pump = [this, guard, pump] {
        if (!guard || !guard->isOpen())
            return;
        // Tops the queue up to 256 KiB and then returns; the next bytesWritten signal refills it.
        // A slow client therefore costs a few pieces of memory and not the whole 64 MiB.
        while (guard->bytesToWrite() < 4 * PieceSize) {
            // Tested before each piece, so the total ends slightly above the limit: the 39 bytes
            // of the head and 1024 pieces make 67,108,903 bytes, then the closing two follow.
            if (guard->bodyBytesWritten() >= OversizedBytes) {
                guard->writeBody("\"}");
                guard->finish();
                return;
            }
            guard->writeBody(QByteArray(PieceSize, 'x'));
            m_oversizedServed += PieceSize;
        }
    };
    connect(exchange, &HttpExchange::bytesWritten, this, [pump] { (*pump)(); });
    // The pump holds itself; the exchange's end breaks the cycle.
    connect(exchange, &QObject::destroyed, this, [pump] { *pump = {}; });
    (*pump)();
}

QByteArray LearnRoutes::demoDocument()
{
    const QString site = QStringLiteral("https://engine.quorware.com");
    // The dates come in two forms, a plain day and a full UTC time, so that a client's parser
    // meets both.
    const QJsonArray news {
        newsItem(QStringLiteral("QuorEngine 1.4 is out"),
                 QStringLiteral("Faster light baking, a new terrain painter and 200 fixes."),
                 QStringLiteral("2026-11-18"), site + QStringLiteral("/news/1-4")),
        newsItem(QStringLiteral("Asset packs come to the launcher"),
                 QStringLiteral("Add ready-made forests, creatures and sounds to any project."),
                 QStringLiteral("2026-10-02T09:00:00Z"), site + QStringLiteral("/news/packs")),
        newsItem(QStringLiteral("Game jam results"),
                 QStringLiteral("Forty-two games in one weekend: the winners."),
                 QStringLiteral("2026-09-14"), site + QStringLiteral("/news/jam")),
    };
    const QJsonArray docs {
        QJsonObject {
            { QStringLiteral("title"), QStringLiteral("Getting started") },
            { QStringLiteral("summary"), QStringLiteral("Your first scene, step by step.") },
            { QStringLiteral("url"), site + QStringLiteral("/docs/start") } },
        QJsonObject { { QStringLiteral("title"), QStringLiteral("Scripting reference") },
                      { QStringLiteral("summary"), QStringLiteral("Every node and signal.") },
                      { QStringLiteral("url"), site + QStringLiteral("/docs/script") } },
        QJsonObject { { QStringLiteral("title"), QStringLiteral("Using asset packs") },
                      { QStringLiteral("summary"),
                        QStringLiteral("How packs live in a project's Packs folder.") },
                      { QStringLiteral("url"), site + QStringLiteral("/docs/packs") } },
    };
    // Derives the links from the version and its line: "1.4.2" on line "1.4" gets
    // "/releases/1.4.2" and "/docs/upgrade-1.4". Releases of one line thus share an upgrade page
    // but have their own release page.
    const auto release = [&site](const QString &version, const QString &line, const QString &date,
                                 const QStringList &highlights) {
        return QJsonObject {
            { QStringLiteral("version"), version },
            { QStringLiteral("line"), line },
            { QStringLiteral("date"), date },
            { QStringLiteral("title"), QStringLiteral("QuorEngine %1").arg(version) },
            { QStringLiteral("summary"), QStringLiteral("What changed in %1.").arg(version) },
            { QStringLiteral("url"), site + QStringLiteral("/releases/") + version },
            { QStringLiteral("doc"), site + QStringLiteral("/docs/upgrade-") + line },
            { QStringLiteral("highlights"), QJsonArray::fromStringList(highlights) },
        };
    };
    const QJsonArray releases {
        release(QStringLiteral("1.4.2"), QStringLiteral("1.4"), QStringLiteral("2026-12-01"),
                { QStringLiteral("Fixes a crash when baking lights"),
                  QStringLiteral("Faster project start") }),
        release(QStringLiteral("1.4.0"), QStringLiteral("1.4"), QStringLiteral("2026-11-18"),
                { QStringLiteral("Terrain painter"), QStringLiteral("Light baking on the GPU") }),
        release(QStringLiteral("1.3.5"), QStringLiteral("1.3"), QStringLiteral("2026-08-30"),
                { QStringLiteral("Audio fixes") }),
    };
    const QJsonObject document { { QStringLiteral("version"), 1 },
                                 { QStringLiteral("news"), news },
                                 { QStringLiteral("docs"), docs },
                                 { QStringLiteral("releases"), releases } };
    // QJsonObject keeps its keys sorted, so the text starts with "docs" and ends with "version",
    // whatever the order above.
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

} // namespace ql::dev
