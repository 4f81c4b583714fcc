// The engine hub's samples and asset packs on the local service, in both of their versions.

#include "devservice/enginecatalogues.h"
#include "devservice/httpserver.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"
#include "devservice/signingkey.h"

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

// The defaults double as the failure value: a request that never finishes comes back with status
// 0, which matches none of the status codes compared below.
struct Answer
{
    int status = 0;
    QByteArray body;
};

// appId -> (version, buildId) of a catalogue.
QMap<qint64, QPair<QString, qint64>> versionsOf(const QByteArray &body)
{
    // Keyed by appId, so the size checks in the tests count distinct ids. A body that is not a
    // JSON array gives an empty map, and looking up an absent id gives an empty version with build
    // 0.
    QMap<qint64, QPair<QString, qint64>> versions;
    const QJsonArray entries = QJsonDocument::fromJson(body).array();
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        versions.insert(entry.value(QLatin1String("appId")).toInteger(),
                        { entry.value(QLatin1String("version")).toString(),
                          entry.value(QLatin1String("buildId")).toInteger() });
    }
    return versions;
}

} // namespace

// QtTest runs init() and cleanup() around each test function and each data row, so a generation
// published by one never reaches the next.
class tst_EngineCatalogues : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void demoGenerations_data();
    void demoGenerations();
    void versionSwitchOverHttp_data();
    void versionSwitchOverHttp();
    void noSwitchUnlessOffered();

private:
    Answer send(const QByteArray &method, const QString &pathWithQuery);

    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<ManifestRoutes> m_routes;
    std::unique_ptr<ContentMirror> m_mirror;
    std::unique_ptr<EngineCatalogues> m_hub;
    QNetworkAccessManager m_network;
};

void tst_EngineCatalogues::init()
{
    // The server comes first because the other three objects are built on a pointer to it, and the
    // hub also needs the routes and the mirror.
    m_server = std::make_unique<HttpServer>();
    QVERIFY(m_server->listen());
    m_routes = std::make_unique<ManifestRoutes>(m_server.get());
    m_mirror = std::make_unique<ContentMirror>(m_server.get(), QStringLiteral("/cdn"));
    m_hub = std::make_unique<EngineCatalogues>(m_server.get(), m_routes.get(), m_mirror.get(),
                                               SigningKey::generate());
}

void tst_EngineCatalogues::cleanup()
{
    // The hub was given pointers to the other objects, so it goes first and the server last.
    m_hub.reset();
    m_routes.reset();
    m_mirror.reset();
    m_server.reset();
}

Answer tst_EngineCatalogues::send(const QByteArray &method, const QString &pathWithQuery)
{
    QNetworkRequest request(m_server->url(pathWithQuery));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Any method other than POST is sent as a GET. The POST body is empty, because the path alone
    // says which generation is wanted.
    QNetworkReply *reply
        = method == "POST" ? m_network.post(request, QByteArray()) : m_network.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // On a timeout the reply is not deleted here; it stays a child of m_network and goes with it.
    if (!finished.wait(20000))
        return {};
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    reply->deleteLater();
    return answer;
}

void tst_EngineCatalogues::demoGenerations_data()
{
    QTest::addColumn<bool>("packs");
    QTest::addRow("samples") << false;
    QTest::addRow("packs") << true;
}

// Every item has a newer version: another build, another version label, other files.
void tst_EngineCatalogues::demoGenerations()
{
    QFETCH(bool, packs);
    const QList<HubItemBuild> first
        = packs ? EngineCatalogues::demoPacks(1) : EngineCatalogues::demoSamples(1);
    const QList<HubItemBuild> newer
        = packs ? EngineCatalogues::demoPacks(2) : EngineCatalogues::demoSamples(2);
    QCOMPARE(first.size(), newer.size());
    QVERIFY(!first.isEmpty());
    // Items are paired by position, so both generations must list them in the same order. The size
    // check above keeps newer.at(i) in range.
    for (qsizetype i = 0; i < first.size(); ++i) {
        QCOMPARE(newer.at(i).appId, first.at(i).appId);
        QCOMPARE(first.at(i).buildId, 1);
        QCOMPARE(newer.at(i).buildId, 2);
        const QString before = first.at(i).catalogue.value(QLatin1String("version")).toString();
        const QString after = newer.at(i).catalogue.value(QLatin1String("version")).toString();
        QVERIFY2(!before.isEmpty() && before != after, qPrintable(before + " " + after));
        QVERIFY(newer.at(i).files != first.at(i).files);
        QCOMPARE(newer.at(i).launchExe, first.at(i).launchExe);
    }
    // What the library's tests and the local window's rig see by default is unchanged.
    QCOMPARE(EngineCatalogues::demoSamples().first().buildId, 1);
    // The two defaults differ: without an argument the samples come at build 1, the packs at build
    // 2.
    QCOMPARE(EngineCatalogues::demoPacks().first().buildId, 2);
}

void tst_EngineCatalogues::versionSwitchOverHttp_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("pack"); // ForestKit's version after the switch
    QTest::addColumn<QString>("sample"); // Top-Down Shooter's
    QTest::addColumn<qint64>("buildId");
    QTest::addRow("newer") << EngineCatalogues::newerVersionsPath() << "1.1.0"
                           << "2.2" << qint64(2);
    QTest::addRow("first") << EngineCatalogues::firstVersionsPath() << "1.0.0"
                           << "2.1" << qint64(1);
}

void tst_EngineCatalogues::versionSwitchOverHttp()
{
    QFETCH(QString, path);
    QFETCH(QString, pack);
    QFETCH(QString, sample);
    QFETCH(qint64, buildId);
    // Start from the other generation, so that the switch shows.
    QString error;
    // For the "newer" row buildId is 2, so generation 1 is published here and the POST has to move
    // the hub to 2. The "first" row goes the other way, from 2 back to 1.
    QVERIFY2(m_hub->publishDemoGeneration(buildId == 2 ? 1 : 2, &error), qPrintable(error));
    // Without this call the switch paths answer 404, as noSwitchUnlessOffered() shows.
    m_hub->offerVersionSwitch();
    const QString manifest = ManifestRoutes::pathFor(ManifestRoutes::Pack, QStringLiteral("9201"))
        + QStringLiteral("?platform=windows&arch=x64");
    // Kept as the baseline: the manifest fetched after the switch only has to differ from this
    // body.
    const Answer manifestBefore = send("GET", manifest);
    QCOMPARE(manifestBefore.status, 200);

    const Answer switched = send("POST", path);
    QCOMPARE(switched.status, 200);
    // The answer to the switch maps display names to version labels, in one object for packs and
    // one for samples.
    const QJsonObject published = QJsonDocument::fromJson(switched.body).object();
    QCOMPARE(published.value(QLatin1String("packs"))
                 .toObject()
                 .value(QLatin1String("Forest Kit"))
                 .toString(),
             pack);
    QCOMPARE(published.value(QLatin1String("samples"))
                 .toObject()
                 .value(QLatin1String("Top-Down Shooter"))
                 .toString(),
             sample);

    const Answer packs = send("GET", EngineCatalogues::packsPath());
    QCOMPARE(packs.status, 200);
    // The catalogue itself is read back too, since the answer to the POST only reports what was
    // published. Both the label and the build number must have moved, for example to "1.1.0" and
    // 2.
    const auto packVersions = versionsOf(packs.body);
    QCOMPARE(packVersions.size(), 3);
    QCOMPARE(packVersions.value(9201), qMakePair(pack, buildId));
    const Answer samples = send("GET", EngineCatalogues::samplesPath());
    const auto sampleVersions = versionsOf(samples.body);
    QCOMPARE(sampleVersions.size(), 2);
    QCOMPARE(sampleVersions.value(9101), qMakePair(sample, buildId));
    // The manifest endpoint serves the switched build too.
    const Answer manifestAfter = send("GET", manifest);
    QCOMPARE(manifestAfter.status, 200);
    QVERIFY(manifestAfter.body != manifestBefore.body);
}

void tst_EngineCatalogues::noSwitchUnlessOffered()
{
    QVERIFY(m_hub->publishDemoGeneration(1));
    QCOMPARE(send("POST", EngineCatalogues::newerVersionsPath()).status, 404);
    // The refused request must also leave the catalogue alone: the pack is still at build 1.
    QCOMPARE(versionsOf(send("GET", EngineCatalogues::packsPath()).body).value(9201).second, 1);
}

// Sockets and signals need an event loop but no GUI, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_EngineCatalogues)
#include "tst_enginecatalogues.moc"
