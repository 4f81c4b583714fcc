#pragma once

#include "devservice/httpserver.h"
#include "devservice/signingkey.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

namespace ql::dev {

class ContentMirror;
class ManifestRoutes;

// One build of a sample or an asset pack as the service offers it: its catalogue fields and the
// files of the build.
struct HubItemBuild
{
    qint64 appId = 0;
    qint64 buildId = 1;
    QJsonObject catalogue; // "title", "summary", "version", "category", ... (appId, buildId and
                           // totalSize are filled in)
    QMap<QString, QByteArray> files; // manifest path to content
    QString launchExe; // a sample's project file, the manifest's launch entry; may be empty
};

// The samples and asset packs of the engine hub on the local service: the catalogues
// "/v1/engine/samples" and "/v1/engine/packs" (any query) and, for every item, a real build made
// by the content builder, its chunks on the mirror and its signed manifest on the manifest
// routes. Publishing an item again replaces its catalogue entry and build (a new version).
class EngineCatalogues : public QObject
{
    Q_OBJECT

public:
    EngineCatalogues(HttpServer *server, ManifestRoutes *manifests, ContentMirror *mirror,
                     const SigningKey &key, const QString &keyId = QStringLiteral("ql1"),
                     QObject *parent = nullptr);
    ~EngineCatalogues() override;

    static QString samplesPath() { return QStringLiteral("/v1/engine/samples"); }
    static QString packsPath() { return QStringLiteral("/v1/engine/packs"); }
    // The local service's own requests that switch the demo's items to their first or their
    // newer versions (POST, no body); see offerVersionSwitch.
    static QString firstVersionsPath() { return QStringLiteral("/dev/hub/first"); }
    static QString newerVersionsPath() { return QStringLiteral("/dev/hub/newer"); }

    // Builds and serves the item; fails when the build fails. The catalogue keeps the order in
    // which items were first published.
    bool publishSample(const HubItemBuild &build, QString *error = nullptr);
    bool publishPack(const HubItemBuild &build, QString *error = nullptr);
    // Adds a raw catalogue entry without a build (entries the client must skip or survive).
    void addRawSampleEntry(const QJsonValue &entry) { m_rawSamples.append(entry); }
    void addRawPackEntry(const QJsonValue &entry) { m_rawPacks.append(entry); }
    // A scripted answer instead of the catalogue (a status, a body that is no array, a hold);
    // an empty optional goes back to the catalogue.
    void setSamplesReply(const std::optional<HttpReply> &reply) { m_samplesReply = reply; }
    void setPacksReply(const std::optional<HttpReply> &reply) { m_packsReply = reply; }

    QJsonArray samplesCatalogue() const;
    QJsonArray packsCatalogue() const;
    int samplesRequests() const;
    int packsRequests() const;

    // "pack.json" of a pack.
    static QByteArray packManifest(const QString &id, const QString &title, const QString &version,
                                   const QString &minEngineVersion = {},
                                   const QStringList &depends = {});
    // The demo's items: two samples (a project file with paths in the sample's own relative
    // form, scenes, a binary image, notes, an autosave folder that new projects leave out) and
    // three packs (one depending on another), each item in two versions: generation 1 (the
    // first, build 1) or 2 (a newer version with changed files, build 2).
    static QList<HubItemBuild> demoSamples(int generation = 1);
    static QList<HubItemBuild> demoPacks(int generation = 2);
    // Publishes every demo item: the first versions of the samples and the newer ones of the
    // packs.
    bool publishDemo(QString *error = nullptr);
    // Publishes every demo item of one generation (1 or 2), replacing what was published.
    bool publishDemoGeneration(int generation, QString *error = nullptr);
    // Answers POST firstVersionsPath() and newerVersionsPath() by publishing that generation,
    // so that a user can walk the update of a downloaded sample or pack by hand: 200 with the
    // published items' versions as JSON, 500 with the reason when a build fails.
    void offerVersionSwitch();

private:
    bool publish(int family, const HubItemBuild &build, QList<QJsonObject> &entries,
                 QString *error);
    static QJsonArray catalogueOf(const QList<QJsonObject> &entries, const QJsonArray &raw);

    QPointer<HttpServer> m_server;
    QPointer<ManifestRoutes> m_manifests;
    QPointer<ContentMirror> m_mirror;
    SigningKey m_key;
    QString m_keyId;
    QList<QJsonObject> m_samples;
    QList<QJsonObject> m_packs;
    QJsonArray m_rawSamples;
    QJsonArray m_rawPacks;
    std::optional<HttpReply> m_samplesReply;
    std::optional<HttpReply> m_packsReply;
    bool m_offersVersionSwitch = false;
};

} // namespace ql::dev
