#pragma once

#include "devservice/contentbuilder.h"
#include "devservice/httpserver.h"
#include "devservice/signingkey.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

namespace ql::dev {

class ContentMirror;
class ManifestRoutes;
class SignInService;

// The account's library on the local service: "/v1/me/library" (signed in only) answers with the
// games the one in-memory account owns, each with its "latest" build for the platform asked for.
// Builds are published through the content builder: their chunks go onto the mirror and their
// signed manifests onto the game manifest endpoint, so an install from the library works end to
// end. Scripted statuses and held replies replace the answer for tests. Lives on the server's
// thread.
class LibraryService : public QObject
{
    Q_OBJECT

public:
    // One owned game as the library lists it.
    struct OwnedGame
    {
        QJsonObject app; // the store record: at least "id" and "title"
        QString source = QStringLiteral("purchase"); // "purchase", "claim", "subscription"
        qint64 playtimeSeconds = 0;
        QString lastPlayed; // ISO 8601, empty when never played
        // The current build; buildId 0 means the game has no build for this platform.
        qint64 buildId = 0;
        qint64 totalSize = 0;
        QString versionLabel;
    };

    static constexpr char LibraryPath[] = "/v1/me/library";

    // Mounts the library endpoint on the sign-in service's server; manifests and mirror take the
    // published builds (either may be null when only the list is wanted).
    LibraryService(SignInService *signIn, ManifestRoutes *manifests, ContentMirror *mirror,
                   const SigningKey &key, const QString &keyId = QStringLiteral("ql1"),
                   QObject *parent = nullptr);
    ~LibraryService() override;

    // Adds the game to the account, or replaces its entry (same "id"), keeping its place.
    void addGame(const OwnedGame &game);
    // A game with no build yet.
    void addGame(qint64 appId, const QString &title,
                 const QString &source = QStringLiteral("purchase"));
    bool removeGame(qint64 appId);
    bool owns(qint64 appId) const;
    std::optional<OwnedGame> game(qint64 appId) const;
    QList<OwnedGame> games() const { return m_games; }
    void clear();

    // Builds `builder` (its app id must be an owned game's), serves its chunks and signed
    // manifest and makes it that game's "latest". False with a reason when the build fails or
    // the game is not owned.
    bool publish(ContentBuilder &builder, const QString &versionLabel, QString *error = nullptr);
    // Drops the game's "latest" (the manifest endpoint keeps what it had).
    void clearLatest(qint64 appId);
    void setPlaytime(qint64 appId, qint64 seconds, const QString &lastPlayed = {});

    // The answer that follows, as JSON, for the platform and processor given.
    QByteArray libraryJson(const QString &platform = QStringLiteral("windows"),
                           const QString &arch = QStringLiteral("x64")) const;

    // The next requests get these answers in turn (a status, a broken body, a delay, a hold
    // with HttpReply::holdTag, released through the server), each for its `times` requests;
    // then the library is served again. Requests without a valid token still get 401 first.
    void scriptReplies(const QList<HttpReply> &replies);
    void clearScript();

    // Requests that reached the endpoint with a valid token, and the last query they sent.
    int requestCount() const { return m_requests; }
    QString lastPlatform() const { return m_lastPlatform; }
    QString lastArch() const { return m_lastArch; }

signals:
    void libraryRequested();

private:
    HttpReply answer(const HttpRequest &request);
    int indexOf(qint64 appId) const;

    QPointer<ManifestRoutes> m_manifests;
    QPointer<ContentMirror> m_mirror;
    SigningKey m_key;
    QString m_keyId;
    QList<OwnedGame> m_games;
    QList<HttpReply> m_script;
    int m_scriptUsed = 0;
    int m_requests = 0;
    QString m_lastPlatform;
    QString m_lastArch;
};

} // namespace ql::dev
