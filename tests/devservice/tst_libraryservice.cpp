// The account's library on the local service, as the launcher sees it over loopback.

#include "devservice/contentbuilder.h"
#include "devservice/httpserver.h"
#include "devservice/libraryservice.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/signingkey.h"
#include "devservice/signinservice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTest>

using namespace ql::dev;

namespace {

// Result of one request. A default Answer has status 0, which is what get() hands back on a
// timeout, so comparing it with a real status fails the test.
struct Answer
{
    int status = 0;
    QByteArray body;
};

} // namespace

// Qt Test runs init() and cleanup() around each test function, and around each data row of
// scriptedStatuses(), so games, scripts and request counts from one run don't reach the next.
class tst_LibraryService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void needsASignedInAccount();
    void listsOwnedGamesWithTheirLatestBuild();
    void publishedBuildInstallsFromTheManifestEndpoint();
    void otherPlatformHasNoLatest();
    void scriptedStatuses_data();
    void scriptedStatuses();
    void heldReplyWaitsForRelease();

private:
    Answer get(const QString &pathWithQuery, bool withToken = true);

    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<SignInService> m_signIn;
    std::unique_ptr<ManifestRoutes> m_routes;
    std::unique_ptr<ContentMirror> m_mirror;
    std::unique_ptr<LibraryService> m_library;
    SigningKey m_key;
    QString m_token;
    // Lives as long as the test object while the server is replaced between tests, so URLs are
    // asked of the current m_server at each request.
    QNetworkAccessManager m_network;
};

void tst_LibraryService::init()
{
    m_server = std::make_unique<HttpServer>();
    // A failed check here makes Qt Test skip the test function instead of running it against a
    // server that isn't listening.
    QVERIFY(m_server->listen());
    m_signIn = std::make_unique<SignInService>(m_server.get());
    m_routes = std::make_unique<ManifestRoutes>(m_server.get(), m_signIn.get());
    m_mirror = std::make_unique<ContentMirror>(m_server.get(), QStringLiteral("/cdn"));
    m_key = SigningKey::generate();
    // Built last because it takes pointers to the sign-in service, the routes and the mirror,
    // along with the key generated just before.
    m_library
        = std::make_unique<LibraryService>(m_signIn.get(), m_routes.get(), m_mirror.get(), m_key);
    // The token is taken straight from the service, so no test has to go through a sign-in over
    // HTTP first.
    m_token = m_signIn->issueTokens().value(QLatin1String("access_token")).toString();
}

void tst_LibraryService::cleanup()
{
    // Torn down before the objects whose raw pointers it was given. The server goes last, since
    // the other services were built on it.
    m_library.reset();
    m_routes.reset();
    m_mirror.reset();
    m_signIn.reset();
    m_server.reset();
}

// Sends a GET and runs the event loop until the reply finishes or ten seconds pass, so callers
// read as if the request were synchronous.
Answer tst_LibraryService::get(const QString &pathWithQuery, bool withToken)
{
    QNetworkRequest request(m_server->url(pathWithQuery));
    if (withToken)
        request.setRawHeader("Authorization", "Bearer " + m_token.toUtf8());
    QNetworkReply *reply = m_network.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(10000))
        return {};
    Answer answer;
    // Without an HTTP response, as after a refused connection, the attribute is empty and the
    // status becomes 0.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    reply->deleteLater();
    return answer;
}

void tst_LibraryService::needsASignedInAccount()
{
    m_library->addGame(1, QStringLiteral("One"));
    const Answer answer = get(QStringLiteral("/v1/me/library?platform=windows&arch=x64"), false);
    QCOMPARE(answer.status, 401);
    // A request turned away for its missing token isn't counted, so requestCount() stands for
    // requests that got past the account check.
    QCOMPARE(m_library->requestCount(), 0);
}

void tst_LibraryService::listsOwnedGamesWithTheirLatestBuild()
{
    m_library->addGame(1, QStringLiteral("One"));
    m_library->addGame(2, QStringLiteral("Two"), QStringLiteral("subscription"));
    // App 2, build 7. The same numbers come back below as the entry's id and latest.buildId, and
    // the single 5000-byte file makes up totalSize.
    ContentBuilder builder(2, 7);
    builder.addFile(QStringLiteral("game.exe"), QByteArray(5000, 'x'));
    QString error;
    QVERIFY2(m_library->publish(builder, QStringLiteral("1.2"), &error), qPrintable(error));
    m_library->setPlaytime(2, 3600, QStringLiteral("2026-05-01T10:00:00Z"));
    // Replacing an entry keeps its place.
    m_library->addGame(1, QStringLiteral("One, renamed"));

    const Answer answer = get(QStringLiteral("/v1/me/library?platform=windows&arch=x64"));
    QCOMPARE(answer.status, 200);
    const QJsonArray list = QJsonDocument::fromJson(answer.body).array();
    QCOMPARE(list.size(), 2);
    const QJsonObject first = list.at(0).toObject();
    QCOMPARE(first.value(QLatin1String("app")).toObject().value(QLatin1String("title")).toString(),
             QStringLiteral("One, renamed"));
    // Game 1 had nothing published, so the key is left out altogether.
    QVERIFY(!first.contains(QLatin1String("latest")));
    const QJsonObject second = list.at(1).toObject();
    QCOMPARE(second.value(QLatin1String("source")).toString(), QStringLiteral("subscription"));
    QCOMPARE(second.value(QLatin1String("playtimeSeconds")).toInteger(), qint64(3600));
    const QJsonObject latest = second.value(QLatin1String("latest")).toObject();
    QCOMPARE(latest.value(QLatin1String("buildId")).toInteger(), qint64(7));
    QCOMPARE(latest.value(QLatin1String("totalSize")).toInteger(), qint64(5000));
    QCOMPARE(latest.value(QLatin1String("versionLabel")).toString(), QStringLiteral("1.2"));
    QCOMPARE(m_library->requestCount(), 1);
    QCOMPARE(m_library->lastPlatform(), QStringLiteral("windows"));
    QCOMPARE(m_library->lastArch(), QStringLiteral("x64"));

    m_library->clearLatest(2);
    // clearLatest() takes away the build but keeps the entry, which is why game(2) can still be
    // dereferenced here.
    QVERIFY(!m_library->game(2)->buildId);
    QVERIFY(m_library->removeGame(1));
    QVERIFY(!m_library->owns(1));
}

void tst_LibraryService::publishedBuildInstallsFromTheManifestEndpoint()
{
    ContentBuilder builder(3, 4);
    builder.addFile(QStringLiteral("game.exe"), QByteArray(5000, 'y'));
    QString error;
    // Publishing needs the game in the library first. The same builder succeeds once addGame() has
    // run, so the refusal doesn't use it up.
    QVERIFY(!m_library->publish(builder, QStringLiteral("1.0"), &error));
    QVERIFY(error.contains(QLatin1String("not owned")));
    m_library->addGame(3, QStringLiteral("Three"));
    QVERIFY2(m_library->publish(builder, QStringLiteral("1.0"), &error), qPrintable(error));
    const Answer manifest = get(ManifestRoutes::pathFor(ManifestRoutes::Game, QStringLiteral("3"))
                                + QStringLiteral("?platform=windows&arch=x64"));
    QCOMPARE(manifest.status, 200);
    const QJsonObject response = QJsonDocument::fromJson(manifest.body).object();
    QCOMPARE(response.value(QLatin1String("buildId")).toInteger(), qint64(4));
    const QJsonArray urls = response.value(QLatin1String("baseUrls")).toArray();
    QCOMPARE(urls.size(), 1);
    QCOMPARE(urls.at(0).toString(), m_mirror->baseUrl());
    // The mirror holds one copy per distinct chunk, so the comparison is with distinctChunks() and
    // not with the chunks summed over files.
    QCOMPARE(m_mirror->chunkCount(), int(builder.distinctChunks().size()));
}

void tst_LibraryService::otherPlatformHasNoLatest()
{
    m_library->addGame(4, QStringLiteral("Four"));
    ContentBuilder builder(4, 2);
    builder.addFile(QStringLiteral("game.exe"), QByteArray(10, 'z'));
    QVERIFY(m_library->publish(builder, QStringLiteral("1.0")));
    // The build is there for windows, as the listing test shows, but a request for another
    // platform still gets the entry, just without its build.
    const Answer answer = get(QStringLiteral("/v1/me/library?platform=macos&arch=x64"));
    QCOMPARE(answer.status, 200);
    QVERIFY(!QJsonDocument::fromJson(answer.body)
                 .array()
                 .at(0)
                 .toObject()
                 .contains(QLatin1String("latest")));
    // Platform and arch are required: a signed-in request without them is a bad request, not an
    // empty list.
    QCOMPARE(get(QStringLiteral("/v1/me/library")).status, 400);
}

void tst_LibraryService::scriptedStatuses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addRow("server error") << 503 << QByteArray("{}");
    // Valid JSON with a good status but the wrong shape, an object in place of the list. The
    // service must pass it on unchanged.
    QTest::addRow("not an array") << 200 << QByteArray(R"({"items":[]})");
}

void tst_LibraryService::scriptedStatuses()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    m_library->addGame(5, QStringLiteral("Five"));
    HttpReply step = HttpReply::json(body, status);
    // One step answers two requests, matching the two turns of the loop below; the third request
    // falls through to the real library.
    step.times = 2;
    m_library->scriptReplies({ step });
    const QString path = QStringLiteral("/v1/me/library?platform=windows&arch=x64");
    for (int i = 0; i < 2; ++i) {
        const Answer answer = get(path);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.body, body);
    }
    // Then the library is served again.
    const Answer answer = get(path);
    QCOMPARE(answer.status, 200);
    QCOMPARE(QJsonDocument::fromJson(answer.body).array().size(), 1);
    // Two scripted answers and one real one: scripted requests count as well.
    QCOMPARE(m_library->requestCount(), 3);
}

void tst_LibraryService::heldReplyWaitsForRelease()
{
    HttpReply held = HttpReply::json("[]");
    // The tag parks the reply in the server until release() is called with the same name.
    held.holdTag = QStringLiteral("library");
    m_library->scriptReplies({ held });
    // Sent by hand because get() would block until the reply finishes, and this one can't finish
    // before the release further down.
    QNetworkRequest request(
        m_server->url(QStringLiteral("/v1/me/library?platform=windows&arch=x64")));
    request.setRawHeader("Authorization", "Bearer " + m_token.toUtf8());
    QNetworkReply *reply = m_network.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // Keeps the event loop running until the request has arrived and is parked. Checking the spy
    // earlier would prove nothing, since the request might not have been sent yet.
    QTRY_COMPARE(m_server->heldCount(QStringLiteral("library")), 1);
    QVERIFY(finished.isEmpty());
    // release() returns how many replies it let go, here the single one held under the tag.
    QCOMPARE(m_server->release(QStringLiteral("library")), 1);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->readAll(), QByteArray("[]"));
    reply->deleteLater();
}

QTEST_GUILESS_MAIN(tst_LibraryService)
#include "tst_libraryservice.moc"
