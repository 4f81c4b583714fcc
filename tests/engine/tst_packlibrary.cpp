/*
 * Drives PackLibrary with a test hub that supplies a local service, a download manager and a
 * folder of projects, and checks the rows, notices and files on disk that result. Catalogue rows
 * arrive through refresh(). An add or update becomes a job that waits for its download, stands
 * ready behind a running job, or runs on the thread pool. makeLibrary() connects the download
 * manager's signals to the library, and without them a waiting job would not move on. A scan of
 * the projects' folders then updates each row's project entries, so tests wait for it before
 * relying on what a row says.
 */
#include "engine/blockedslots.h"
#include "engine/packlibrary.h"
#include "tests/support/files.h"
#include "tests/support/hubrig.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

using ql::dev::EngineCatalogues;
using ql::dev::HttpReply;

namespace {

// Most tests use projects of version 1.4.0, which meets each of these minimums, so an add there is
// not refused for the engine's age.
constexpr qint64 Kit = 9201; // ForestKit, minimum 1.3.0
constexpr qint64 Creatures = 9202; // ForestCreatures, needs ForestKit, minimum 1.4.0
constexpr qint64 Sounds = 9203; // AmbientSounds, no minimum

// A catalogue entry that need not have a pack behind it. `more` is inserted last and can replace
// the defaults.
QJsonObject rawPack(qint64 appId, const QString &title, const QJsonObject &more = {})
{
    QJsonObject entry {
        { "appId", appId }, { "title", title }, { "buildId", 1 }, { "version", "1.0.0" }
    };
    for (auto it = more.begin(); it != more.end(); ++it)
        entry.insert(it.key(), it.value());
    return entry;
}

// QVERIFY2 returns from this helper alone: the test is marked as failed but its next lines still
// run.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY2(ql::test::writeFile(path, bytes), qPrintable(path));
}

} // namespace

class TestPackLibrary : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void catalogueRows();
    void categories();
    void failedCatalogue_data();
    void failedCatalogue();
    void latestCatalogueWins();
    void projectEntries_data();
    void projectEntries();
    void addRefusals();
    void addWaitsForDownload();
    void jobsRunOneAtATime();
    void sameAddTwice();
    void updateInPlace();
    void updateRefusesEditedFiles();
    void updateWithoutRecycleBin();
    void updateOfRemovedCopyDoesNotAddItBack();
    void copyNotAddedByLauncher();
    void noJobWhileQueueHoldsPack();
    void removeFromProjectDuringJob();
    void removeFromProject();
    void removeDownloadDropsWaitingJobs();
    void removeDownloadDuringCommit();
    void refusedRemoveDownloadKeepsWaitingRequests();
    void failedQueueEntryReleasesWaitingJobs();
    void readyJobOfRemovedDownload();
    void destroyedWhileJobRuns();

private:
    // The returned pointer is a convenience; m_packs owns the library and a second call replaces
    // it.
    PackLibrary *makeLibrary(bool allowHttp = true);
    bool refreshCatalogue();
    bool downloadNow(qint64 appId);
    QString makeProject(const QString &name, const QString &engineVersion);
    QVariantMap entry(qint64 appId, const QString &project);
    bool waitScanned(qint64 appId, const QString &project, bool has);
    // The projects scan runs on the pool: a pack action on a project needs its row first.
    void waitProjectsScanned()
    {
        QVERIFY(QTest::qWaitFor([this] { return !m_hub->projects->refreshing(); }, 10000));
    }

    // Must outlive m_packs, which is built with pointers into it. Declaring it first gives that
    // order on destruction, and cleanup() keeps to it as well.
    std::unique_ptr<hubrig::Hub> m_hub;
    std::unique_ptr<PackLibrary> m_packs;
};

// Each test, and each data row, starts with a new signed-in hub and the three demo packs in their
// first build, with no library yet. That lets a test add catalogue entries or projects before it
// calls makeLibrary().
void TestPackLibrary::init()
{
    m_hub = std::make_unique<hubrig::Hub>();
    QVERIFY(m_hub->signInAndStart());
    QString error;
    for (const ql::dev::HubItemBuild &build : EngineCatalogues::demoPacks(1))
        QVERIFY2(m_hub->catalogues->publishPack(build, &error), qPrintable(error));
    m_hub->makeEngine();
}

void TestPackLibrary::cleanup()
{
    // The library goes first, since it holds raw pointers to the hub's api, manager, settings and
    // projects.
    m_packs.reset();
    m_hub.reset();
}

// Needs the hub from init(). It also does the controller's part by wiring the download manager to
// the library. The connections use the library as their context, so they end when it is destroyed.
PackLibrary *TestPackLibrary::makeLibrary(bool allowHttp)
{
    // A copy, so changing allowHttp leaves the hub's own settings as they are.
    ServiceConfig config = m_hub->rig.config;
    config.allowHttp = allowHttp;
    m_packs = std::make_unique<PackLibrary>(config, m_hub->rig.api.get(), m_hub->rig.manager.get(),
                                            &m_hub->rig.settings, m_hub->projects.get(),
                                            m_hub->hooks.notify);
    // The real move to the trash is the default here; a test that wants it to fail sets its own
    // function after this call.
    m_packs->setTrashFunction(moveFolderToTrash);
    // The controller's routing of finished and failed downloads of the slot "pack".
    connect(m_hub->rig.manager.get(), &ql::DownloadManager::installFinished, m_packs.get(),
            [this](qlonglong appId, const QString &slot) {
                // The manager reports downloads of other slots through the same signal, and the
                // app id alone does not tell them apart.
                if (slot == QLatin1String("pack"))
                    m_packs->onDownloaded(appId);
            });
    connect(m_hub->rig.manager.get(), &ql::DownloadManager::installFailed, m_packs.get(),
            [this](qlonglong appId, const QString &slot, const QString &, const QString &reason) {
                if (slot == QLatin1String("pack"))
                    m_packs->onDownloadFailed(appId, reason);
            });
    // Rows carry queue state such as "queued", so they are built again whenever the queue changes.
    connect(m_hub->rig.manager.get(), &ql::DownloadManager::queueChanged, m_packs.get(),
            &PackLibrary::rebuild);
    return m_packs.get();
}

// True means that loading has ended, whatever the answer was; failedCatalogue() relies on that for
// a 503.
bool TestPackLibrary::refreshCatalogue()
{
    m_packs->refresh();
    return QTest::qWaitFor([this] { return !m_packs->loading(); }, 10000);
}

// Downloads a pack without adding it to a project. The count before covers failures as well as
// successes, so it can be called again in one test. The last condition looks at the whole test:
// after one failed download it stays false.
bool TestPackLibrary::downloadNow(qint64 appId)
{
    const int before = int(m_hub->rig.finished->count() + m_hub->rig.failed->count());
    m_packs->download(appId);
    return m_hub->waitInstalls(before + 1) && m_hub->rig.failed->count() == 0;
}

// Writes a project file and waits for the scan to find it. The result has native separators,
// because that is the form the rows use for "path" and entry() compares the text exactly. Tests
// that need the folder turn it back with fromNativeSeparators().
QString TestPackLibrary::makeProject(const QString &name, const QString &engineVersion)
{
    // Both places take the name: "Game" gives MyProjects/Game/Game.quorproj.
    const QString file
        = m_hub->documents + QStringLiteral("/QuorEngine/MyProjects/%1/%1.quorproj").arg(name);
    QJsonObject object { { "name", name } };
    // An empty version leaves the key out, which makes a project without an engine line.
    if (!engineVersion.isEmpty())
        object.insert("engineVersion", engineVersion);
    writeFile(file, QJsonDocument(object).toJson());
    m_hub->projects->refresh();
    waitProjectsScanned();
    return QDir::toNativeSeparators(file);
}

// The row's entry for one project, or an empty map if there is none. Values read from an empty map
// are false or empty, so a missing entry looks like a project without the pack.
QVariantMap TestPackLibrary::entry(qint64 appId, const QString &project)
{
    const QVariantList entries = m_packs->pack(appId).value("projects").toList();
    for (const QVariant &value : entries) {
        if (value.toMap().value("path").toString() == project)
            return value.toMap();
    }
    return {};
}

// Waits for the scan of pack copies. Waiting for false also succeeds when the pack has no entry
// for the project, so it says something only after the entry has been seen.
bool TestPackLibrary::waitScanned(qint64 appId, const QString &project, bool has)
{
    return QTest::qWaitFor([&] { return entry(appId, project).value("has").toBool() == has; },
                           10000);
}

void TestPackLibrary::catalogueRows()
{
    // Entries with an id of zero, a negative id or none get no row. Three demo packs and 9301 make
    // the four rows expected below.
    m_hub->catalogues->addRawPackEntry(rawPack(0, "Zero", { { "category", "Hidden" } }));
    m_hub->catalogues->addRawPackEntry(rawPack(-1, "Negative"));
    m_hub->catalogues->addRawPackEntry(QJsonObject { { "title", "No id" } });
    m_hub->catalogues->addRawPackEntry(
        rawPack(9301, "Shots",
                { { "headerImageUrl", "http://media.example/a.jpg" },
                  { "screenshotUrls",
                    QJsonArray { "https://m.example/1.jpg", "HTTPS://m.example/2.jpg",
                                 "http://m.example/3.jpg", "https://m.example/4.jpg" } } }));
    // Without allowHttp, picture addresses in plain http are dropped, and so is the one with an
    // upper-case scheme. Of the four screenshots the first and the last remain, in their order.
    makeLibrary(false);
    QSignalSpy changed(m_packs.get(), &PackLibrary::packsChanged);
    QVERIFY(refreshCatalogue());
    QCOMPARE(changed.count(), 2);
    QCOMPARE(m_packs->packs().size(), 4);
    const QVariantMap kit = m_packs->pack(Kit);
    // Fixes the number of keys in a row: adding or removing one means changing this number too.
    QCOMPARE(kit.size(), 20);
    QCOMPARE(kit.value("title").toString(), QStringLiteral("Forest Kit"));
    QCOMPARE(kit.value("license").toString(), QStringLiteral("quorengine-content-1.0"));
    QCOMPARE(kit.value("developer").toString(), QStringLiteral("Quorware"));
    QCOMPARE(kit.value("minEngine").toString(), QStringLiteral("1.3.0"));
    QCOMPARE(kit.value("version").toString(), QStringLiteral("1.0.0"));
    QCOMPARE(kit.value("screenshots").toStringList().size(), 2);
    // Empty while there is neither a download nor a copy to read it from; addRefusals() sees it
    // filled from a copy found in a project.
    QCOMPARE(kit.value("packId").toString(), QString());
    QCOMPARE(kit.value("downloaded").toBool(), false);
    const QVariantMap shots = m_packs->pack(9301);
    QCOMPARE(shots.value("cover").toString(), QString());
    QCOMPARE(shots.value("screenshots").toStringList(),
             QStringList({ "https://m.example/1.jpg", "https://m.example/4.jpg" }));
    QCOMPARE(m_packs->pack(4242), QVariantMap());
    // An entry without a row must not leave a category behind that would list nothing.
    QVERIFY(!m_packs->categories().contains(QStringLiteral("Hidden")));
    // Requests for an id that is not in the catalogue are ignored without a notice, and nothing
    // enters the queue.
    m_packs->download(4242);
    m_packs->addToProject(4242, QStringLiteral("/x.quorproj"));
    m_packs->updateInProject(4242, QStringLiteral("/x.quorproj"), false);
    QVERIFY(m_hub->rig.manager->entries().isEmpty());
    QVERIFY(m_hub->notices.isEmpty());
}

// Names that differ in case stay separate categories, but sorting ignores case. An empty category
// adds none, so five remain.
void TestPackLibrary::categories()
{
    m_hub->catalogues->addRawPackEntry(rawPack(9301, "A", { { "category", "audio" } }));
    m_hub->catalogues->addRawPackEntry(rawPack(9302, "B", { { "category", "" } }));
    m_hub->catalogues->addRawPackEntry(rawPack(9303, "C", { { "category", "Audio" } }));
    m_hub->catalogues->addRawPackEntry(rawPack(9304, "D", { { "category", "Vehicles" } }));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QStringList categories = m_packs->categories();
    QCOMPARE(categories.size(), 5);
    QVERIFY(categories.contains(QStringLiteral("audio"))
            && categories.contains(QStringLiteral("Audio")));
    // "audio" and "Audio" are equal to the sort, so either may come first. Sorting by character
    // code would instead put "audio" last, after "Vehicles".
    QCOMPARE(categories.first().toLower(), QStringLiteral("audio"));
    QCOMPARE(categories.at(2), QStringLiteral("Characters"));
    QCOMPARE(categories.at(3), QStringLiteral("Environments"));
    QCOMPARE(categories.last(), QStringLiteral("Vehicles"));
}

// An error status keeps the rows already shown. A successful reply of the wrong shape counts as an
// answer without packs and empties them.
void TestPackLibrary::failedCatalogue_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("rows");
    QTest::addRow("service unavailable") << 503 << QByteArray() << 3;
    QTest::addRow("object instead of array") << 200 << QByteArray("{}") << 0;
}

void TestPackLibrary::failedCatalogue()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, rows);
    makeLibrary();
    QVERIFY(refreshCatalogue());
    m_hub->catalogues->setPacksReply(HttpReply::json(body, status));
    QSignalSpy changed(m_packs.get(), &PackLibrary::packsChanged);
    QVERIFY(refreshCatalogue());
    QCOMPARE(int(m_packs->packs().size()), rows);
    QCOMPARE(m_packs->categories().isEmpty(), rows == 0);
    // Two signals for a refresh, the same number as catalogueRows() sees for a good one.
    QCOMPARE(changed.count(), 2);
}

// Two refreshes overlap and the older reply arrives last: it must not replace the rows of the
// newer one.
void TestPackLibrary::latestCatalogueWins()
{
    makeLibrary();
    QSignalSpy replies(&m_hub->rig.network, &QNetworkAccessManager::finished);
    HttpReply old = HttpReply::json(QJsonDocument(QJsonArray { rawPack(9301, "Old") }).toJson());
    // The tag makes the server keep this reply back until release() is called with it.
    old.holdTag = QStringLiteral("old");
    m_hub->catalogues->setPacksReply(old);
    m_packs->refresh();
    // The first request has to reach the server before the reply is changed below, or it would get
    // the normal catalogue and nothing would be held.
    QTRY_COMPARE(m_hub->rig.server.heldCount(QStringLiteral("old")), 1);
    m_hub->catalogues->setPacksReply(std::nullopt);
    QVERIFY(refreshCatalogue());
    // Taken after the newer reply is in, so that the next one to finish is the old one.
    const int before = int(replies.count());
    QCOMPARE(m_hub->rig.server.release(QStringLiteral("old")), 1);
    // Without this wait the checks below could pass merely because the old reply had not arrived
    // yet.
    QTRY_COMPARE(replies.count(), before + 1);
    QCOMPARE(m_packs->packs().size(), 3);
    QVERIFY(m_packs->pack(9301).isEmpty());
}

// The engine is compared by line, the first two numbers: 1.2.0 meets a minimum of 1.2.9 because
// both are 1.2, while 1.3.0 is a newer line. A project that names no version is not refused,
// whatever the minimum.
void TestPackLibrary::projectEntries_data()
{
    QTest::addColumn<QString>("engineVersion");
    QTest::addColumn<QString>("minimum");
    QTest::addColumn<bool>("canAdd");
    QTest::addRow("line meets a later patch") << "1.2.0"
                                              << "1.2.9" << true;
    QTest::addRow("line too old") << "1.2.0"
                                  << "1.3.0" << false;
    QTest::addRow("project without a line") << ""
                                            << "9.0.0" << true;
    QTest::addRow("pack without minimum") << "0.1.0"
                                          << "" << true;
}

void TestPackLibrary::projectEntries()
{
    QFETCH(QString, engineVersion);
    QFETCH(QString, minimum);
    QFETCH(bool, canAdd);
    m_hub->catalogues->addRawPackEntry(rawPack(9301, "Min", { { "minEngineVersion", minimum } }));
    const QString game = makeProject(QStringLiteral("Game"), engineVersion);
    // An array is valid JSON but not a project file, so this one must not appear among the
    // entries.
    writeFile(m_hub->documents + QStringLiteral("/QuorEngine/MyProjects/Broken/Broken.quorproj"),
              "[]");
    // makeProject() scanned before the broken file was written, so the projects have to be read
    // again.
    m_hub->projects->refresh();
    waitProjectsScanned();
    makeLibrary();
    QVERIFY(refreshCatalogue());
    const QVariantList entries = m_packs->pack(9301).value("projects").toList();
    QCOMPARE(entries.size(), 1); // the invalid project has no entry
    const QVariantMap e = entry(9301, game);
    QCOMPARE(e.value("name").toString(), QStringLiteral("Game"));
    QCOMPARE(e.value("has").toBool(), false);
    QCOMPARE(e.value("canAdd").toBool(), canAdd);
    QCOMPARE(e.value("why").toString(),
             canAdd ? QString() : QStringLiteral("Needs QuorEngine %1 or newer").arg(minimum));
    // The same rule guards the action itself, not just the row. The notice puts the pack's title
    // before the row's reason and ends it with a full stop.
    m_packs->addToProject(9301, game);
    if (!canAdd)
        QCOMPARE(m_hub->lastNotice(),
                 QStringLiteral("Min: Needs QuorEngine %1 or newer.").arg(minimum));
}

// Each refusal comes at once with a notice, and none of them puts a download into the queue.
void TestPackLibrary::addRefusals()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    // No project of this name was ever written, so the list of projects does not know the path.
    m_packs->addToProject(
        Kit,
        QDir::toNativeSeparators(
            m_hub->documents + QStringLiteral("/QuorEngine/MyProjects/Broken/Broken.quorproj")));
    QCOMPARE(m_hub->lastNotice(), QStringLiteral("That project is not on the Projects page."));
    // A copy put there by hand counts once the scan has seen it.
    writeFile(QFileInfo(QDir::fromNativeSeparators(game)).absolutePath()
                  + QStringLiteral("/Packs/ForestKit/.pack-installed.json"),
              R"({"id": "ForestKit", "version": "0.9.0", "files": {}, "quorlaunchAppId": 9201})");
    // The file was written behind the library's back; a refresh also scans the projects' folders
    // again.
    m_packs->refresh();
    QVERIFY(waitScanned(Kit, game, true));
    QCOMPARE(entry(Kit, game).value("version").toString(), QStringLiteral("0.9.0"));
    QCOMPARE(entry(Kit, game).value("update").toBool(), true); // no build id: the versions differ
    QCOMPARE(m_packs->pack(Kit).value("inProjects").toInt(), 1);
    QCOMPARE(m_packs->pack(Kit).value("packId").toString(), QStringLiteral("ForestKit"));
    m_packs->addToProject(Kit, game);
    QCOMPARE(m_hub->lastNotice(), QStringLiteral("Forest Kit is already in Game."));
    QVERIFY(m_hub->rig.manager->entries().isEmpty());
}

// The whole path of an add whose pack is not downloaded yet: the request queues the download, the
// job waits for it and then runs, and the scan finds the copy.
void TestPackLibrary::addWaitsForDownload()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QSignalSpy busy(m_packs.get(), &PackLibrary::busyChanged);
    // The text is read inside the signal, since by the end of the test it is empty again.
    QStringList busyTexts;
    connect(m_packs.get(), &PackLibrary::busyChanged, this,
            [&] { busyTexts.append(m_packs->busyText()); });
    // One call does two things: it puts the download into the queue and records the job that waits
    // for it. Both show in the row, as "queued" and "working".
    m_packs->addToProject(Kit, game);
    QCOMPARE(m_packs->waitingJobs().size(), 1);
    QVERIFY(m_packs->pack(Kit).value("working").toBool());
    QVERIFY(m_packs->pack(Kit).value("queued").toBool());
    QCOMPARE(m_hub->rig.manager->entries().first().title, QStringLiteral("Forest Kit asset pack"));
    QVERIFY(m_hub->waitInstalls(1));
    // Busy changes twice, on as the copying starts and off as it ends. The download itself does
    // not count as busy.
    QTRY_COMPARE(busy.count(), 2);
    QCOMPARE(busyTexts, QStringList({ "Adding Forest Kit to Game", "" }));
    const QString folder = QFileInfo(QDir::fromNativeSeparators(game)).absolutePath()
        + QStringLiteral("/Packs/ForestKit");
    QCOMPARE(m_hub->lastNotice(),
             QStringLiteral("Added Forest Kit to Game: its files are in %1.")
                 .arg(QDir::toNativeSeparators(folder)));
    QVERIFY(waitScanned(Kit, game, true));
    const QVariantMap e = entry(Kit, game);
    QCOMPARE(e.value("version").toString(), QStringLiteral("1.0.0"));
    QCOMPARE(e.value("update").toBool(), false);
    // A project that has the pack cannot have it added again, though its engine is new enough.
    QCOMPARE(e.value("canAdd").toBool(), false);
    QCOMPARE(m_packs->pack(Kit).value("working").toBool(), false);
    QCOMPARE(m_packs->pack(Kit).value("downloaded").toBool(), true);
    const QJsonObject prefab
        = QJsonDocument::fromJson(
              ql::test::readFile(folder + QStringLiteral("/Prefabs/Main.prefab")))
              .object();
    // The copy's prefab names its mesh by the full path inside this project, so the file depends
    // on where the copy lies.
    QCOMPARE(prefab.value("mesh").toString(), folder + QStringLiteral("/Meshes/main.mesh"));
    const QJsonObject record
        = QJsonDocument::fromJson(
              ql::test::readFile(folder + QStringLiteral("/.pack-installed.json")))
              .object();
    // The record in the copy names the catalogue id and build it came from. The hand-written
    // record in addRefusals() has no build, and there the version texts are compared instead.
    QCOMPARE(record.value("quorlaunchAppId").toInteger(), Kit);
    QCOMPARE(record.value("quorlaunchBuildId").toInteger(), 1);
}

void TestPackLibrary::jobsRunOneAtATime()
{
    const QString first = makeProject(QStringLiteral("First"), QStringLiteral("1.4.0"));
    const QString second = makeProject(QStringLiteral("Second"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    // Downloaded beforehand, so neither add has to wait and they compete for the single running
    // job.
    QVERIFY(downloadNow(Sounds));
    int running = 0;
    int most = 0;
    // Counts up when busy begins and down when it ends. A second job that started before the first
    // had ended would take the count to 2.
    connect(m_packs.get(), &PackLibrary::busyChanged, this, [&] {
        running += m_packs->busy() ? 1 : -1;
        most = std::max(most, running);
    });
    m_packs->addToProject(Sounds, first);
    m_packs->addToProject(Sounds, second);
    QVERIFY(m_packs->busy());
    // The first add started at once and has left the list; the second stands ready behind it.
    QCOMPARE(m_packs->readyJobs().size(), 1);
    // While jobs read the downloaded files, the manager may not work on that pack. The key is the
    // app id and the slot joined by "@".
    QVERIFY(ql::BlockedSlots::of(m_hub->rig.manager.get())
                ->all()
                .contains(QStringLiteral("9203@pack")));
    QVERIFY(waitScanned(Sounds, first, true));
    QVERIFY(waitScanned(Sounds, second, true));
    // The scan can see the second copy before its job has reported its end, so busy is waited for
    // separately.
    QTRY_VERIFY(!m_packs->busy());
    QCOMPARE(most, 1);
    QCOMPARE(m_packs->pack(Sounds).value("inProjects").toInt(), 2);
    // The block has to go with the last job, or later downloads of packs would stay in the queue.
    QVERIFY(ql::BlockedSlots::of(m_hub->rig.manager.get())->part(QStringLiteral("pack")).isEmpty());
}

// The second add passes the check at the call, because the rows still show no copy. Its job checks
// the folder again when it runs and ends with a notice of its own.
void TestPackLibrary::sameAddTwice()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Sounds));
    m_packs->addToProject(Sounds, game);
    m_packs->addToProject(Sounds, game); // the scan has not seen the first copy yet
    QTRY_COMPARE(m_hub->notices.size(), 2);
    QCOMPARE(
        m_hub->notices.last(),
        QStringLiteral("Ambient Sounds was not added to Game: Ambient Sounds is already in Game."));
}

void TestPackLibrary::updateInPlace()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Kit));
    m_packs->addToProject(Kit, game);
    QVERIFY(waitScanned(Kit, game, true));
    // Publishes the packs' next builds. The library learns of them with the refresh below, not
    // before.
    for (const ql::dev::HubItemBuild &build : EngineCatalogues::demoPacks(2))
        QVERIFY(m_hub->catalogues->publishPack(build));
    QVERIFY(refreshCatalogue());
    QVERIFY(m_packs->pack(Kit).value("updateAvailable").toBool());
    QVERIFY(entry(Kit, game).value("update").toBool());
    m_packs->updateInProject(Kit, game, false);
    // The downloaded files are still the old build, so the update waits until the queue has
    // fetched the new one.
    QCOMPARE(m_packs->waitingJobs().size(), 1);
    QCOMPARE(m_hub->rig.manager->entries().first().kind, int(ql::DownloadManager::Update));
    QTRY_COMPARE(m_hub->lastNotice(), QStringLiteral("Updated Forest Kit in Game to 1.1.0."));
    QTRY_COMPARE(entry(Kit, game).value("version").toString(), QStringLiteral("1.1.0"));
    QCOMPARE(entry(Kit, game).value("update").toBool(), false);
    const QString packs
        = QFileInfo(QDir::fromNativeSeparators(game)).absolutePath() + QStringLiteral("/Packs");
    // The folder holds the pack and nothing else: neither the old copy nor a working folder is
    // left beside it.
    QCOMPARE(QDir(packs).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList { QStringLiteral("ForestKit") });
}

// With false as its last argument an update gives way to the user's changes: it names the changed
// file and leaves it as it is. No newer build is published here, so the change alone is the
// reason.
void TestPackLibrary::updateRefusesEditedFiles()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Kit));
    m_packs->addToProject(Kit, game);
    QVERIFY(waitScanned(Kit, game, true));
    const QString folder = QFileInfo(QDir::fromNativeSeparators(game)).absolutePath()
        + QStringLiteral("/Packs/ForestKit");
    writeFile(folder + QStringLiteral("/Prefabs/Main.prefab"), "{\"mine\": true}");
    m_packs->refresh();
    // The scan has to find the change before the row can list it. File names are relative to the
    // pack's folder.
    QTRY_COMPARE(entry(Kit, game).value("edited").toInt(), 1);
    QCOMPARE(entry(Kit, game).value("editedFiles").toStringList(),
             QStringList { QStringLiteral("Prefabs/Main.prefab") });
    m_packs->updateInProject(Kit, game, false);
    QTRY_COMPARE(m_hub->lastNotice(),
                 QStringLiteral("Forest Kit was not updated in Game: You changed a file of Forest "
                                "Kit: Prefabs/Main.prefab"));
    QCOMPARE(ql::test::readFile(folder + QStringLiteral("/Prefabs/Main.prefab")),
             QByteArray("{\"mine\": true}"));
}

void TestPackLibrary::updateWithoutRecycleBin()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    // Set after makeLibrary(), which would otherwise put the real function back.
    m_packs->setTrashFunction([](const QString &) { return false; });
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Kit));
    m_packs->addToProject(Kit, game);
    QVERIFY(waitScanned(Kit, game, true));
    const QString folder = QFileInfo(QDir::fromNativeSeparators(game)).absolutePath()
        + QStringLiteral("/Packs/ForestKit");
    writeFile(folder + QStringLiteral("/Prefabs/Main.prefab"), "{\"mine\": true}");
    for (const ql::dev::HubItemBuild &build : EngineCatalogues::demoPacks(2))
        QVERIFY(m_hub->catalogues->publishPack(build));
    QVERIFY(refreshCatalogue());
    // True allows an update over changed files. The old copy is then meant for the trash, and as
    // that fails here it stays beside the new one under the name ForestKit.old.
    m_packs->updateInProject(Kit, game, true);
    QTRY_VERIFY(
        m_hub->lastNotice().startsWith(QStringLiteral("Updated Forest Kit in Game to 1.1.0.")));
    QCOMPARE(m_hub->lastNotice(),
             QStringLiteral(
                 "Updated Forest Kit in Game to 1.1.0. The old copy with your changes could not go "
                 "to the Recycle Bin; it is kept in %1.")
                 .arg(QDir::toNativeSeparators(folder + QStringLiteral(".old"))));
    QCOMPARE(ql::test::readFile(folder + QStringLiteral(".old/Prefabs/Main.prefab")),
             QByteArray("{\"mine\": true}"));
    // The kept copy is not taken for the pack's copy.
    QTRY_COMPARE(entry(Kit, game).value("version").toString(), QStringLiteral("1.1.0"));
    QCOMPARE(m_packs->pack(Kit).value("inProjects").toInt(), 1);
}

// The row still says that the project has the pack when the update is asked for, so the job has to
// look at the folder again once its download is done. Otherwise it would bring back a pack that
// the user had deleted.
void TestPackLibrary::updateOfRemovedCopyDoesNotAddItBack()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Kit));
    m_packs->addToProject(Kit, game);
    QVERIFY(waitScanned(Kit, game, true));
    for (const ql::dev::HubItemBuild &build : EngineCatalogues::demoPacks(2))
        QVERIFY(m_hub->catalogues->publishPack(build));
    QVERIFY(refreshCatalogue());
    // The update waits for the newer download, which the queue holds back meanwhile.
    m_hub->rig.manager->setBlockedSlots({ QStringLiteral("9201@pack") });
    m_packs->updateInProject(Kit, game, false);
    QCOMPARE(m_packs->waitingJobs().size(), 1);
    // Meanwhile the user deletes the pack's folder by hand.
    const QString folder = QFileInfo(QDir::fromNativeSeparators(game)).absolutePath()
        + QStringLiteral("/Packs/ForestKit");
    QVERIFY(QDir(folder).removeRecursively());
    // Counted while the slot is still blocked, so the update's download cannot be part of it.
    const int before = int(m_hub->rig.finished->count());
    m_hub->rig.manager->setBlockedSlots({});
    QVERIFY(m_hub->waitInstalls(before + 1));
    QTRY_COMPARE(m_hub->lastNotice(),
                 QStringLiteral("Forest Kit was not updated in Game: Forest Kit is no longer in "
                                "this project."));
    QTRY_VERIFY(!m_packs->busy());
    QVERIFY(!QFileInfo::exists(folder));
    // The end of the job leads to a new scan, and that one finds no copy.
    QVERIFY(waitScanned(Kit, game, false));

    // Once the scan has seen that there is no copy, an update is refused at once.
    m_packs->updateInProject(Kit, game, false);
    QCOMPARE(m_hub->lastNotice(), QStringLiteral("Forest Kit is not in that project."));
    QVERIFY(m_packs->waitingJobs().isEmpty() && m_packs->readyJobs().isEmpty());
    QVERIFY(!m_packs->busy());
    QVERIFY(!QFileInfo::exists(folder));
}

// A copy the user put into a project by hand says so (`added` false), and an update that may
// replace it takes it over as a copy of the launcher's.
void TestPackLibrary::copyNotAddedByLauncher()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    const QString other = makeProject(QStringLiteral("Other"), QStringLiteral("1.4.0"));
    // Only the manifest is written, without the launcher's record. The scan takes the pack's name
    // and version from it, and the missing record is what makes "added" false.
    writeFile(QFileInfo(QDir::fromNativeSeparators(other)).absolutePath()
                  + QStringLiteral("/Packs/ForestKit/pack.json"),
              EngineCatalogues::packManifest(QStringLiteral("ForestKit"),
                                             QStringLiteral("Forest Kit"),
                                             QStringLiteral("1.0.0")));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Kit));
    m_packs->addToProject(Kit, game);
    QVERIFY(waitScanned(Kit, game, true));
    QVERIFY(waitScanned(Kit, other, true));
    QCOMPARE(entry(Kit, game).value("added").toBool(), true);
    QCOMPARE(entry(Kit, other).value("added").toBool(), false);
    QCOMPARE(entry(Kit, other).value("version").toString(), QStringLiteral("1.0.0"));

    // The update copies from the download already there, and the new copy gets the launcher's
    // record. No newer build is needed for that.
    m_packs->updateInProject(Kit, other, true);
    QTRY_COMPARE(entry(Kit, other).value("added").toBool(), true);
    QCOMPARE(entry(Kit, other).value("has").toBool(), true);
    QCOMPARE(entry(Kit, other).value("update").toBool(), false);
}

// Having the pack downloaded is not enough: a job also waits while the queue has an entry for the
// same pack.
void TestPackLibrary::noJobWhileQueueHoldsPack()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Sounds));
    // A verification of the pack waits in the queue: it may rewrite the pack's files.
    m_hub->rig.manager->setBlockedSlots({ QStringLiteral("9203@pack") });
    m_hub->rig.manager->enqueue(Sounds, QStringLiteral("Ambient Sounds asset pack"),
                                m_hub->rig.library, ql::DownloadManager::Verify,
                                QStringLiteral("pack"));
    m_packs->addToProject(Sounds, game);
    QVERIFY(!m_packs->busy());
    QCOMPARE(m_packs->waitingJobs().size(), 1);
    const int before = int(m_hub->rig.finished->count());
    // Lets the verification run; its end reaches onDownloaded(), and the waiting job starts from
    // there.
    m_hub->rig.manager->setBlockedSlots({});
    QVERIFY(m_hub->waitInstalls(before + 1));
    QVERIFY(waitScanned(Sounds, game, true));
}

void TestPackLibrary::removeFromProjectDuringJob()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Sounds));
    // Keeps work on the thread pool from starting, so the job counts as running for as long as the
    // test needs.
    hubrig::PoolGate gate;
    m_packs->addToProject(Sounds, game);
    QVERIFY(m_packs->busy());
    // Removing the folder while a job writes into it would leave half a copy, so the request is
    // refused and not kept for later.
    m_packs->removeFromProject(Sounds, game);
    QCOMPARE(
        m_hub->lastNotice(),
        QStringLiteral(
            "Ambient Sounds is being added to or updated in Game. Remove it when that is done."));
    // The download is what the running job copies from, so it has to stay until the job ends.
    m_packs->removeDownload(Sounds);
    QCOMPARE(m_hub->lastNotice(),
             QStringLiteral("Ambient Sounds is being copied into a project. Remove the download "
                            "when that is done."));
    // Must come before the wait below, since the job cannot end while the gate holds it.
    gate.release();
    QTRY_VERIFY(!m_packs->busy());
    QVERIFY(m_hub->lastNotice().startsWith(QStringLiteral("Added Ambient Sounds to Game")));
    // The refused removal left the download's record in place.
    QVERIFY(m_hub->rig.record(Sounds, QStringLiteral("pack")));
}

void TestPackLibrary::removeFromProject()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    // Refused by what the row says, before any folder is touched.
    m_packs->removeFromProject(Sounds, game);
    QCOMPARE(m_hub->lastNotice(), QStringLiteral("Ambient Sounds is not in that project."));
    QVERIFY(downloadNow(Sounds));
    m_packs->addToProject(Sounds, game);
    QVERIFY(waitScanned(Sounds, game, true));
    const QString folder = QFileInfo(QDir::fromNativeSeparators(game)).absolutePath()
        + QStringLiteral("/Packs/AmbientSounds");
    m_packs->removeFromProject(Sounds, game);
    QCOMPARE(m_hub->lastNotice(),
             QStringLiteral("Removed Ambient Sounds from Game. Scenes that used its files will "
                            "show them as missing."));
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(waitScanned(Sounds, game, false));
    // It is in the trash, with its trash record.
    const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Trash");
    bool found = false;
    // The name is matched with a wildcard because the trash adds to it when an earlier entry
    // already has it.
    QDirIterator it(trash + QStringLiteral("/info"), { QStringLiteral("AmbientSounds*.trashinfo") },
                    QDir::Files);
    while (it.hasNext()) {
        const QString info = it.next();
        // The record holds the original path percent-encoded with its slashes kept. Comparing it
        // picks this test's folder out of others with the same name.
        if (ql::test::readFile(info).contains(QUrl::toPercentEncoding(folder, "/"))) {
            // completeBaseName() takes off the last suffix alone, so "AmbientSounds.2.trashinfo"
            // leads to the folder "AmbientSounds.2".
            found = QFileInfo(trash + QStringLiteral("/files/") + QFileInfo(info).completeBaseName()
                              + QStringLiteral("/pack.json"))
                        .isFile();
            // The trash lies outside the hub's own folders, so the test takes its entry out again.
            QDir(trash + QStringLiteral("/files/") + QFileInfo(info).completeBaseName())
                .removeRecursively();
            QFile::remove(info);
        }
    }
    QVERIFY(found);

    // A removed pack can be added again from the download, which removing it from a project does
    // not touch.
    m_packs->addToProject(Sounds, game);
    QVERIFY(waitScanned(Sounds, game, true));
    m_packs->setTrashFunction([](const QString &) { return false; });
    // If the trash refuses, the folder stays where it is; it is not deleted for good instead.
    m_packs->removeFromProject(Sounds, game);
    QCOMPARE(m_hub->lastNotice(),
             QStringLiteral("Could not remove %1; is a file in it open?")
                 .arg(QDir::toNativeSeparators(folder)));
    QVERIFY(QFileInfo(folder).isDir());
}

void TestPackLibrary::removeDownloadDropsWaitingJobs()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    // Holds the download back in the queue, so the job is still waiting when the download is
    // removed.
    m_hub->rig.manager->setBlockedSlots({ QStringLiteral("9201@pack") });
    m_packs->addToProject(Kit, game);
    QCOMPARE(m_packs->waitingJobs().size(), 1);
    // Takes the entry out of the queue and drops the job that waited for it. The user asked for
    // this, so no notice reports the dropped add.
    m_packs->removeDownload(Kit);
    QVERIFY(m_packs->waitingJobs().isEmpty());
    QVERIFY(!m_packs->pack(Kit).value("queued").toBool());
    QVERIFY(!m_packs->pack(Kit).value("working").toBool());
    QVERIFY(m_hub->notices.isEmpty());
}

// While an install is putting its files in place it can no longer be cancelled. The removal is
// refused and the install completes as if nothing had been asked.
void TestPackLibrary::removeDownloadDuringCommit()
{
    makeLibrary();
    QVERIFY(refreshCatalogue());
    // The callback runs inside the install, at its first commit. The returned flag tells whether
    // it ran, and without checking it the test could pass with no removal tried.
    const std::shared_ptr<bool> removedInCommit
        = m_hub->atFirstCommit(this, [this] { m_packs->removeDownload(Kit); });
    m_packs->download(Kit);
    QVERIFY(m_hub->waitInstalls(1));
    QVERIFY(*removedInCommit);
    QCOMPARE(
        m_hub->lastNotice(),
        QStringLiteral(
            "Forest Kit is being installed and cannot be removed now. Try again when it is done."));
    const auto record = m_hub->rig.record(Kit, QStringLiteral("pack"));
    QVERIFY(record && record->installed);
    QVERIFY(QFileInfo(record->installDir + QStringLiteral("/pack.json")).isFile());
}

// A refused removal must not drop the jobs as an accepted one does in
// removeDownloadDropsWaitingJobs(). The order matters: jobs may go only after the manager has
// agreed.
void TestPackLibrary::refusedRemoveDownloadKeepsWaitingRequests()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    const std::shared_ptr<bool> removedInCommit = m_hub->atFirstCommit(this, [this] {
        m_packs->removeDownload(Kit);
        // Inside the lambda a failed check returns from the lambda alone, so the test goes on with
        // its later lines.
        QCOMPARE(m_packs->waitingJobs().size(), 1);
        QVERIFY(m_packs->pack(Kit).value("working").toBool());
    });
    m_packs->addToProject(Kit, game);
    QCOMPARE(m_packs->waitingJobs().size(), 1);
    QVERIFY(m_hub->waitInstalls(1));
    QVERIFY(*removedInCommit);
    QVERIFY(m_hub->notices.contains(
        QStringLiteral("Forest Kit is being installed and cannot be removed now. Try again when "
                       "it is done.")));
    // The add that waited for the download runs once it has finished.
    QVERIFY(waitScanned(Kit, game, true));
    QTRY_VERIFY(m_hub->lastNotice().startsWith(QStringLiteral("Added Forest Kit to Game")));
    QVERIFY(m_packs->waitingJobs().isEmpty());
}

// If a queue entry fails, the jobs waiting for it end with its reason, even though the pack's
// earlier download is still there. Otherwise they would wait for good and keep the pack marked as
// working.
void TestPackLibrary::failedQueueEntryReleasesWaitingJobs()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Sounds));
    // A verification of the downloaded pack is queued and will fail: the service no longer
    // answers for it.
    m_hub->rig.routes->setReply(ql::dev::ManifestRoutes::Pack, QString::number(Sounds),
                                HttpReply::withStatus(500));
    m_hub->rig.manager->setBlockedSlots({ QStringLiteral("9203@pack") });
    m_hub->rig.manager->enqueue(Sounds, QStringLiteral("Ambient Sounds asset pack"),
                                m_hub->rig.library, ql::DownloadManager::Verify,
                                QStringLiteral("pack"));
    m_packs->addToProject(Sounds, game);
    QCOMPARE(m_packs->waitingJobs().size(), 1);
    const int before = int(m_hub->rig.failed->count());
    m_hub->rig.manager->setBlockedSlots({});
    QTRY_COMPARE(m_hub->rig.failed->count(), before + 1);
    const QString reason = m_hub->rig.lastFailure();
    QVERIFY(!reason.isEmpty());
    QCOMPARE(m_hub->lastNotice(),
             QStringLiteral("Ambient Sounds was not added to Game: %1").arg(reason));
    QVERIFY(m_packs->waitingJobs().isEmpty());
    QVERIFY(!m_packs->pack(Sounds).value("working").toBool());
    // The answer is that the pack is not in the project, not that it is being added, which shows
    // that no trace of the job is left.
    m_packs->removeFromProject(Sounds, game);
    QCOMPARE(m_hub->lastNotice(), QStringLiteral("Ambient Sounds is not in that project."));

    // The failed entry stays in the queue: a later add ends at once with its reason instead of
    // waiting for a download that nothing will start.
    QVERIFY(m_packs->pack(Sounds).value("queued").toBool());
    m_packs->addToProject(Sounds, game);
    QCOMPARE(m_hub->lastNotice(),
             QStringLiteral("Ambient Sounds was not added to Game: %1").arg(reason));
    QVERIFY(m_packs->waitingJobs().isEmpty() && m_packs->readyJobs().isEmpty());
    QVERIFY(!m_packs->busy());
    m_packs->removeFromProject(Sounds, game);
    QCOMPARE(m_hub->lastNotice(), QStringLiteral("Ambient Sounds is not in that project."));
}

// A removed download does not take its ready jobs along: the job stays in line, finds no download
// when its turn comes and ends with a notice. The line then has to go on, so busy must still end.
void TestPackLibrary::readyJobOfRemovedDownload()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Sounds));
    QVERIFY(downloadNow(Kit));
    hubrig::PoolGate gate;
    m_packs->addToProject(Kit, game); // runs, held by the gate
    m_packs->addToProject(Sounds, game); // ready behind it
    QCOMPARE(m_packs->readyJobs().size(), 1);
    // Allowed because the job running now is for the other pack; a job that is merely ready does
    // not hold its download.
    m_packs->removeDownload(Sounds);
    QVERIFY(!m_hub->rig.record(Sounds, QStringLiteral("pack")));
    QCOMPARE(m_packs->readyJobs().size(), 1);
    gate.release();
    QTRY_VERIFY(m_hub->notices.contains(QStringLiteral("Ambient Sounds is not downloaded.")));
    QTRY_VERIFY(!m_packs->busy());
    QVERIFY(waitScanned(Kit, game, true));
}

// Destroying the library cancels its job on the pool, and the job's end must not reach the
// destroyed library.
void TestPackLibrary::destroyedWhileJobRuns()
{
    const QString game = makeProject(QStringLiteral("Game"), QStringLiteral("1.4.0"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Sounds));
    hubrig::PoolGate gate;
    m_packs->addToProject(Sounds, game);
    QVERIFY(m_packs->busy());
    const int notices = int(m_hub->notices.size());
    // The gate still holds the job, so it is certain to be unfinished at this point.
    m_packs.reset();
    gate.release();
    // Lets the job end on its thread first. The next line then delivers what it posted to this
    // one, so a late notice would show up before the count is compared.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCOMPARE(m_hub->notices.size(), notices);
    // The cancelled copy left nothing behind.
    QVERIFY(!QFileInfo::exists(QFileInfo(QDir::fromNativeSeparators(game)).absolutePath()
                               + QStringLiteral("/Packs/AmbientSounds")));
}

// The waits in these tests need the application object and event loop that this main function sets
// up.
QTEST_MAIN(TestPackLibrary)
#include "tst_packlibrary.moc"
