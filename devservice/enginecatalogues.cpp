/*
 * Turns in-memory descriptions of samples and asset packs into signed, chunked builds and lists
 * them in two JSON catalogues served over HTTP. An item starts as a HubItemBuild, usually from
 * sample() or pack(), and publish() sends its chunks to the mirror, its signed manifest to the
 * manifest routes and its catalogue fields to m_samples or m_packs. The GET handlers render those
 * lists anew for each request, so a later publish shows up without touching the routes. The
 * handlers hold a pointer to this object, so the destructor has to take the routes away again.
 */
#include "devservice/enginecatalogues.h"

#include "devservice/contentbuilder.h"
#include "devservice/manifestroutes.h"
#include "devservice/mirror.h"

#include <QJsonDocument>

namespace ql::dev {

namespace {

const QString ImageBase = QStringLiteral("https://media.quorware.com/engine/");

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// Bytes that look like an image: a PNG signature, zero bytes and no valid UTF-8 text.
QByteArray imageBytes(int size, char seed)
{
    // The first byte, 0x89, cannot start a UTF-8 sequence, so the result fails as text from its
    // first byte. A size below 8 still returns the whole signature.
    QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
    // Because 31 is odd, the low byte runs through all 256 values before it repeats, so 256 bytes
    // of filler are sure to include a zero. The mask makes the signedness of char irrelevant: app
    // 9101 gives the seed 141, and the filler starts 141, 172, 203.
    for (int i = 0; bytes.size() < size; ++i)
        bytes.append(char((i * 31 + seed) & 0xff));
    return bytes;
}

// Makes a small project whose files refer to each other. `base` serves as the folder name inside
// the contents, the name of the project file and the name of the header image, so it must be fit
// for a path.
HubItemBuild sample(qint64 appId, qint64 buildId, const QString &base, const QString &title,
                    const QString &summary, const QString &minEngine, const QString &version)
{
    HubItemBuild build;
    build.appId = appId;
    build.buildId = buildId;
    // The app id, build id and total size are left out here because publish() adds them, the size
    // being known only after the build.
    build.catalogue = {
        { QStringLiteral("title"), title },
        { QStringLiteral("summary"), summary },
        { QStringLiteral("description"),
          QStringLiteral("%1 A complete project to learn from and build on.").arg(summary) },
        { QStringLiteral("minEngineVersion"), minEngine },
        { QStringLiteral("headerImageUrl"), ImageBase + base + QStringLiteral(".jpg") },
        { QStringLiteral("version"), version },
    };
    // File contents name paths with this prefix while the keys of build.files go without it: the
    // scene refers to "projects/Platformer/Art/hero.png", but the file is stored as
    // "Art/hero.png".
    const QString own = QStringLiteral("projects/%1/").arg(base);
    build.launchExe = base + QStringLiteral(".quorproj");
    // minEngine has two parts here and the project file gets three, so "1.3" becomes "1.3.0".
    // Passing a three-part version would give four parts.
    build.files.insert(
        build.launchExe,
        json({ { QStringLiteral("name"), title },
               { QStringLiteral("engineVersion"), minEngine + QStringLiteral(".0") },
               { QStringLiteral("startScene"), own + QStringLiteral("Scenes/Main.scene") },
               { QStringLiteral("recentScenes"),
                 QJsonArray { own + QStringLiteral("Scenes/Main.scene") } } }));
    build.files.insert(
        QStringLiteral("Scenes/Main.scene"),
        json(
            { { QStringLiteral("nodes"),
                QJsonArray { QJsonObject {
                    { QStringLiteral("sprite"), own + QStringLiteral("Art/hero.png") },
                    { QStringLiteral("script"), own + QStringLiteral("Scripts/hero.py") } } } } }));
    build.files.insert(QStringLiteral("Scripts/hero.py"),
                       "# The hero's movement; paths in scripts stay as written: " + own.toUtf8()
                           + "\nspeed = 4.0\n");
    // The seed depends on the app id alone, so this image is byte for byte the same in both
    // versions of a sample, while the readme changes.
    build.files.insert(QStringLiteral("Art/hero.png"), imageBytes(3000, char(appId)));
    QByteArray readme = "# " + title.toUtf8() + "\n\nOpen Scenes/Main.scene and press Play.\n";
    build.files.insert(QStringLiteral("Saved/Autosave/Main.scene"), "{}");
    if (buildId >= 2) {
        // The newer version brings a scene of its own.
        readme += "\nNew in " + version.toUtf8() + ": Scenes/Bonus.scene.\n";
        build.files.insert(
            QStringLiteral("Scenes/Bonus.scene"),
            json({ { QStringLiteral("nodes"),
                     QJsonArray { QJsonObject { { QStringLiteral("sprite"),
                                                  own + QStringLiteral("Art/hero.png") } } } } }));
    }
    // Inserted last because the newer version appends to the text above; the map holds its own
    // copy, so later changes to `readme` would not reach the build.
    build.files.insert(QStringLiteral("README.md"), readme);
    return build;
}

// Makes an asset pack with the same split between stored keys and "packs/<id>/" paths in the
// contents as sample() has. launchExe stays empty, so publish() adds no launch entry to the
// manifest.
HubItemBuild pack(qint64 appId, qint64 buildId, const QString &id, const QString &title,
                  const QString &category, const QString &license, const QString &version,
                  const QString &minEngine, const QStringList &depends)
{
    HubItemBuild build;
    build.appId = appId;
    build.buildId = buildId;
    QJsonArray screenshots { ImageBase + id + QStringLiteral("-1.jpg"),
                             ImageBase + id + QStringLiteral("-2.jpg") };
    build.catalogue = {
        { QStringLiteral("title"), title },
        { QStringLiteral("summary"), QStringLiteral("%1 for QuorEngine projects.").arg(title) },
        { QStringLiteral("description"),
          QStringLiteral("Drop %1 into a project and use it from the Packs folder.").arg(title) },
        { QStringLiteral("category"), category },
        { QStringLiteral("license"), license },
        { QStringLiteral("developer"), QStringLiteral("Quorware") },
        { QStringLiteral("version"), version },
        { QStringLiteral("minEngineVersion"), minEngine },
        { QStringLiteral("headerImageUrl"), ImageBase + id + QStringLiteral(".jpg") },
        { QStringLiteral("screenshotUrls"), screenshots },
    };
    const QString own = QStringLiteral("packs/%1/").arg(id);
    // The manifest file carries the complete dependency list, whereas the prefab below refers only
    // to the first dependency.
    build.files.insert(QStringLiteral("pack.json"),
                       EngineCatalogues::packManifest(id, title, version, minEngine, depends));
    // Including the version makes this file differ between two versions of a pack even though its
    // paths stay the same.
    QJsonObject prefab { { QStringLiteral("mesh"), own + QStringLiteral("Meshes/main.mesh") },
                         { QStringLiteral("texture"), own + QStringLiteral("Textures/main.png") },
                         { QStringLiteral("version"), version } };
    // The check also guards first(), which must not be called on an empty list. For
    // ForestCreatures the reference becomes "packs/ForestKit/Prefabs/Main.prefab".
    if (!depends.isEmpty())
        prefab.insert(QStringLiteral("uses"),
                      QStringLiteral("packs/%1/Prefabs/Main.prefab").arg(depends.first()));
    build.files.insert(QStringLiteral("Prefabs/Main.prefab"), json(prefab));
    // Both size and seed follow the build id, so an update really changes this file: build 1 has
    // 2100 bytes, build 2 has 2200, and every byte after the signature differs. The texture below
    // uses only the app id and stays identical.
    build.files.insert(QStringLiteral("Meshes/main.mesh"),
                       imageBytes(int(2000 + buildId * 100), char(appId + buildId)));
    build.files.insert(QStringLiteral("Textures/main.png"), imageBytes(4000, char(appId)));
    build.files.insert(QStringLiteral("LICENSE.txt"), license.toUtf8() + "\n");
    return build;
}

} // namespace

// The server must exist at this point, as the routes are registered at once. The mirror and the
// manifest routes are first used in publish() and must still be alive then.
EngineCatalogues::EngineCatalogues(HttpServer *server, ManifestRoutes *manifests,
                                   ContentMirror *mirror, const SigningKey &key,
                                   const QString &keyId, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_manifests(manifests)
    , m_mirror(mirror)
    , m_key(key)
    , m_keyId(keyId)
{
    // A scripted reply takes precedence over the catalogue. The choice is made inside the handler,
    // so setting or clearing the reply takes effect with the next request.
    server->routeFunction("GET", samplesPath(), [this](const HttpRequest &) {
        return m_samplesReply ? *m_samplesReply
                              : HttpReply::json(QJsonDocument(samplesCatalogue()).toJson());
    });
    server->routeFunction("GET", packsPath(), [this](const HttpRequest &) {
        return m_packsReply ? *m_packsReply
                            : HttpReply::json(QJsonDocument(packsCatalogue()).toJson());
    });
}

EngineCatalogues::~EngineCatalogues()
{
    // The QPointer is null if the server was destroyed first, and then there are no routes left to
    // remove. Otherwise a route left behind would call into a destroyed object.
    if (m_server) {
        m_server->removeRoute("GET", samplesPath());
        m_server->removeRoute("GET", packsPath());
        // These two routes exist only after offerVersionSwitch() has registered them.
        if (m_offersVersionSwitch) {
            m_server->removeRoute("POST", firstVersionsPath());
            m_server->removeRoute("POST", newerVersionsPath());
        }
    }
}

bool EngineCatalogues::publishSample(const HubItemBuild &build, QString *error)
{
    return publish(ManifestRoutes::Sample, build, m_samples, error);
}

bool EngineCatalogues::publishPack(const HubItemBuild &build, QString *error)
{
    return publish(ManifestRoutes::Pack, build, m_packs, error);
}

// Shared by samples and packs; `entries` is the list that belongs to `family`. The family travels
// as an int because the header only forward-declares ManifestRoutes and so cannot name its nested
// enum.
bool EngineCatalogues::publish(int family, const HubItemBuild &build, QList<QJsonObject> &entries,
                               QString *error)
{
    ContentBuilder builder(build.appId, build.buildId);
    builder.setChunkSize(65536);
    for (auto it = build.files.cbegin(); it != build.files.cend(); ++it)
        builder.addFile(it.key(), it.value());
    if (!build.launchExe.isEmpty())
        builder.addLaunch(QStringLiteral("Open"), build.launchExe);
    // The build comes before any change to the mirror, the manifests or the entries, so a failed
    // build leaves what was published earlier as it was.
    if (!builder.build(error))
        return false;
    // Chunks go to the mirror before the manifest and the catalogue entry that lead clients to
    // them. Nothing here removes the chunks of an earlier build.
    for (auto it = builder.chunks().cbegin(); it != builder.chunks().cend(); ++it)
        m_mirror->addChunk(it.key(), it.value());
    const QString version = build.catalogue.value(QStringLiteral("version")).toString();
    // The response is filed under the app id without the build id, so a newer build of an item
    // uses the same key as the older one.
    m_manifests->setResponse(
        ManifestRoutes::Family(family), QString::number(build.appId),
        builder.signedResponse(m_key, m_keyId, version, { m_mirror->baseUrl() }));

    // Work on a copy of the caller's fields. insert() overwrites, so ids or a size already present
    // in the catalogue fields lose to the real values.
    QJsonObject entry = build.catalogue;
    entry.insert(QStringLiteral("appId"), QJsonValue(build.appId));
    entry.insert(QStringLiteral("buildId"), QJsonValue(build.buildId));
    entry.insert(QStringLiteral("totalSize"), QJsonValue(builder.totalSize()));
    // A known app id is replaced in place to keep its position: publishing build 2 of app 9101
    // leaves it ahead of 9102. The reference must be non-const for the assignment to reach the
    // list.
    for (QJsonObject &existing : entries) {
        if (existing.value(QStringLiteral("appId")).toInteger() == build.appId) {
            existing = entry;
            return true;
        }
    }
    entries.append(entry);
    return true;
}

// Raw entries follow the published ones unchanged and need not be objects, so a raw entry never
// replaces a published item, even with the same app id.
QJsonArray EngineCatalogues::catalogueOf(const QList<QJsonObject> &entries, const QJsonArray &raw)
{
    QJsonArray array;
    for (const QJsonObject &entry : entries)
        array.append(entry);
    for (const QJsonValue &value : raw)
        array.append(value);
    return array;
}

QJsonArray EngineCatalogues::samplesCatalogue() const
{
    return catalogueOf(m_samples, m_rawSamples);
}

QJsonArray EngineCatalogues::packsCatalogue() const
{
    return catalogueOf(m_packs, m_rawPacks);
}

// Counts come from the server, so the result falls back to 0 once the server is gone.
int EngineCatalogues::samplesRequests() const
{
    return m_server ? m_server->requestCount(samplesPath()) : 0;
}

int EngineCatalogues::packsRequests() const
{
    return m_server ? m_server->requestCount(packsPath()) : 0;
}

// Optional fields are left out when empty instead of being written as empty values. The
// AmbientSounds demo pack, for example, gets only an id, a title and a version.
QByteArray EngineCatalogues::packManifest(const QString &id, const QString &title,
                                          const QString &version, const QString &minEngineVersion,
                                          const QStringList &depends)
{
    QJsonObject object { { QStringLiteral("id"), id },
                         { QStringLiteral("title"), title },
                         { QStringLiteral("version"), version } };
    if (!minEngineVersion.isEmpty())
        object.insert(QStringLiteral("minEngineVersion"), minEngineVersion);
    if (!depends.isEmpty())
        object.insert(QStringLiteral("depends"), QJsonArray::fromStringList(depends));
    return json(object);
}

// Any generation of 2 or more selects the newer version and anything below selects the first. App
// ids stay the same across generations, which is what lets publish() treat the second as an
// update: 9101 goes from build 1, "2.1", to build 2, "2.2".
QList<HubItemBuild> EngineCatalogues::demoSamples(int generation)
{
    const bool second = generation >= 2;
    return {
        sample(9101, second ? 2 : 1, QStringLiteral("TopDownShooter"),
               QStringLiteral("Top-Down Shooter"),
               QStringLiteral("Twin-stick shooting, waves of enemies and a score board."),
               QStringLiteral("1.3"), second ? QStringLiteral("2.2") : QStringLiteral("2.1")),
        sample(9102, second ? 2 : 1, QStringLiteral("Platformer"), QStringLiteral("3D Platformer"),
               QStringLiteral("A character that runs, jumps and climbs through three levels."),
               QStringLiteral("1.4"), second ? QStringLiteral("1.1") : QStringLiteral("1.0")),
    };
}

// Follows the same generation rule as demoSamples(). ForestKit comes before ForestCreatures, which
// depends on it, and the catalogue keeps that order on first publication.
QList<HubItemBuild> EngineCatalogues::demoPacks(int generation)
{
    const bool second = generation >= 2;
    return {
        pack(9201, second ? 2 : 1, QStringLiteral("ForestKit"), QStringLiteral("Forest Kit"),
             QStringLiteral("Environments"), QStringLiteral("quorengine-content-1.0"),
             second ? QStringLiteral("1.1.0") : QStringLiteral("1.0.0"), QStringLiteral("1.3.0"),
             {}),
        pack(9202, second ? 2 : 1, QStringLiteral("ForestCreatures"),
             QStringLiteral("Forest Creatures"), QStringLiteral("Characters"),
             QStringLiteral("cc-by-4.0"),
             second ? QStringLiteral("2.0.1") : QStringLiteral("2.0.0"), QStringLiteral("1.4.0"),
             { QStringLiteral("ForestKit") }),
        pack(9203, second ? 2 : 1, QStringLiteral("AmbientSounds"),
             QStringLiteral("Ambient Sounds"), QStringLiteral("Audio"), QStringLiteral("cc0-1.0"),
             second ? QStringLiteral("1.0.1") : QStringLiteral("1.0.0"), {}, {}),
    };
}

// Relies on the default arguments of the two demo functions, which differ: samples come in
// generation 1 and packs in generation 2. The first failure stops the run, and items published
// before it stay published.
bool EngineCatalogues::publishDemo(QString *error)
{
    for (const HubItemBuild &build : demoSamples()) {
        if (!publishSample(build, error))
            return false;
    }
    for (const HubItemBuild &build : demoPacks()) {
        if (!publishPack(build, error))
            return false;
    }
    return true;
}

// Unlike publishDemo(), this passes one generation to both families. It can also go back,
// replacing build 2 with build 1. A failure midway leaves the earlier items switched and the rest
// as they were.
bool EngineCatalogues::publishDemoGeneration(int generation, QString *error)
{
    for (const HubItemBuild &build : demoSamples(generation)) {
        if (!publishSample(build, error))
            return false;
    }
    for (const HubItemBuild &build : demoPacks(generation)) {
        if (!publishPack(build, error))
            return false;
    }
    return true;
}

void EngineCatalogues::offerVersionSwitch()
{
    // A repeated call does nothing, so the routes are registered once. The flag also tells the
    // destructor to remove them.
    if (!m_server || m_offersVersionSwitch)
        return;
    m_offersVersionSwitch = true;
    // Maps title to version, so two entries with the same title would collapse into one, the later
    // winning. The handlers copy this lambda because they outlive the function.
    const auto versions = [](const QList<QJsonObject> &entries) {
        QJsonObject object;
        for (const QJsonObject &entry : entries)
            object.insert(entry.value(QStringLiteral("title")).toString(),
                          entry.value(QStringLiteral("version")));
        return object;
    };
    // Each pass registers one route whose handler keeps its own copy of `generation`.
    for (const int generation : { 1, 2 }) {
        m_server->routeFunction(
            "POST", generation == 1 ? firstVersionsPath() : newerVersionsPath(),
            [this, generation, versions](const HttpRequest &) {
                QString error;
                if (!publishDemoGeneration(generation, &error))
                    return HttpReply::json(json({ { QStringLiteral("error"), error } }), 500);
                // The answer is read from the live lists after publishing, so it covers every
                // published item, including those outside the demo. For the newer generation
                // "Top-Down Shooter" maps to "2.2".
                return HttpReply::json(json({ { QStringLiteral("samples"), versions(m_samples) },
                                              { QStringLiteral("packs"), versions(m_packs) } }));
            });
    }
}

} // namespace ql::dev
