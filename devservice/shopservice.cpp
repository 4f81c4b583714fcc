/*
 * Plays a game shop in memory: search, game pages, claims, orders and refunds, one subscription
 * per account, playtime reports and the payment pages a browser opens. JSON requests pass through
 * serve, which counts them, plays a scripted reply if one waits, checks the sign-in and otherwise
 * asks realReply. A checkout makes a pending record and a page URL; games are granted when the
 * form of that page is posted. Ownership goes through source, grant and revoke, which use a
 * library's hooks when set and a table here otherwise. No timer runs, so lapsed checkouts and
 * billing periods are settled by later calls. setCatalogue has to come before publishBuilds, which
 * walks the catalogue.
 */
#include "shopservice.h"

#include "devservice/contentbuilder.h"
#include "devservice/demogame.h"
#include "devservice/libraryservice.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/signingkey.h"
#include "devservice/signinservice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <algorithm>

Q_LOGGING_CATEGORY(lcShop, "ql.devservice.shop", QtInfoMsg)

namespace ql::dev {

namespace {

const QString MePrefix = QStringLiteral("/v1/me/");
// The account used for endpoints that need no sign-in, and for all of them when no sign-in service
// was given.
const QString LocalAccount = QStringLiteral("local-player");
// Seven days, or 604800 seconds: the longest span a single playtime report may claim.
constexpr qint64 MaxPlaytimeReportSeconds = 7 * 24 * 3600;

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

HttpReply jsonReply(const QJsonObject &object, int status = 200)
{
    return HttpReply::json(compact(object), status);
}

HttpReply detailReply(int status, const QString &detail)
{
    return jsonReply({ { QStringLiteral("detail"), detail } }, status);
}

// The title is escaped here, but the body goes in as it stands, so callers must escape what they
// put into it. Both texts are filled in by one call of arg, so a "%2" inside a title is not taken
// for a place marker.
HttpReply htmlReply(const QString &title, const QString &body, int status = 200)
{
    const QString page
        = QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title>"
                         "<style>body{font-family:sans-serif;max-width:32em;margin:4em auto;}"
                         "button{font-size:1.1em;margin-right:1em;padding:.4em 1.2em;}"
                         "</style></head><body><h1>%1</h1>%2</body></html>")
              .arg(title.toHtmlEscaped(), body);
    return HttpReply::withStatus(status, page.toUtf8(), "text/html; charset=utf-8");
}

// A JSON integer: a number without a fraction, within the range a double holds exactly.
std::optional<qint64> integerMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    // A missing key and a number written as a string, such as "12", both end here.
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // 12.5 becomes 12 and then 12.0, which differs from the value, so it is refused, while 12.0
    // passes. Beyond 2 to the power of 53 neighbouring integers share one double, so larger values
    // are refused too.
    if (d != double(qint64(d)) || d > 9007199254740992.0 || d < -9007199254740992.0)
        return std::nullopt;
    return qint64(d);
}

// The id in "/prefix/{id}" or "/prefix/{id}/suffix"; none when it is not a positive number.
std::optional<qint64> idAfter(const QString &path, const QString &prefix, QString *rest = nullptr)
{
    if (!path.startsWith(prefix))
        return std::nullopt;
    // For "/v1/me/orders/7/refund" the tail is "7/refund", so the id is 7 and the rest is
    // "/refund" with its slash. A caller that passes no rest accepts whatever follows the id.
    const QString tail = path.mid(prefix.size());
    const qsizetype slash = tail.indexOf(u'/');
    bool ok = false;
    const qint64 id = (slash < 0 ? tail : tail.left(slash)).toLongLong(&ok);
    if (!ok || id < 1)
        return std::nullopt;
    if (rest)
        *rest = slash < 0 ? QString() : tail.mid(slash);
    return id;
}

// A plan other than "yearly" counts as monthly. Qt moves a day the target month lacks to that
// month's last day, so 31 January plus a month ends in late February.
QDateTime addPeriod(const QDateTime &from, const QString &plan)
{
    return plan == QLatin1String("yearly") ? from.addYears(1) : from.addMonths(1);
}

// "$12.50": the price text of the payment pages.
QString dollars(qint64 cents)
{
    // 1999 cents give "$19.99"; the second part is padded to two digits, so 2405 cents give
    // "$24.05" and not "$24.5".
    return QStringLiteral("$%1.%2").arg(cents / 100).arg(cents % 100, 2, 10, QLatin1Char('0'));
}

// The checkout a payment page "/pay/order/{id}…" or "/pay/subscription/{id}…" belongs to,
// whether it is an order's, and what follows the id.
std::optional<qint64> payPageId(const QString &path, bool *isOrder, QString *rest = nullptr)
{
    *isOrder = path.startsWith(QLatin1String("/pay/order/"));
    // A path under neither prefix gives no id and leaves isOrder false, so callers must look at
    // the id before they trust the kind.
    return idAfter(path,
                   *isOrder ? QStringLiteral("/pay/order/") : QStringLiteral("/pay/subscription/"),
                   rest);
}

} // namespace

// The same object serves the search list, the game page and the library entry. Empty texts are
// left out instead of being sent as empty strings, so a reader must expect these keys to be
// missing.
QJsonObject ShopGame::summary() const
{
    QJsonObject object {
        { QStringLiteral("id"), double(id) },
        { QStringLiteral("title"), title },
        { QStringLiteral("priceCents"), double(priceCents) },
        { QStringLiteral("inSubscription"), inSubscription },
        { QStringLiteral("platforms"), QJsonArray::fromStringList(platforms) },
    };
    const auto addText = [&object](const char *key, const QString &value) {
        if (!value.isEmpty())
            object.insert(QLatin1String(key), value);
    };
    addText("headerImageUrl", headerImageUrl);
    addText("developer", developer);
    addText("publisher", publisher);
    addText("shortDescription", shortDescription);
    return object;
}

ShopService::ShopService(HttpServer *server, SignInService *signIn, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_signIn(signIn)
{
    mount();
}

// The handlers capture this object, so they must be taken down before it goes. When the server was
// destroyed first there is nothing left to remove.
ShopService::~ShopService()
{
    if (!m_server)
        return;
    for (const QString &path : std::as_const(m_pageRoutes))
        m_server->removeRoute("GET", path);
    for (const auto &[method, path] : std::as_const(m_routes))
        m_server->removeRoute(method, path);
}

void ShopService::mount()
{
    // Every route is noted as it is made, so that the destructor takes down exactly these.
    const auto handle = [this](const char *method, const char *path, HttpHandler handler) {
        m_server->routeHandler(method, QLatin1String(path), std::move(handler));
        m_routes.append({ method, QLatin1String(path) });
    };
    const auto prefix = [this](const char *method, const char *path, HttpHandler handler) {
        m_server->routePrefix(method, QLatin1String(path), std::move(handler));
        m_routes.append({ method, QLatin1String(path) });
    };
    // The outer lambda borrows the route helper by reference, which is fine because it runs only
    // inside mount. The handler stored in the server outlives mount and therefore copies its
    // endpoint and account flag.
    const auto exact = [this, &handle](const char *method, const char *path, Endpoint endpoint,
                                       bool needsAccount) {
        handle(method, path, [this, endpoint, needsAccount](HttpExchange *exchange) {
            serve(endpoint, exchange, needsAccount);
        });
    };
    exact("GET", "/v1/apps", Search, false);
    exact("POST", "/v1/me/checkout", Checkout, true);
    exact("GET", "/v1/me/orders", Orders, true);
    exact("GET", "/v1/subscription", Offer, false);
    exact("GET", "/v1/me/subscription", OwnSubscription, true);
    exact("POST", "/v1/me/subscription/checkout", SubscriptionCheckout, true);
    // Cancel and resume share one endpoint value, so a script, delay or hold set for it applies to
    // both; subscriptionChange tells them apart by the end of the path.
    exact("POST", "/v1/me/subscription/cancel", SubscriptionChange, true);
    exact("POST", "/v1/me/subscription/resume", SubscriptionChange, true);
    exact("POST", "/v1/me/subscription/portal", Portal, true);
    exact("POST", "/v1/me/playtime", Playtime, true);
    prefix("POST", "/v1/me/library/",
           [this](HttpExchange *exchange) { serve(Claim, exchange, true); });
    prefix("GET", "/v1/me/orders/",
           [this](HttpExchange *exchange) { serve(Order, exchange, true); });
    // A path that does not end in "/refund" is treated as a cancel. orderAction then insists on
    // the exact ending, so another suffix gets 404 and cancels nothing.
    prefix("POST", "/v1/me/orders/", [this](HttpExchange *exchange) {
        const bool refund = exchange->request().path().endsWith(QLatin1String("/refund"));
        serve(refund ? Refund : OrderCancel, exchange, true);
    });
    prefix("POST", "/v1/me/subscription/checkout/",
           [this](HttpExchange *exchange) { serve(SubscriptionCheckoutCancel, exchange, true); });
    prefix("GET", "/pay/", [this](HttpExchange *exchange) { servePage(exchange); });
    prefix("POST", "/pay/", [this](HttpExchange *exchange) { servePageAction(exchange); });
    handle("GET", "/billing", [this](HttpExchange *exchange) { servePage(exchange); });
}

// Moves ownership into the library by installing three hooks. Games noted in the table here before
// the call are not carried over, and are no longer consulted while the hooks are set.
void ShopService::useLibrary(LibraryService *library)
{
    m_library = library;
    AccountHooks hooks;
    // The library endpoint keeps one account, so every signed-in account maps onto it.
    hooks.source = [this](const QString &, qint64 appId) {
        const std::optional<LibraryService::OwnedGame> held
            = m_library ? m_library->game(appId) : std::nullopt;
        return held ? held->source : QString();
    };
    hooks.grant = [this](const QString &, qint64 appId, const QString &source) {
        if (!m_library)
            return;
        const std::optional<LibraryService::OwnedGame> held = m_library->game(appId);
        // A purchase or claim outranks the subscription, so the game stays when it ends.
        if (held && held->source != QLatin1String("subscription"))
            return;
        // Starting from the entry already held keeps its other fields when a subscription game is
        // granted again or turned into a purchase.
        LibraryService::OwnedGame entry = held.value_or(LibraryService::OwnedGame {});
        const std::optional<ShopGame> known = game(appId);
        entry.app
            = known ? known->summary() : QJsonObject { { QStringLiteral("id"), double(appId) } };
        entry.source = source;
        // Build details are copied at the moment of the grant. A game granted before publishBuilds
        // has run for it gets its entry without them.
        if (const auto build = m_builds.constFind(appId); build != m_builds.cend()) {
            entry.buildId = build->buildId;
            entry.totalSize = build->totalSize;
            entry.versionLabel = build->versionLabel;
        }
        m_library->addGame(entry);
    };
    // The source must match, so the end of a subscription does not take away a bought game, and a
    // refund does not take away a claimed one.
    hooks.revoke = [this](const QString &, qint64 appId, const QString &source) {
        const std::optional<LibraryService::OwnedGame> held
            = m_library ? m_library->game(appId) : std::nullopt;
        if (held && held->source == source)
            m_library->removeGame(appId);
    };
    setAccountHooks(hooks);
}

// The old game routes go before the new ones are made, so a game dropped from the catalogue stops
// answering. Orders, owned games and published builds are left as they are, which is why other
// methods cope with ids that game no longer finds.
void ShopService::setCatalogue(const QList<ShopGame> &games)
{
    if (!m_server)
        return;
    for (const QString &path : std::as_const(m_pageRoutes))
        m_server->removeRoute("GET", path);
    m_pageRoutes.clear();
    m_games = games;
    // One exact route per game: the prefix below "/v1/apps/" belongs to the manifests.
    for (const ShopGame &game : std::as_const(m_games)) {
        const QString path = QStringLiteral("/v1/apps/%1").arg(game.id);
        // The handler does not capture the game; appPage reads the id from the path and looks it
        // up again.
        m_server->routeHandler("GET", path,
                               [this](HttpExchange *exchange) { serve(AppPage, exchange, false); });
        m_pageRoutes.append(path);
    }
}

// Returns a copy, so the result stays valid when the catalogue is replaced.
std::optional<ShopGame> ShopService::game(qint64 appId) const
{
    for (const ShopGame &game : m_games) {
        if (game.id == appId)
            return game;
    }
    return std::nullopt;
}

// The games are chosen to differ in how they can be had: some set a price, two of those are also
// in the subscription, and others leave the price at its default. The last one is for macOS alone,
// so publishBuilds passes over it.
QList<ShopGame> ShopService::demoCatalogue()
{
    const QString studio = QStringLiteral("Quorware Studios");
    QList<ShopGame> games;
    ShopGame lantern;
    lantern.id = 101;
    lantern.title = QStringLiteral("Lantern Drift");
    lantern.developer = QStringLiteral("Small Hours");
    lantern.publisher = studio;
    lantern.shortDescription = QStringLiteral("Guide a paper lantern down a river at night.");
    lantern.description = QStringLiteral(
        "A short, quiet game about light and water. Free for everyone with a Quorware Account.");
    lantern.platforms = { QStringLiteral("windows"), QStringLiteral("linux") };
    games.append(lantern);

    ShopGame postal;
    postal.id = 102;
    postal.title = QStringLiteral("Tidewater Postal");
    postal.priceCents = 1999;
    postal.developer = studio;
    postal.publisher = studio;
    postal.shortDescription = QStringLiteral("Deliver the mail across a drowned archipelago.");
    postal.description = QStringLiteral(
        "Plan routes by the tides, repair your boat and get every letter where it belongs.");
    games.append(postal);

    ShopGame cinder;
    cinder.id = 103;
    cinder.title = QStringLiteral("Cinder & Moss");
    cinder.priceCents = 1499;
    cinder.inSubscription = true;
    cinder.developer = QStringLiteral("Fernlight");
    cinder.publisher = studio;
    cinder.shortDescription = QStringLiteral("Tend a garden that grows back after every fire.");
    cinder.description = QStringLiteral("A gardening game in seasons of ash and rain.");
    games.append(cinder);

    ShopGame orbit;
    orbit.id = 104;
    orbit.title = QStringLiteral("Hollow Orbit");
    orbit.priceCents = 2499;
    orbit.inSubscription = true;
    orbit.developer = studio;
    orbit.publisher = studio;
    orbit.shortDescription = QStringLiteral("Keep a tiny space station turning.");
    orbit.description = QStringLiteral("Balance power, air and the crew's moods in orbit.");
    games.append(orbit);

    ShopGame tiles;
    tiles.id = 105;
    tiles.title = QStringLiteral("Brass Tiles");
    tiles.developer = QStringLiteral("Small Hours");
    tiles.publisher = studio;
    tiles.shortDescription = QStringLiteral("A puzzle of sliding brass.");
    tiles.platforms = { QStringLiteral("macos") };
    games.append(tiles);
    return games;
}

// The game is entered in the library before its build is published. The generated file adds 3 <<
// 20 bytes, which is 3 MiB, on top of the demo game.
bool ShopService::addStarterGame(LibraryService &library, QString *error)
{
    const QString title = QStringLiteral("Lantern Demo");
    library.addGame(StarterGameId, title, QStringLiteral("claim"));
    ContentBuilder demo(StarterGameId, 1);
    // The first game a new user sees must play here, like every other game with a build.
    demogame::addTo(demo, title);
    demo.addGeneratedFile(QStringLiteral("data/level1.bin"), 3 << 20, 0.5, StarterGameId);
    return library.publish(demo, QStringLiteral("1.0"), error);
}

bool ShopService::addLargeGame(LibraryService &library, qint64 bytes, QString *error)
{
    const QString title = QStringLiteral("Deep Archive");
    library.addGame(LargeGameId, title, QStringLiteral("claim"));
    ContentBuilder build(LargeGameId, 1);
    demogame::addTo(build, title);
    constexpr qint64 Piece = qint64(128) << 20;
    int index = 0;
    // Splits the requested size into files of at most 128 MiB. 300 MiB become files of 128, 128
    // and 44 MiB, named archive00 to archive02, and a size of 0 adds none. The size does not
    // include the demo game's own files.
    for (qint64 left = bytes; left > 0; left -= Piece, ++index) {
        build.addGeneratedFile(
            QStringLiteral("data/archive%1.pak").arg(index, 2, 10, QLatin1Char('0')),
            std::min(left, Piece), 0.5, quint64(LargeGameId * 100 + index));
    }
    return library.publish(build, QStringLiteral("1.0"), error);
}

// Builds one demo package for each catalogue game that lists Windows. The first failure ends the
// run with false, and games handled before it stay published.
bool ShopService::publishBuilds(ManifestRoutes *manifests, ContentMirror *mirror,
                                const SigningKey &key, const QString &keyId, QString *error)
{
    for (const ShopGame &game : std::as_const(m_games)) {
        if (!game.platforms.contains(QLatin1String("windows")))
            continue;
        ContentBuilder builder(game.id, 1);
        // Every build is the demo game made for the machine the local service runs on, so that
        // whatever the account gets here installs and plays.
        demogame::addTo(builder, game.title);
        // The size depends on the id, so games get files of different length: for id 101 it is
        // 3145728 + 413696 = 3559424 bytes.
        builder.addGeneratedFile(QStringLiteral("data/world.pak"), 3 * 1048576 + 4096 * game.id,
                                 0.5, quint64(game.id));
        if (!builder.build(error))
            return false;
        // Chunks reach the mirror before the manifest that names them is set, so a manifest that
        // can be fetched has its chunks in place.
        for (const BuiltChunk &chunk : builder.distinctChunks())
            mirror->addChunk(chunk.hash, builder.chunkBytes(chunk.hash));
        manifests->setResponse(
            ManifestRoutes::Game, QString::number(game.id),
            builder.signedResponse(key, keyId, QStringLiteral("1.0"), { mirror->baseUrl() }));
        // Remembered for the library's grant hook, which copies the build id, size and version
        // into the entry of a game granted later.
        m_builds.insert(game.id, { 1, builder.totalSize(), QStringLiteral("1.0") });
    }
    return true;
}

// Replaces replies still waiting for this endpoint; it does not add to them. An empty list brings
// the real answers back.
void ShopService::script(Endpoint endpoint, const QList<HttpReply> &replies)
{
    m_scripts[endpoint] = replies;
}

void ShopService::setDelay(Endpoint endpoint, int ms)
{
    m_delays[endpoint] = ms;
}

// An empty tag lifts the hold, so the map contains just the endpoints that are held.
void ShopService::setHold(Endpoint endpoint, const QString &tag)
{
    if (tag.isEmpty())
        m_holds.remove(endpoint);
    else
        m_holds[endpoint] = tag;
}

// Request counts, orders, ownership and the clock are not touched; this puts back the plain
// answers and nothing else.
void ShopService::clearScripts()
{
    m_scripts.clear();
    m_delays.clear();
    m_holds.clear();
}

// Expiry of checkouts, billing periods and the refund window read the time here, so a replaced
// clock moves all of them together.
QDateTime ShopService::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

// A page base that was set wins over the server's own address. With neither, the result is the
// bare path.
QString ShopService::pageUrl(const QString &path) const
{
    const QString base
        = m_pageBase.isEmpty() && m_server ? m_server->baseUrl().toString() : m_pageBase;
    return base + path;
}

void ShopService::serve(Endpoint endpoint, HttpExchange *exchange, bool needsAccount)
{
    // Counted first, so scripted answers and refused sign-ins are included.
    ++m_counts[endpoint];
    QList<HttpReply> &steps = m_scripts[endpoint];
    if (!steps.isEmpty()) {
        // Copied before the list changes, because removeFirst would destroy the element being
        // sent. With times 2 the first request lowers it to 1 and keeps it, and the second lowers
        // it to 0 and removes it. A scripted reply skips the sign-in check, the real work and the
        // delay and hold set for the endpoint.
        HttpReply step = steps.first();
        if (--steps.first().times <= 0)
            steps.removeFirst();
        step.times = 1;
        exchange->reply(step);
        return;
    }
    const HttpRequest &request = exchange->request();
    QString account = LocalAccount;
    if (needsAccount && m_signIn) {
        // Without a sign-in service this check is skipped and the local account is used instead.
        const std::optional<SignInAccount> signedIn = m_signIn->accountForRequest(request);
        if (!signedIn) {
            HttpReply refused = HttpReply::json("{\"error\":\"unauthorized\"}", 401);
            // The header names an invalid token just when the request carried credentials; a
            // request without them gets the bare scheme.
            refused.addHeader("WWW-Authenticate",
                              request.hasHeader("Authorization")
                                  ? QByteArray("Bearer error=\"invalid_token\"")
                                  : QByteArray("Bearer"));
            exchange->reply(refused);
            return;
        }
        account = signedIn->sub;
    }
    HttpReply reply = realReply(endpoint, request, account);
    // The real work is already done at this point, so a delayed or held answer reports a change
    // that has taken effect. The longer of the two delays counts, not their sum.
    reply.delayMs = std::max(reply.delayMs, m_delays.value(endpoint));
    reply.holdTag = m_holds.value(endpoint);
    exchange->reply(reply);
}

HttpReply ShopService::realReply(Endpoint endpoint, const HttpRequest &request,
                                 const QString &account)
{
    switch (endpoint) {
    case Search:
        return search(request);
    case AppPage:
        return appPage(request);
    case Claim:
        return claim(request, account);
    case Checkout:
        return checkout(request, account);
    case Orders:
        return orders(account);
    case Order:
    case OrderCancel:
    case Refund:
        return orderAction(endpoint, request, account);
    case Offer: {
        QJsonObject offer {
            { QStringLiteral("enabled"), m_offer.enabled },
            { QStringLiteral("name"), m_offer.name },
            { QStringLiteral("monthlyCents"), double(m_offer.monthlyCents) },
            { QStringLiteral("yearlyCents"), double(m_offer.yearlyCents) },
        };
        // Lists the games the subscription includes, computed from the catalogue on each request
        // so that it follows setCatalogue.
        QJsonArray included;
        for (const ShopGame &game : std::as_const(m_games)) {
            if (game.inSubscription)
                included.append(double(game.id));
        }
        offer.insert(QStringLiteral("appIds"), included);
        return jsonReply(offer);
    }
    case OwnSubscription:
        return ownSubscription(account);
    case SubscriptionCheckout:
        return subscriptionCheckout(request, account);
    case SubscriptionCheckoutCancel:
        return subscriptionCheckoutCancel(request, account);
    case SubscriptionChange:
        return subscriptionChange(request, account);
    case Portal:
        return portal(account);
    case Playtime:
        return playtime(request, account);
    }
    // Reached just by an endpoint value that has no case above.
    return HttpReply::withStatus(404);
}

HttpReply ShopService::search(const HttpRequest &request) const
{
    // The query is read as a form would be: "+" is a blank, so only "%2B" searches for "+".
    QString query;
    // When "q" is given more than once, the last one counts. Without it the query stays empty and
    // all available games are listed.
    if (const auto fields = decodeForm(request.rawQuery())) {
        for (const auto &[name, value] : *fields) {
            if (name == QLatin1String("q"))
                query = value.trimmed();
        }
    } else {
        return detailReply(400, QStringLiteral("The search could not be read."));
    }
    QJsonArray list;
    for (const ShopGame &game : m_games) {
        if (!game.available)
            continue;
        // Case does not matter, and the developer counts as well as the title: "small" matches
        // Lantern Drift and Brass Tiles of the demo catalogue through "Small Hours".
        if (query.isEmpty() || game.title.contains(query, Qt::CaseInsensitive)
            || game.developer.contains(query, Qt::CaseInsensitive))
            list.append(game.summary());
    }
    return HttpReply::json(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

HttpReply ShopService::appPage(const HttpRequest &request) const
{
    // Availability is not looked at, so a withdrawn game drops out of the search while its page
    // still answers.
    const std::optional<qint64> id = idAfter(request.path(), QStringLiteral("/v1/apps/"));
    const std::optional<ShopGame> found = id ? game(*id) : std::nullopt;
    if (!found)
        return detailReply(404, QStringLiteral("No such game."));
    return jsonReply({ { QStringLiteral("summary"), found->summary() },
                       { QStringLiteral("description"), found->description } });
}

HttpReply ShopService::claim(const HttpRequest &request, const QString &account)
{
    const std::optional<qint64> id = idAfter(request.path(), QStringLiteral("/v1/me/library/"));
    const std::optional<ShopGame> found = id ? game(*id) : std::nullopt;
    if (!found)
        return detailReply(404, QStringLiteral("No such game."));
    // Ownership is tested first, so repeating a claim succeeds without a second grant, even when
    // the game has since been withdrawn or given a price.
    if (owns(account, found->id))
        return jsonReply({ { QStringLiteral("appId"), double(found->id) } });
    if (!found->available)
        return detailReply(403, QStringLiteral("This game is no longer offered."));
    // A price stops the claim with 402; such a game has to go through checkout.
    if (found->priceCents > 0)
        return detailReply(402, QStringLiteral("This game is not free."));
    grant(account, found->id, QStringLiteral("claim"));
    qCInfo(lcShop) << "claimed" << found->id;
    return jsonReply({ { QStringLiteral("appId"), double(found->id) } });
}

HttpReply ShopService::checkout(const HttpRequest &request, const QString &account)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    const QJsonArray ids = document.object().value(QStringLiteral("appIds")).toArray();
    // Bad JSON, a top-level array, a missing list and an empty list all arrive here with an empty
    // array or no object, so one test covers them.
    if (!document.isObject() || ids.isEmpty())
        return detailReply(400, QStringLiteral("Name the games to buy in \"appIds\"."));
    if (!m_purchasesOpen)
        return detailReply(503, QStringLiteral("Purchases are not open yet."));
    // Filled in locally and stored after all ids have passed. A refusal halfway therefore leaves
    // no order behind and uses up no order number.
    ShopService::OrderRecord order;
    for (const QJsonValue &value : ids) {
        // The bare array value is wrapped in an object so that the integer check for object
        // members can be used for it too.
        const std::optional<qint64> id
            = integerMember(QJsonObject { { QStringLiteral("id"), value } }, QStringLiteral("id"));
        const std::optional<ShopGame> found = id ? game(*id) : std::nullopt;
        if (!found)
            return detailReply(404, QStringLiteral("No such game."));
        if (!found->available)
            return detailReply(403, QStringLiteral("%1 is no longer sold.").arg(found->title));
        if (found->priceCents <= 0)
            return detailReply(
                400,
                QStringLiteral("%1 is free. Add it to your library instead.").arg(found->title));
        // A game held through the subscription may still be bought to keep it for good.
        const QString held = source(account, found->id);
        if (!held.isEmpty() && held != QLatin1String("subscription"))
            return detailReply(409, QStringLiteral("You already own %1.").arg(found->title));
        // A game named twice is sold once: the ids 102 and 102 give one item and 1999 cents, not
        // 3998.
        if (!order.appIds.contains(found->id)) {
            order.appIds.append(found->id);
            order.totalCents += found->priceCents;
        }
    }
    order.id = m_nextOrderId++;
    order.account = account;
    order.createdAt = now();
    order.status = QStringLiteral("pending");
    // The total is fixed from here on. A later price change in the catalogue does not alter what
    // this order costs.
    m_orders.append(order);
    qCInfo(lcShop) << "checkout" << order.id;
    return jsonReply(
        { { QStringLiteral("orderId"), double(order.id) },
          { QStringLiteral("url"), pageUrl(QStringLiteral("/pay/order/%1").arg(order.id)) } });
}

HttpReply ShopService::orders(const QString &account)
{
    // Lapsed checkouts have to be marked first, as the list below leaves them out by status.
    expireOrders();
    QJsonArray list;
    // Orders are appended as they are made, so walking backwards puts the latest entry first.
    for (auto it = m_orders.crbegin(); it != m_orders.crend(); ++it) {
        // Checkouts that never turned into a purchase are not orders of the account.
        if (it->account == account && it->status != QLatin1String("expired")
            && it->status != QLatin1String("cancelled"))
            list.append(orderObject(*it));
    }
    return HttpReply::json(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

HttpReply ShopService::orderAction(Endpoint endpoint, const HttpRequest &request,
                                   const QString &account)
{
    expireOrders();
    QString rest;
    const std::optional<qint64> id
        = idAfter(request.path(), QStringLiteral("/v1/me/orders/"), &rest);
    // The rest of the path must match the action exactly: empty for reading an order, else
    // "/refund" or "/cancel".
    const QString expectedRest = endpoint == Order ? QString()
        : endpoint == Refund                       ? QStringLiteral("/refund")
                                                   : QStringLiteral("/cancel");
    ShopService::OrderRecord *order = id && rest == expectedRest ? findOrder(*id) : nullptr;
    // An order of another account gets the same 404 as an unknown one, so the answer does not tell
    // that it exists.
    if (!order || order->account != account)
        return detailReply(404, QStringLiteral("No such order."));
    // Cancelling an order that is no longer pending changes nothing and is not an error; the
    // answer shows the status it has. A client whose cancel comes after the payment thus learns
    // that the order is paid.
    if (endpoint == OrderCancel && order->status == QLatin1String("pending")) {
        order->status = QStringLiteral("cancelled");
        emit orderSettled(order->id, order->status);
    } else if (endpoint == Refund) {
        QString reason;
        // The same rules that set the "refundable" flag are applied again here, since time or
        // playtime may have moved on after the client read that flag.
        if (!refundable(*order, &reason))
            return detailReply(409, reason);
        order->status = QStringLiteral("refunded");
        // Naming the source limits this to games held as purchases.
        for (const qint64 appId : std::as_const(order->appIds))
            revoke(account, appId, QStringLiteral("purchase"));
        qCInfo(lcShop) << "refunded" << order->id;
        emit orderSettled(order->id, order->status);
    }
    return jsonReply(orderObject(*order));
}

// Casting const away is allowed because this overload runs on a non-const service. The pointer
// leads into m_orders and must not be kept across an append, which may move the records.
ShopService::OrderRecord *ShopService::findOrder(qint64 orderId)
{
    return const_cast<OrderRecord *>(std::as_const(*this).findOrder(orderId));
}

const ShopService::OrderRecord *ShopService::findOrder(qint64 orderId) const
{
    for (const ShopService::OrderRecord &order : m_orders) {
        if (order.id == orderId)
            return &order;
    }
    return nullptr;
}

// Callers run this before they look at a status, so an order left alone for long turns "expired"
// at the next request that reads or pays it. An order exactly as old as the lifetime is still
// open, because the comparison is strict.
void ShopService::expireOrders()
{
    const QDateTime current = now();
    for (ShopService::OrderRecord &order : m_orders) {
        if (order.status == QLatin1String("pending")
            && order.createdAt.secsTo(current) > m_checkoutLifetime) {
            order.status = QStringLiteral("expired");
            emit orderSettled(order.id, order.status);
        }
    }
}

// Item titles and prices come from the present catalogue, while the total is the one stored with
// the order, so the two can differ after a price change. A game no longer listed appears with an
// empty title and price 0.
QJsonObject ShopService::orderObject(const ShopService::OrderRecord &order) const
{
    QJsonArray items;
    for (const qint64 appId : order.appIds) {
        const std::optional<ShopGame> found = game(appId);
        items.append(QJsonObject {
            { QStringLiteral("appId"), double(appId) },
            { QStringLiteral("title"), found ? found->title : QString() },
            { QStringLiteral("priceCents"), double(found ? found->priceCents : 0) },
        });
    }
    return {
        { QStringLiteral("id"), double(order.id) },
        { QStringLiteral("items"), items },
        { QStringLiteral("totalCents"), double(order.totalCents) },
        { QStringLiteral("currency"), QStringLiteral("USD") },
        { QStringLiteral("createdAt"), order.createdAt.toString(Qt::ISODate) },
        { QStringLiteral("status"), order.status },
        { QStringLiteral("refundable"), refundable(order) },
    };
}

// The tests run in a fixed order of status, age and playtime, and the first that fails supplies
// the reason. The reason is left untouched when a refund is possible, and callers that want just
// the answer pass none.
bool ShopService::refundable(const ShopService::OrderRecord &order, QString *reason) const
{
    const auto refuse = [reason](const QString &text) {
        if (reason)
            *reason = text;
        return false;
    };
    if (order.status != QLatin1String("paid"))
        return refuse(QStringLiteral("Only paid orders can be refunded."));
    // Age counts from the payment, not from the checkout. An order exactly at the limit still
    // passes.
    if (order.paidAt.secsTo(now()) > qint64(RefundDays) * 24 * 3600)
        return refuse(QStringLiteral("This purchase is more than %1 days old, so it cannot be "
                                     "refunded here.")
                          .arg(RefundDays));
    for (const qint64 appId : order.appIds) {
        // One game played for too long blocks the whole order, as there is no refund of single
        // items.
        if (playtimeSeconds(order.account, appId) >= RefundPlaytimeSeconds) {
            const std::optional<ShopGame> found = game(appId);
            return refuse(QStringLiteral("%1 has been played for 2 hours or more, so this "
                                         "purchase cannot be refunded here.")
                              .arg(found ? found->title : QStringLiteral("This game")));
        }
    }
    return true;
}

// Enters a purchase directly, without the pending state or the orderSettled signal. The payment
// time is the caller's choice, so an order can be placed inside or outside the refund window.
qint64 ShopService::addPaidOrder(const QString &account, qint64 appId, const QDateTime &paidAt)
{
    ShopService::OrderRecord order;
    order.id = m_nextOrderId++;
    order.account = account;
    order.appIds = { appId };
    const std::optional<ShopGame> found = game(appId);
    order.totalCents = found ? found->priceCents : 0;
    order.createdAt = paidAt;
    order.paidAt = paidAt;
    order.status = QStringLiteral("paid");
    m_orders.append(order);
    grant(account, appId, QStringLiteral("purchase"));
    return order.id;
}

// Reads the stored status without expiring orders first, so a lapsed checkout may still read
// "pending" here. An unknown id gives an empty string.
QString ShopService::orderStatus(qint64 orderId) const
{
    const ShopService::OrderRecord *order = findOrder(orderId);
    return order ? order->status : QString();
}

bool ShopService::payOrder(qint64 orderId)
{
    // Must come before the status test, or a checkout past its lifetime could still be paid.
    expireOrders();
    ShopService::OrderRecord *order = findOrder(orderId);
    // Also stops a second payment of the same order, because the first one has already changed the
    // status.
    if (!order || order->status != QLatin1String("pending"))
        return false;
    order->status = QStringLiteral("paid");
    order->paidAt = now();
    // The games are granted before the signal goes out, so a listener finds them owned.
    for (const qint64 appId : std::as_const(order->appIds))
        grant(order->account, appId, QStringLiteral("purchase"));
    qCInfo(lcShop) << "paid" << orderId;
    emit orderSettled(orderId, order->status);
    return true;
}

// Used by the cancel button of the payment page and ends in "expired", whereas a cancel through
// the API ends in "cancelled". The order list leaves out both.
bool ShopService::abandonOrder(qint64 orderId)
{
    ShopService::OrderRecord *order = findOrder(orderId);
    if (!order || order->status != QLatin1String("pending"))
        return false;
    order->status = QStringLiteral("expired");
    emit orderSettled(orderId, order->status);
    return true;
}

// Creates a default record for an account seen for the first time. The reference points into the
// hash, so it must not be kept across the insertion of another account.
ShopService::SubscriptionRecord &ShopService::subscriptionOf(const QString &account)
{
    return m_subscriptions[account];
}

// Brings one account up to date with the clock. Methods that read or change a subscription call it
// first, so that a lapsed checkout or a finished period is not taken for a current one.
void ShopService::settleSubscriptionPeriod(const QString &account)
{
    SubscriptionRecord &sub = subscriptionOf(account);
    const QDateTime current = now();
    if (sub.checkoutId && sub.checkoutCreatedAt.secsTo(current) > m_checkoutLifetime)
        sub.dropCheckout();
    if (!sub.running() || !sub.currentPeriodEnd.isValid() || sub.currentPeriodEnd > current)
        return;
    // A cancelled subscription ends once its period is over, and the games it brought go with it.
    // The flag is cleared so that it does not carry over into a later subscription.
    if (sub.cancelAtPeriodEnd) {
        sub.status = QStringLiteral("ended");
        sub.cancelAtPeriodEnd = false;
        revokeIncludedGames(account);
        return;
    }
    // Renews as often as needed to pass the present time. A monthly period that ended on 1 March,
    // looked at on 15 May, moves to 1 April, 1 May and then 1 June.
    while (sub.currentPeriodEnd <= current)
        sub.currentPeriodEnd = addPeriod(sub.currentPeriodEnd, sub.plan);
}

QJsonObject ShopService::subscriptionObject(const QString &account) const
{
    // Read with value, so asking about an unknown account yields a default record and does not
    // store one.
    const SubscriptionRecord sub = m_subscriptions.value(account);
    QJsonObject object {
        { QStringLiteral("status"), sub.status },
        { QStringLiteral("cancelAtPeriodEnd"), sub.cancelAtPeriodEnd },
        { QStringLiteral("memberPrice"), false },
        { QStringLiteral("offer"),
          QJsonObject { { QStringLiteral("monthlyCents"), double(m_offer.monthlyCents) },
                        { QStringLiteral("yearlyCents"), double(m_offer.yearlyCents) },
                        { QStringLiteral("member"), false } } },
    };
    // While a checkout is pending, the plan shown is the one being bought and not the one held
    // before.
    const QString plan = sub.status == QLatin1String("pending") ? sub.checkoutPlan : sub.plan;
    if (!plan.isEmpty()) {
        object.insert(QStringLiteral("plan"), plan);
        // The price is that of the present offer; no price is stored with the subscription.
        object.insert(
            QStringLiteral("priceCents"),
            double(plan == QLatin1String("yearly") ? m_offer.yearlyCents : m_offer.monthlyCents));
    }
    if (sub.currentPeriodEnd.isValid())
        object.insert(QStringLiteral("currentPeriodEnd"),
                      sub.currentPeriodEnd.toString(Qt::ISODate));
    return object;
}

HttpReply ShopService::ownSubscription(const QString &account)
{
    settleSubscriptionPeriod(account);
    return jsonReply(subscriptionObject(account));
}

HttpReply ShopService::subscriptionCheckout(const HttpRequest &request, const QString &account)
{
    // Comes first because a period that has just run out would otherwise block a new checkout with
    // 409.
    settleSubscriptionPeriod(account);
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString plan = body.value(QStringLiteral("plan")).toString();
    if (!m_subscriptionsOpen || !m_offer.enabled)
        return detailReply(503, QStringLiteral("The subscription is not open yet."));
    SubscriptionRecord &sub = subscriptionOf(account);
    if (sub.running())
        return detailReply(409, QStringLiteral("You already have %1.").arg(m_offer.name));
    if (plan != QLatin1String("monthly") && plan != QLatin1String("yearly"))
        return detailReply(400, QStringLiteral("Choose the monthly or the yearly plan."));
    // A new checkout replaces one still open: its page no longer takes a payment.
    if (!sub.checkoutId)
        sub.statusBeforeCheckout = sub.status;
    // The earlier status was set aside just above if no checkout was open; a second checkout would
    // otherwise save the "pending" of the first. The new number also closes the older page, since
    // paySubscription looks for a matching id.
    sub.checkoutId = m_nextSubscriptionId++;
    sub.checkoutPlan = plan;
    sub.checkoutCreatedAt = now();
    sub.status = QStringLiteral("pending");
    return jsonReply({ { QStringLiteral("subscriptionId"), double(sub.checkoutId) },
                       { QStringLiteral("url"),
                         pageUrl(QStringLiteral("/pay/subscription/%1").arg(sub.checkoutId)) } });
}

HttpReply ShopService::subscriptionCheckoutCancel(const HttpRequest &request,
                                                  const QString &account)
{
    settleSubscriptionPeriod(account);
    QString rest;
    const std::optional<qint64> id
        = idAfter(request.path(), QStringLiteral("/v1/me/subscription/checkout/"), &rest);
    if (!id || rest != QLatin1String("/cancel"))
        return detailReply(404, QStringLiteral("No such checkout."));
    SubscriptionRecord &sub = subscriptionOf(account);
    // Compared with the open checkout of this account, so an old number cannot drop a newer
    // checkout and another account's number has no effect.
    if (sub.checkoutId == *id)
        sub.dropCheckout();
    // A checkout paid or replaced before the cancel leaves the subscription as it is.
    return jsonReply(subscriptionObject(account));
}

HttpReply ShopService::subscriptionChange(const HttpRequest &request, const QString &account)
{
    settleSubscriptionPeriod(account);
    SubscriptionRecord &sub = subscriptionOf(account);
    const bool cancel = request.path().endsWith(QLatin1String("/cancel"));
    if (!sub.running())
        return detailReply(409,
                           cancel ? QStringLiteral("You have no subscription to cancel.")
                                  : QStringLiteral("Your subscription has ended. Subscribe "
                                                   "again to continue."));
    // Only the flag changes here. Games and status stay until settleSubscriptionPeriod finds the
    // period over, and a resume before then clears the flag again. Repeating either request gives
    // the same result.
    sub.cancelAtPeriodEnd = cancel;
    return jsonReply(subscriptionObject(account));
}

HttpReply ShopService::portal(const QString &account)
{
    settleSubscriptionPeriod(account);
    // An account whose subscription has ended still gets the page; just the status "none" is
    // refused.
    if (subscriptionOf(account).status == QLatin1String("none"))
        return detailReply(409, QStringLiteral("You have no payment details on file yet."));
    return jsonReply({ { QStringLiteral("url"), pageUrl(QStringLiteral("/billing")) } });
}

HttpReply ShopService::playtime(const HttpRequest &request, const QString &account)
{
    PlaytimeReport report;
    report.account = account;
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    const std::optional<qint64> appId = integerMember(document.object(), QStringLiteral("appId"));
    const std::optional<qint64> seconds
        = integerMember(document.object(), QStringLiteral("seconds"));
    // A missing or unreadable value is noted as 0, so that refused reports can be recorded as
    // well.
    report.appId = appId.value_or(0);
    report.seconds = seconds.value_or(0);
    HttpReply reply;
    // This test must stay first, because the branches after it read both values without checking
    // that they are there. Ownership comes before the range, so a game not owned gets 404 even
    // when its seconds are out of range.
    if (!document.isObject() || !appId || !seconds || *appId < 1) {
        reply = detailReply(400, QStringLiteral("Send \"appId\" and \"seconds\" as integers."));
    } else if (!owns(account, *appId)) {
        reply = detailReply(404, QStringLiteral("This game is not in your library."));
    } else if (*seconds < 1 || *seconds > MaxPlaytimeReportSeconds) {
        reply = detailReply(422, QStringLiteral("\"seconds\" is out of range."));
    } else {
        // Creates the entry at 0 on the first report. Reports of 600 and then 300 seconds make a
        // total of 900, which goes both to the library and into the answer.
        qint64 &total = m_playtime[account][*appId];
        total += *seconds;
        if (m_library)
            m_library->setPlaytime(*appId, total, now().toString(Qt::ISODate));
        reply = jsonReply({ { QStringLiteral("appId"), double(*appId) },
                            { QStringLiteral("totalSeconds"), double(total) } });
    }
    // Each outcome is recorded with its status, so the log shows refused reports next to accepted
    // ones.
    report.status = reply.status;
    m_playtimeReports.append(report);
    return reply;
}

qint64 ShopService::playtimeSeconds(const QString &account, qint64 appId) const
{
    return m_playtime.value(account).value(appId);
}

QString ShopService::subscriptionStatus(const QString &account) const
{
    return m_subscriptions.value(account).status;
}

// Sets the subscription up without asking for a payment, which makes it useful both after a
// payment and for preparing an account directly. Clearing the checkout number closes a page that
// is still open. The end of the period is taken as given.
void ShopService::activateSubscription(const QString &account, const QString &plan,
                                       const QDateTime &periodEnd)
{
    SubscriptionRecord &sub = subscriptionOf(account);
    sub.status = QStringLiteral("active");
    sub.plan = plan;
    sub.cancelAtPeriodEnd = false;
    sub.currentPeriodEnd = periodEnd;
    sub.checkoutId = 0;
    grantIncludedGames(account);
}

void ShopService::setSubscriptionPastDue(const QString &account)
{
    subscriptionOf(account).status = QStringLiteral("past_due");
}

bool ShopService::paySubscription(qint64 checkoutId)
{
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end(); ++it) {
        // Accounts without an open checkout have the number 0, so 0 must not match or they would
        // be taken for the buyer.
        if (it->checkoutId != checkoutId || checkoutId == 0)
            continue;
        const QString account = it.key();
        // Settling may drop this very checkout because it is too old, so the number is compared
        // once more before the payment counts.
        settleSubscriptionPeriod(account);
        SubscriptionRecord &sub = subscriptionOf(account);
        if (sub.checkoutId != checkoutId)
            return false;
        // The period runs from the payment and not from the opening of the checkout: a yearly plan
        // paid on 10 March ends on 10 March of the next year.
        activateSubscription(account, sub.checkoutPlan, addPeriod(now(), sub.checkoutPlan));
        qCInfo(lcShop) << "subscribed" << checkoutId;
        emit subscriptionSettled(account, QStringLiteral("active"));
        return true;
    }
    return false;
}

bool ShopService::abandonSubscription(qint64 checkoutId)
{
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end(); ++it) {
        if (it->checkoutId != checkoutId || checkoutId == 0)
            continue;
        it->dropCheckout();
        // The status is read after the checkout was dropped, so listeners get the one that holds
        // from now on.
        emit subscriptionSettled(it.key(), it->status);
        return true;
    }
    return false;
}

// Games already owned are skipped, so a purchase or claim keeps its own source and is not lost
// when the subscription ends.
void ShopService::grantIncludedGames(const QString &account)
{
    for (const ShopGame &game : std::as_const(m_games)) {
        if (game.inSubscription && !owns(account, game.id))
            grant(account, game.id, QStringLiteral("subscription"));
    }
}

void ShopService::revokeIncludedGames(const QString &account)
{
    // Walks the present catalogue and gives back just what is held through the subscription;
    // revoke leaves a game with another source alone.
    for (const ShopGame &game : std::as_const(m_games)) {
        if (game.inSubscription)
            revoke(account, game.id, QStringLiteral("subscription"));
    }
}

// An empty string means that the account does not hold the game. Lookups in the table use value,
// so they add no entries.
QString ShopService::source(const QString &account, qint64 appId) const
{
    if (m_hooks.source)
        return m_hooks.source(account, appId);
    return m_owned.value(account).value(appId);
}

void ShopService::grant(const QString &account, qint64 appId, const QString &source)
{
    if (m_hooks.grant) {
        m_hooks.grant(account, appId, source);
        return;
    }
    // The lookup creates an empty entry when there is none, which the test below then fills. A
    // claim is not changed by a later purchase.
    QString &held = m_owned[account][appId];
    // A purchase or claim outranks the subscription, so the game stays when it ends.
    if (held.isEmpty() || held == QLatin1String("subscription"))
        held = source;
}

void ShopService::revoke(const QString &account, qint64 appId, const QString &source)
{
    if (m_hooks.revoke) {
        m_hooks.revoke(account, appId, source);
        return;
    }
    auto it = m_owned.find(account);
    // The source is compared first, so a request to take back a subscription game cannot remove
    // one that was bought.
    if (it != m_owned.end() && it->value(appId) == source)
        it->remove(appId);
}

void ShopService::servePage(HttpExchange *exchange)
{
    const QString path = exchange->request().path();
    if (path == QLatin1String("/billing")) {
        exchange->reply(
            htmlReply(QStringLiteral("Payment details"),
                      QStringLiteral("<p>Payments of the local service need no card.</p>"
                                     "<p>You can close this page and return to "
                                     "QuorLaunch.</p>")));
        return;
    }
    bool isOrder = false;
    const std::optional<qint64> id = payPageId(path, &isOrder);
    QString title;
    QString price;
    bool open = false;
    if (isOrder && id) {
        // Without this the page would offer a Pay button for an order that payOrder then refuses.
        expireOrders();
        if (const ShopService::OrderRecord *order = findOrder(*id)) {
            QStringList titles;
            // A game no longer in the catalogue is shown by its number, so the page still says
            // what is being paid for.
            for (const qint64 appId : order->appIds)
                titles.append(game(appId) ? game(appId)->title : QString::number(appId));
            title = titles.join(QStringLiteral(", "));
            price = dollars(order->totalCents);
            open = order->status == QLatin1String("pending");
        }
    } else if (id) {
        for (auto it = m_subscriptions.cbegin(); it != m_subscriptions.cend(); ++it) {
            // The open checkout number is the only link between page and account; after a payment
            // or a replacement nothing matches and the page reads as closed.
            if (it->checkoutId == *id) {
                const qint64 cents = it->checkoutPlan == QLatin1String("yearly")
                    ? m_offer.yearlyCents
                    : m_offer.monthlyCents;
                title = m_offer.name;
                price = QStringLiteral("%1 a %2").arg(dollars(cents),
                                                      it->checkoutPlan == QLatin1String("yearly")
                                                          ? QStringLiteral("year")
                                                          : QStringLiteral("month"));
                open = true;
            }
        }
    }
    if (!open) {
        exchange->reply(htmlReply(QStringLiteral("Checkout closed"),
                                  QStringLiteral("<p>This checkout is no longer open. Return to "
                                                 "QuorLaunch to start again.</p>"),
                                  404));
        return;
    }
    // The forms post to the page's own path with "/pay" or "/cancel" added, so "/pay/order/7"
    // leads to "/pay/order/7/pay". It is escaped because it goes into an HTML attribute.
    const QString action = path.toHtmlEscaped();
    exchange->reply(htmlReply(
        QStringLiteral("Checkout"),
        QStringLiteral("<p><strong>%1</strong></p><p>%2</p>"
                       "<form method=\"post\" action=\"%3/pay\" style=\"display:inline\">"
                       "<button type=\"submit\">Pay</button></form>"
                       "<form method=\"post\" action=\"%3/cancel\" style=\"display:inline\">"
                       "<button type=\"submit\">Cancel</button></form>")
            .arg(title.toHtmlEscaped(), price.toHtmlEscaped(), action)));
}

void ShopService::servePageAction(HttpExchange *exchange)
{
    const QString path = exchange->request().path();
    bool isOrder = false;
    QString rest;
    const std::optional<qint64> id = payPageId(path, &isOrder, &rest);
    bool done = false;
    const bool pay = rest == QLatin1String("/pay");
    // Another ending leaves done false and changes nothing, so posting to the page's own path is
    // answered as a closed checkout.
    if (id && (pay || rest == QLatin1String("/cancel"))) {
        if (isOrder)
            done = pay ? payOrder(*id) : abandonOrder(*id);
        else
            done = pay ? paySubscription(*id) : abandonSubscription(*id);
    }
    // A form sent twice ends here the second time, because the first one has already settled the
    // checkout.
    if (!done) {
        exchange->reply(htmlReply(QStringLiteral("Checkout closed"),
                                  QStringLiteral("<p>This checkout is no longer open.</p>"), 404));
        return;
    }
    exchange->reply(htmlReply(pay ? QStringLiteral("Thank you") : QStringLiteral("Cancelled"),
                              pay ? QStringLiteral("<p>Payment received. You can close this page "
                                                   "and return to QuorLaunch.</p>")
                                  : QStringLiteral("<p>Nothing was charged. You can close this "
                                                   "page.</p>")));
}

} // namespace ql::dev
