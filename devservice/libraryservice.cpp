/*
 * Keeps an in-memory list of owned games, renders it as a JSON array on request, and ties
 * published builds to its entries. A game has to be added before publish accepts a build for it;
 * publish then feeds the mirror and the manifest routes and records the build in the entry, which
 * is where libraryJson finds it. Each authenticated request passes through answer, which uses up
 * scripted replies before it turns to the real list.
 */
#include "devservice/libraryservice.h"

#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/signinservice.h"

#include <QJsonDocument>

namespace ql::dev {

LibraryService::LibraryService(SignInService *signIn, ManifestRoutes *manifests,
                               ContentMirror *mirror, const SigningKey &key, const QString &keyId,
                               QObject *parent)
    : QObject(parent)
    , m_manifests(manifests)
    , m_mirror(mirror)
    , m_key(key)
    , m_keyId(keyId)
{
    // The destructor leaves the route mounted, so the handler holds a guarded pointer. A request
    // that comes after this object is gone gets noAnswer instead of reaching freed memory.
    QPointer<LibraryService> self(this);
    signIn->routeAuthenticated("GET", QString::fromLatin1(LibraryPath),
                               [self](const HttpRequest &request, const SignInAccount &) {
                                   return self ? self->answer(request) : HttpReply::noAnswer();
                               });
}

LibraryService::~LibraryService() = default;

// Linear search by the "id" inside the store record. A record without a numeric id reads as 0, so
// two such records count as the same game.
int LibraryService::indexOf(qint64 appId) const
{
    for (int i = 0; i < m_games.size(); ++i) {
        if (m_games.at(i).app.value(QLatin1String("id")).toInteger() == appId)
            return i;
    }
    return -1;
}

// A replacement overwrites the whole entry, build and playtime included. To change one field, take
// the copy from game(), edit it and add it back.
void LibraryService::addGame(const OwnedGame &game)
{
    const int index = indexOf(game.app.value(QLatin1String("id")).toInteger());
    if (index >= 0)
        m_games[index] = game;
    else
        m_games.append(game);
}

void LibraryService::addGame(qint64 appId, const QString &title, const QString &source)
{
    OwnedGame game;
    game.app = QJsonObject { { QStringLiteral("id"), appId }, { QStringLiteral("title"), title } };
    game.source = source;
    addGame(game);
}

// Touches the list only: chunks and manifests published for the game stay where they are.
bool LibraryService::removeGame(qint64 appId)
{
    const int index = indexOf(appId);
    if (index < 0)
        return false;
    m_games.removeAt(index);
    return true;
}

bool LibraryService::owns(qint64 appId) const
{
    return indexOf(appId) >= 0;
}

std::optional<LibraryService::OwnedGame> LibraryService::game(qint64 appId) const
{
    const int index = indexOf(appId);
    if (index < 0)
        return std::nullopt;
    return m_games.at(index);
}

void LibraryService::clear()
{
    m_games.clear();
}

// Ownership and the build are checked before anything is stored, so a failure leaves the mirror,
// the manifests and the entry unchanged. The build id must not be 0, since libraryJson takes 0 to
// mean no build.
bool LibraryService::publish(ContentBuilder &builder, const QString &versionLabel, QString *error)
{
    const qint64 appId = builder.manifestObject().value(QLatin1String("appId")).toInteger();
    const int index = indexOf(appId);
    if (index < 0) {
        if (error)
            *error = QStringLiteral("app %1 is not owned by the account").arg(appId);
        return false;
    }
    if (!builder.build(error))
        return false;
    QStringList baseUrls;
    if (m_mirror) {
        // Chunks go up before the manifest that refers to them, and the library entry changes
        // last, so nothing is announced ahead of its content.
        for (auto it = builder.chunks().cbegin(); it != builder.chunks().cend(); ++it)
            m_mirror->addChunk(it.key(), it.value());
        baseUrls.append(m_mirror->baseUrl());
    }
    const qint64 buildId = builder.manifestObject().value(QLatin1String("buildId")).toInteger();
    if (m_manifests)
        m_manifests->setResponse(ManifestRoutes::Game, QString::number(appId),
                                 builder.signedResponse(m_key, m_keyId, versionLabel, baseUrls));
    OwnedGame &game = m_games[index];
    game.buildId = buildId;
    game.totalSize = builder.totalSize();
    game.versionLabel = versionLabel;
    return true;
}

void LibraryService::clearLatest(qint64 appId)
{
    const int index = indexOf(appId);
    if (index < 0)
        return;
    m_games[index].buildId = 0;
    m_games[index].totalSize = 0;
    m_games[index].versionLabel.clear();
}

// Sets the total rather than adding to it. Leaving out lastPlayed clears the old value, and the
// key then disappears from the JSON.
void LibraryService::setPlaytime(qint64 appId, qint64 seconds, const QString &lastPlayed)
{
    const int index = indexOf(appId);
    if (index < 0)
        return;
    m_games[index].playtimeSeconds = seconds;
    m_games[index].lastPlayed = lastPlayed;
}

QByteArray LibraryService::libraryJson(const QString &platform, const QString &arch) const
{
    // Builds are made for one platform and processor; asked for another, nothing is current.
    const bool buildsMatch = platform == QLatin1String("windows")
        && (arch == QLatin1String("x64") || arch == QLatin1String("arm64"));
    QJsonArray list;
    for (const OwnedGame &game : m_games) {
        QJsonObject entry { { QStringLiteral("app"), game.app },
                            { QStringLiteral("source"), game.source },
                            { QStringLiteral("playtimeSeconds"), game.playtimeSeconds } };
        if (!game.lastPlayed.isEmpty())
            entry.insert(QStringLiteral("lastPlayed"), game.lastPlayed);
        // A mismatch hides only "latest"; the game itself stays listed. For platform "linux" each
        // entry still has its app, source and playtime.
        if (game.buildId != 0 && buildsMatch) {
            entry.insert(QStringLiteral("latest"),
                         QJsonObject { { QStringLiteral("buildId"), game.buildId },
                                       { QStringLiteral("totalSize"), game.totalSize },
                                       { QStringLiteral("versionLabel"), game.versionLabel } });
        }
        list.append(entry);
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

void LibraryService::scriptReplies(const QList<HttpReply> &replies)
{
    m_script = replies;
    m_scriptUsed = 0;
}

void LibraryService::clearScript()
{
    m_script.clear();
    m_scriptUsed = 0;
}

// Counts the request, stores its query and emits the signal before choosing a reply, so a directly
// connected slot can still change the script or the games for this very answer.
HttpReply LibraryService::answer(const HttpRequest &request)
{
    ++m_requests;
    m_lastPlatform = request.queryValue(QStringLiteral("platform"));
    m_lastArch = request.queryValue(QStringLiteral("arch"));
    emit libraryRequested();
    // A used-up step is dropped by the request after its last use. With steps of 2 and 1 times,
    // requests one and two get the first step, request three removes it and gets the second, and
    // request four reaches the library. A step with times 0 is skipped.
    while (!m_script.isEmpty()) {
        HttpReply &step = m_script.first();
        if (m_scriptUsed < step.times) {
            ++m_scriptUsed;
            return step;
        }
        m_script.removeFirst();
        m_scriptUsed = 0;
    }
    // Checked after the script, so scripted replies go out even when the query is incomplete.
    if (m_lastPlatform.isEmpty() || m_lastArch.isEmpty())
        return HttpReply::json("{\"detail\":\"platform and arch are required\"}", 400);
    return HttpReply::json(libraryJson(m_lastPlatform, m_lastArch));
}

} // namespace ql::dev
