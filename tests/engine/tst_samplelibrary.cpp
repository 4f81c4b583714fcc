/*
 * Runs a real SampleLibrary against the test hub's server, download manager, engine and project
 * library, and checks the rows it shows, the downloads it queues and the projects it makes. Before
 * each test or data row a fresh hub is signed in, given the demo samples and one installed engine
 * line; the test then shapes the catalogue, calls makeLibrary and, where it needs rows,
 * refreshCatalogue. Results are read back through row(), notices, signal counts, queue entries and
 * files on disk. Downloads and copies finish asynchronously, so tests wait on counts or signals
 * before they look. The library holds pointers into the hub and has to be destroyed before it.
 */
#include "engine/blockedslots.h"
#include "engine/samplelibrary.h"
#include "tests/support/hubrig.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

using ql::dev::EngineCatalogues;
using ql::dev::HttpReply;

namespace {

// These ids have to match the entries of demoSamples(). They also appear as text in slot keys
// further down, "9101@sample" and "9102@sample", which must change with them.
constexpr qint64 Shooter = 9101;
constexpr qint64 Platformer = 9102;

// Builds one catalogue entry by hand, so that a test can send what a published sample would not
// have. The id is a QJsonValue rather than a number for that reason: null, 0, -4 and the text
// "9300" can all be passed.
QJsonObject rawSample(const QJsonValue &appId, const QString &title, const QJsonObject &more = {})
{
    QJsonObject entry { { "appId", appId }, { "title", title }, { "buildId", 1 } };
    // Inserted last, so a key in more replaces a default of the same name; {"buildId", 5} would
    // override the 1 above.
    for (auto it = more.begin(); it != more.end(); ++it)
        entry.insert(it.key(), it.value());
    return entry;
}

} // namespace

class TestSampleLibrary : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void catalogueRows();
    void covers_data();
    void covers();
    void failedCatalogue_data();
    void failedCatalogue();
    void latestCatalogueWins();
    void lines_data();
    void lines();
    void installLineFromCatalogue();
    void defaultNames_data();
    void defaultNames();
    void checkName_data();
    void checkName();
    void downloadKinds();
    void createWaitsForDownload();
    void createWhenDownloaded();
    void createRefusals_data();
    void createRefusals();
    void waitingCreateDroppedWhenDownloadFails();
    void removeDownloadDropsWaitingCreate();
    void removeDownloadDuringCommit();
    void refusedRemoveDownloadKeepsWaitingRequests();
    void removeDownloadDeletesFiles();
    void busyWhileTwoCopiesRun();
    void copyFailureIsReported();
    void browseFolder();

private:
    SampleLibrary *makeLibrary(bool allowHttp = true);
    bool refreshCatalogue();
    bool downloadNow(qint64 appId);
    // An id that is not listed gives an empty map, whose values read as false, 0 or an empty
    // string. A test that expects such a value should therefore also know that the row exists.
    QVariantMap row(qint64 appId) { return m_samples->sample(appId); }

    // Declared before m_samples because members are destroyed in reverse order: the library goes
    // first, while the objects it points to still exist.
    std::unique_ptr<hubrig::Hub> m_hub;
    std::unique_ptr<SampleLibrary> m_samples;
    // The folder picker the library asks; empty: nothing is chosen.
    SampleLibrary::FolderPicker m_pickFolder;
    QString m_lineDir;
};

// Qt Test calls this before every test function and again for every data row, so no catalogue
// entry, setting or download carries over. The line is installed before makeEngine, so the engine
// is created with 1.4.2 already on disk. The library itself is left to makeLibrary, as many tests
// add catalogue entries or replies first.
void TestSampleLibrary::init()
{
    m_hub = std::make_unique<hubrig::Hub>();
    QVERIFY(m_hub->signInAndStart());
    QString error;
    for (const ql::dev::HubItemBuild &build : EngineCatalogues::demoSamples())
        QVERIFY2(m_hub->catalogues->publishSample(build, &error), qPrintable(error));
    m_lineDir = m_hub->installLine(QStringLiteral("1.4"), QStringLiteral("1.4.2"));
    m_hub->makeEngine();
}

// The library is dropped before the hub because it was built from raw pointers to the hub's
// manager, settings, engine and projects. The picker is cleared in between, since browseFolder
// leaves one that captures a local variable by reference.
void TestSampleLibrary::cleanup()
{
    m_samples.reset();
    m_pickFolder = {};
    m_hub.reset();
}

// Creates the library under test and wires it to the download manager the way its owner would. The
// connections use the library as their context object, so Qt removes them when it is destroyed.
// Without them a finished download would never reach onDownloaded, and a create that waits for it
// would wait forever.
SampleLibrary *TestSampleLibrary::makeLibrary(bool allowHttp)
{
    // A copy, so that allowHttp changes for this library only and the rig's own configuration
    // stays as it was.
    ServiceConfig config = m_hub->rig.config;
    config.allowHttp = allowHttp;
    m_samples = std::make_unique<SampleLibrary>(
        config, m_hub->rig.api.get(), m_hub->rig.manager.get(), &m_hub->rig.settings,
        m_hub->engine.engine.get(), m_hub->projects.get(), m_hub->hooks,
        [this](const QString &title, const QString &start) {
            // m_pickFolder is read at the time of the call, not when the library is made, so a
            // test can set it after makeLibrary.
            return m_pickFolder ? m_pickFolder(title, start) : QString();
        });
    // The controller's routing of finished and failed downloads of the slot "sample".
    connect(m_hub->rig.manager.get(), &ql::DownloadManager::installFinished, m_samples.get(),
            [this](qlonglong appId, const QString &slot) {
                if (slot == QLatin1String("sample"))
                    m_samples->onDownloaded(appId);
            });
    connect(m_hub->rig.manager.get(), &ql::DownloadManager::installFailed, m_samples.get(),
            [this](qlonglong appId, const QString &slot) {
                if (slot == QLatin1String("sample"))
                    m_samples->onDownloadFailed(appId);
            });
    // Queue changes rebuild the rows; this keeps values such as "queued" in step with the manager.
    connect(m_hub->rig.manager.get(), &ql::DownloadManager::queueChanged, m_samples.get(),
            &SampleLibrary::rebuild);
    return m_samples.get();
}

// Starts a refresh and runs the event loop until loading() is false, for at most 10 seconds. True
// means only that the refresh ended: a refused or unanswered request also ends it, so callers
// check the rows for the outcome.
bool TestSampleLibrary::refreshCatalogue()
{
    m_samples->refresh();
    return QTest::qWaitFor([this] { return !m_samples->loading(); }, 10000);
}

// Downloads one sample and waits until it has ended. The target is one more than the installs
// ended so far: with one finished download behind it, before is 1 and the wait is for 2. It
// returns false if any download of the test has failed, also an earlier one, so it suits only
// tests in which none should fail.
bool TestSampleLibrary::downloadNow(qint64 appId)
{
    const int before = int(m_hub->rig.finished->count() + m_hub->rig.failed->count());
    m_samples->download(appId);
    return m_hub->waitInstalls(before + 1) && m_hub->rig.failed->count() == 0;
}

// Covers which entries become rows and what a row holds. Ids have to be positive JSON numbers:
// null, 0, -4 and the text "9300" are passed over without spoiling the entries around them, so the
// order is the two demo samples and then 9301.
void TestSampleLibrary::catalogueRows()
{
    m_hub->catalogues->addRawSampleEntry(rawSample(QJsonValue(), "No id"));
    m_hub->catalogues->addRawSampleEntry(rawSample(0, "Zero"));
    m_hub->catalogues->addRawSampleEntry(rawSample(-4, "Negative"));
    m_hub->catalogues->addRawSampleEntry(rawSample("9300", "Id as text"));
    m_hub->catalogues->addRawSampleEntry(rawSample(9301, "Last"));
    makeLibrary();
    QSignalSpy changed(m_samples.get(), &SampleLibrary::samplesChanged);
    QVERIFY(refreshCatalogue());
    // One signal when loading starts and one when it ends.
    QCOMPARE(changed.count(), 2);
    QStringList titles;
    for (const QVariant &sample : m_samples->samples())
        titles.append(sample.toMap().value("title").toString());
    QCOMPARE(titles, QStringList({ "Top-Down Shooter", "3D Platformer", "Last" }));
    const QVariantMap shooter = row(Shooter);
    // The exact number of keys is fixed here, so adding or removing a key of the row means
    // changing this number too.
    QCOMPARE(shooter.size(), 17);
    QCOMPARE(shooter.value("minEngine").toString(), QStringLiteral("1.3"));
    QCOMPARE(shooter.value("version").toString(), QStringLiteral("2.1"));
    QVERIFY(shooter.value("size").toLongLong() > 0);
    QCOMPARE(shooter.value("downloaded").toBool(), false);
    QCOMPARE(shooter.value("queued").toBool(), false);
    // An unknown id gives an empty map, not a row of empty values.
    QCOMPARE(m_samples->sample(12345), QVariantMap());
    QCOMPARE(m_hub->catalogues->samplesRequests(), 1);
    // The hub is signed in, yet the catalogue has to be asked for without credentials.
    QVERIFY(m_hub->rig.server.lastRequest(EngineCatalogues::samplesPath())
                ->header("Authorization")
                .isEmpty());
    QCOMPARE(m_hub->rig.server.lastRequest(EngineCatalogues::samplesPath())->rawQuery(),
             QByteArray("platform=windows&arch=") + ql::currentArch().toLatin1());
}

void TestSampleLibrary::covers_data()
{
    QTest::addColumn<QString>("cover");
    QTest::addColumn<bool>("allowHttp");
    QTest::addColumn<bool>("kept");
    QTest::addRow("https") << "https://media.example/a.jpg" << false << true;
    QTest::addRow("http refused") << "http://media.example/a.jpg" << false << false;
    QTest::addRow("http allowed") << "http://media.example/a.jpg" << true << true;
    QTest::addRow("capitals") << "HTTPS://media.example/a.jpg" << true << false;
    QTest::addRow("file") << "file:///etc/passwd" << true << false;
}

void TestSampleLibrary::covers()
{
    QFETCH(QString, cover);
    QFETCH(bool, allowHttp);
    QFETCH(bool, kept);
    m_hub->catalogues->addRawSampleEntry(
        rawSample(9301, "Covered", { { "headerImageUrl", cover } }));
    makeLibrary(allowHttp);
    QVERIFY(refreshCatalogue());
    // A refused cover empties this one value; the row itself stays listed.
    QCOMPARE(row(9301).value("cover").toString(), kept ? cover : QString());
}

// Separates a failed request from an answered one. With 503 the body "[]" is a valid empty list,
// but the status decides, so the 2 earlier rows stay. A 200 whose body is not an array counts as
// an answer without samples and leaves 0 rows. Status 0 stands for a connection that gives no
// reply.
void TestSampleLibrary::failedCatalogue_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("rows");
    QTest::addRow("service unavailable") << 503 << QByteArray("[]") << 2;
    QTest::addRow("no answer") << 0 << QByteArray() << 2;
    QTest::addRow("object instead of array") << 200 << QByteArray("{\"samples\": []}") << 0;
}

void TestSampleLibrary::failedCatalogue()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    makeLibrary();
    // The first refresh succeeds and fills the list; without it, keeping the old rows could not be
    // told from having none.
    QVERIFY(refreshCatalogue());
    QCOMPARE(m_samples->samples().size(), 2);
    m_hub->catalogues->setSamplesReply(status == 0 ? HttpReply::noAnswer()
                                                   : HttpReply::json(body, status));
    // Created after the first refresh so that only the signals of the second are counted.
    QSignalSpy changed(m_samples.get(), &SampleLibrary::samplesChanged);
    QVERIFY(refreshCatalogue());
    QTEST(int(m_samples->samples().size()), "rows");
    QCOMPARE(changed.count(), 2); // the start, and the end also when the rows stayed
}

// Two refreshes overlap and the older reply arrives last. The server holds the first reply, the
// second refresh completes with the 2 demo samples, and then the first is released. Its single row
// 9301 must not replace the newer list.
void TestSampleLibrary::latestCatalogueWins()
{
    makeLibrary();
    // Spied on the network manager, because a reply that the library ignores gives no signal of
    // its own. Waiting for this count proves that the late reply has arrived before the rows are
    // checked.
    QSignalSpy replies(&m_hub->rig.network, &QNetworkAccessManager::finished);
    HttpReply old = HttpReply::json(QJsonDocument(QJsonArray { rawSample(9301, "Old") }).toJson());
    old.holdTag = QStringLiteral("old");
    m_hub->catalogues->setSamplesReply(old);
    m_samples->refresh();
    // The first request has to have reached the server before the reply is changed; otherwise it
    // could be answered with the normal catalogue and nothing would be held.
    QTRY_COMPARE(m_hub->rig.server.heldCount(QStringLiteral("old")), 1);
    // Takes the override away, so the next request gets the published samples again.
    m_hub->catalogues->setSamplesReply(std::nullopt);
    QVERIFY(refreshCatalogue());
    QCOMPARE(m_samples->samples().size(), 2);
    const int before = int(replies.count());
    QCOMPARE(m_hub->rig.server.release(QStringLiteral("old")), 1);
    QTRY_COMPARE(replies.count(), before + 1);
    QCOMPARE(m_samples->samples().size(), 2);
    QVERIFY(row(9301).isEmpty());
    QVERIFY(!m_samples->loading());
}

void TestSampleLibrary::lines_data()
{
    QTest::addColumn<QString>("minimum");
    QTest::addColumn<QString>("defaultLine");
    QTest::addColumn<QStringList>("eligible");
    QTest::addColumn<QString>("suggested");
    QTest::addRow("no minimum") << ""
                                << "1.4" << QStringList({ "1.10", "1.4", "1.1" }) << "1.4";
    QTest::addRow("minimum 1.2") << "1.2"
                                 << "" << QStringList({ "1.10", "1.4" }) << "1.10";
    QTest::addRow("default not eligible") << "1.2"
                                          << "1.1" << QStringList({ "1.10", "1.4" }) << "1.10";
    QTest::addRow("default eligible") << "1.2"
                                      << "1.4" << QStringList({ "1.10", "1.4" }) << "1.4";
    QTest::addRow("patch not compared") << "1.4.7"
                                        << "" << QStringList({ "1.10", "1.4" }) << "1.10";
    QTest::addRow("one part") << "2"
                              << "" << QStringList() << "";
}

void TestSampleLibrary::lines()
{
    QFETCH(QString, minimum);
    QFETCH(QString, defaultLine);
    m_hub->installLine(QStringLiteral("1.10"), QStringLiteral("1.10.0"));
    m_hub->installLine(QStringLiteral("1.1"), QStringLiteral("1.1.3"));
    m_hub->rig.settings.engineDefaultLine = defaultLine;
    // The lines and the default were changed behind the engine's back, so it has to read them
    // again before the library asks it.
    m_hub->engine.engine->rebuild();
    m_hub->catalogues->addRawSampleEntry(
        rawSample(9301, "Lines", { { "minEngineVersion", minimum } }));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QTEST(row(9301).value("eligibleLines").toStringList(), "eligible");
    QTEST(row(9301).value("suggestedLine").toString(), "suggested");
    // installLine stays empty here in every row, including the one without an eligible line.
    QCOMPARE(row(9301).value("installLine").toString(), QString());
}

void TestSampleLibrary::installLineFromCatalogue()
{
    // The only installed line goes; the catalogue offers three.
    QVERIFY(QDir(m_hub->rig.library + QStringLiteral("/.quorlaunch/apps/9000@1.4"))
                .removeRecursively());
    m_hub->engine.catalogue.setLine(
        { QStringLiteral("2.0"), { QStringLiteral("beta") }, QStringLiteral("2.0.0"), 9, 100 });
    m_hub->engine.catalogue.setLine(
        { QStringLiteral("1.5"), { QStringLiteral("stable") }, QStringLiteral("1.5.0"), 8, 100 });
    m_hub->engine.catalogue.setLine(
        { QStringLiteral("1.3"), { QStringLiteral("stable") }, QStringLiteral("1.3.4"), 7, 100 });
    m_hub->engine.engine->setAutoUpdate(false);
    QVERIFY(m_hub->engine.refreshNow());
    m_hub->catalogues->addRawSampleEntry(rawSample(9301, "New", { { "minEngineVersion", "1.4" } }));
    m_hub->catalogues->addRawSampleEntry(rawSample(9302, "Old", { { "minEngineVersion", "1.0" } }));
    m_hub->catalogues->addRawSampleEntry(
        rawSample(9303, "Future", { { "minEngineVersion", "3.0" } }));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QCOMPARE(row(9301).value("eligibleLines").toStringList(), QStringList());
    QCOMPARE(row(9301).value("installLine").toString(), QStringLiteral("1.5"));
    QCOMPARE(row(9302).value("installLine").toString(), QStringLiteral("1.5"));
    QCOMPARE(row(9303).value("installLine").toString(), QString());
}

// A default name keeps ASCII letters, digits and hyphens, and starts at the first letter: "3D
// Platformer" loses its 3 and its blank and becomes "DPlatformer". The digits of a title without
// ASCII letters go too, which leaves nothing, so "MyProject" steps in. A name is cut to 56
// characters, and a taken one gets the first free number from 2 on.
void TestSampleLibrary::defaultNames_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("name");
    QTest::addRow("blank goes, hyphen stays")
        << "Top-Down Shooter" << QStringList() << "Top-DownShooter";
    QTest::addRow("digits before the first letter")
        << "3D Platformer" << QStringList() << "DPlatformer";
    QTest::addRow("no ASCII letters")
        << QStringLiteral("\u65e5\u672c 42") << QStringList() << "MyProject";
    QTest::addRow("cut to 56") << QString(70, QLatin1Char('x')) << QStringList()
                               << QString(56, QLatin1Char('x'));
    QTest::addRow("taken once") << "Racer" << QStringList { "Racer" } << "Racer2";
    QTest::addRow("taken twice, one a file")
        << "Racer" << QStringList { "Racer", "Racer2.file" } << "Racer3";
}

void TestSampleLibrary::defaultNames()
{
    QFETCH(QString, title);
    QFETCH(QStringList, existing);
    makeLibrary();
    const QString location = QDir::fromNativeSeparators(m_samples->defaultLocation());
    QCOMPARE(location, m_hub->documents + QStringLiteral("/QuorEngine/MyProjects"));
    // Made before the refresh, so that the row is built with these names already on disk.
    for (const QString &name : existing) {
        // The suffix only marks the entry as a file: "Racer2.file" creates a file named "Racer2",
        // since chopped(5) takes ".file" off. A plain file blocks a name just as a folder does,
        // which is why that row expects "Racer3".
        if (name.endsWith(QLatin1String(".file"))) {
            QDir().mkpath(location);
            QFile file(location + QLatin1Char('/') + name.chopped(5));
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(QDir().mkpath(location + QLatin1Char('/') + name));
        }
    }
    m_hub->catalogues->addRawSampleEntry(rawSample(9301, title));
    QVERIFY(refreshCatalogue());
    QTEST(row(9301).value("defaultName").toString(), "name");
}

// An empty problem means that the name and place can be used. "$P" stands for a folder that exists
// only at run time and is filled in by checkName().
void TestSampleLibrary::checkName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("problem");
    QTest::addRow("fine") << "Game"
                          << "$P"
                          << "";
    QTest::addRow("empty") << ""
                           << "$P"
                           << "Name the project.";
    QTest::addRow("blank inside") << "My Game"
                                  << "$P"
                                  << "Use letters, digits, _ and -, starting with a letter.";
    QTest::addRow("not trimmed") << " Game"
                                 << "$P"
                                 << "Use letters, digits, _ and -, starting with a letter.";
    QTest::addRow("no place") << "Game"
                              << "  "
                              << "Choose where to put it.";
    QTest::addRow("taken") << "Taken"
                           << "$P"
                           << "$P already has a Taken folder.";
    // In a regular expression a bare $ also matches before a final line feed, so a pattern
    // anchored that way would accept this name.
    QTest::addRow("trailing line feed") << "Game\n"
                                        << "$P"
                                        << "Use letters, digits, _ and -, starting with a letter.";
    const QString device = QStringLiteral("%1 is a name Windows keeps for devices. Choose another "
                                          "name.");
    // Device names are matched without regard to case, and the message repeats the name as typed:
    // "con" gives "con is a name Windows keeps for devices". COM0 and LPT0 count too, while COM10
    // below is an ordinary name.
    for (const char *name : { "CON", "con", "NUL", "PRN", "Aux", "COM0", "COM1", "LPT0", "lpt9" })
        QTest::addRow("device %s", name) << name << "$P" << device.arg(QLatin1String(name));
    // The dot is refused by the rule for characters, so the device message does not appear.
    QTest::addRow("device name with an extension")
        << "con.txt"
        << "$P"
        << "Use letters, digits, _ and -, starting with a letter.";
    QTest::addRow("only begins like a device") << "COM10"
                                               << "$P"
                                               << "";
    // This row and the next two give locations that are not absolute paths. The last begins with a
    // blank and is not trimmed, so it is refused although the rest of it is a valid folder.
    QTest::addRow("relative location") << "Game"
                                       << "Place"
                                       << "Choose where to put it.";
    QTest::addRow("location relative to the parent") << "Game"
                                                     << "../Place"
                                                     << "Choose where to put it.";
    QTest::addRow("blank before the location") << "Game"
                                               << " $P"
                                               << "Choose where to put it.";
}

void TestSampleLibrary::checkName()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QString, problem);
    makeLibrary();
    const QString place = m_hub->rig.dir.filePath(QStringLiteral("Place"));
    QVERIFY(QDir().mkpath(place + QStringLiteral("/Taken")));
    // Replaced in both columns, because the message for a taken name contains the folder's path.
    parent.replace(QStringLiteral("$P"), place);
    problem.replace(QStringLiteral("$P"), place);
    QCOMPARE(m_samples->checkName(name, parent), problem);
}

// Covers how a download enters the queue: as an update or an install, under which title, and when
// nothing is queued at all.
void TestSampleLibrary::downloadKinds()
{
    makeLibrary();
    QVERIFY(refreshCatalogue());
    // A record that is still installing: not downloaded, yet its version shows and the next
    // download is an update.
    ql::InstallRecord record;
    record.appId = Shooter;
    record.slot = QStringLiteral("sample");
    record.installDir = m_hub->rig.dir.filePath(QStringLiteral("partial"));
    record.versionLabel = QStringLiteral("2.0");
    QVERIFY(m_hub->rig.folder().saveInstallRecord(record));
    // The record was written straight to disk, without a queue change that would refresh the rows.
    m_samples->rebuild();
    QCOMPARE(row(Shooter).value("downloaded").toBool(), false);
    QCOMPARE(row(Shooter).value("downloadedVersion").toString(), QStringLiteral("2.0"));

    // No folder to download into: nothing is queued.
    const QStringList libraries = m_hub->rig.settings.libraries;
    m_hub->rig.settings.libraries.clear();
    m_samples->download(Platformer);
    QVERIFY(!m_hub->rig.manager->contains(Platformer, QStringLiteral("sample")));
    m_hub->rig.settings.libraries = libraries;

    m_hub->rig.manager->pause(0); // nothing runs while the entries are looked at
    m_samples->download(Shooter);
    m_samples->download(Platformer);
    m_samples->download(55555); // not listed: nothing
    const QList<ql::QueueEntry> entries = m_hub->rig.manager->entries();
    // Two entries show that neither the attempt without a folder nor the unlisted id left anything
    // behind. Shooter is an update because its unfinished record already exists; Platformer has no
    // record and is an install.
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).title, QStringLiteral("Top-Down Shooter sample"));
    QCOMPARE(entries.at(0).kind, int(ql::DownloadManager::Update));
    QCOMPARE(entries.at(1).kind, int(ql::DownloadManager::Install));
    QCOMPARE(entries.at(1).slot, QStringLiteral("sample"));
    QCOMPARE(row(Platformer).value("queued").toBool(), true);
}

// The long way through create: the sample is not downloaded, so the request is remembered and the
// download queued. When the manager reports the install, onDownloaded starts the copy, and the
// project is then shown and opened in the editor.
void TestSampleLibrary::createWaitsForDownload()
{
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QSignalSpy shown(m_hub->projects.get(), &ProjectLibrary::showRequested);
    const QString parent = m_samples->defaultLocation();
    m_samples->create(Shooter, QStringLiteral("Arena"), parent, QStringLiteral("1.4"));
    QCOMPARE(row(Shooter).value("creating").toBool(), true);
    QCOMPARE(row(Shooter).value("queued").toBool(), true);
    // busy() covers only the copying, so a request that still waits for its download does not set
    // it.
    QVERIFY(!m_samples->busy());
    QVERIFY(m_hub->waitInstalls(1));
    // showRequested marks the end of the copy; the end of the download alone would be too early to
    // look for files.
    QTRY_COMPARE(shown.count(), 1);
    QVERIFY(!m_samples->busy());
    QCOMPARE(row(Shooter).value("creating").toBool(), false);
    QCOMPARE(row(Shooter).value("downloaded").toBool(), true);

    const QString project
        = QDir::fromNativeSeparators(parent) + QStringLiteral("/Arena/Arena.quorproj");
    QVERIFY(QFileInfo(project).isFile());
    QVERIFY(m_hub->notices.contains(
        QStringLiteral("Created Arena from Top-Down Shooter in %1. It opens in QuorEngine 1.4.")
            .arg(QDir::toNativeSeparators(parent))));
    const QJsonObject object = QJsonDocument::fromJson(ql::test::readFile(project)).object();
    QCOMPARE(object.value("engineVersion").toString(), QStringLiteral("1.4.2"));
    // The start scene is rewritten to an absolute path inside the new project, so that it does not
    // lead back to the sample.
    QCOMPARE(object.value("startScene").toString(),
             QDir::fromNativeSeparators(parent) + QStringLiteral("/Arena/Scenes/Main.scene"));
    QVERIFY(
        !QFileInfo::exists(QDir::fromNativeSeparators(parent) + QStringLiteral("/Arena/Saved")));
    // Script text is copied as it is: a path that names the sample's own project remains in it.
    QVERIFY(ql::test::readFile(QDir::fromNativeSeparators(parent)
                               + QStringLiteral("/Arena/Scripts/hero.py"))
                .contains("projects/TopDownShooter/"));
    // The new project is listed and its editor started on it.
    QTRY_VERIFY(!m_hub->projects->project(project).isEmpty());
    QTRY_COMPARE(m_hub->editorProjects(m_lineDir),
                 QStringList { QDir::toNativeSeparators(project) });
}

// The short way through create: the sample is already there, so the copy starts within the call
// and nothing is queued. The parent folder is not made here, so the copy has to create it.
void TestSampleLibrary::createWhenDownloaded()
{
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Shooter));
    QSignalSpy busy(m_samples.get(), &SampleLibrary::busyChanged);
    const QString parent = m_hub->rig.dir.filePath(QStringLiteral("Elsewhere"));
    m_samples->create(Shooter, QStringLiteral("Copy1"), parent, QStringLiteral("1.4"));
    QVERIFY(m_samples->busy());
    QCOMPARE(m_samples->busyText(), QStringLiteral("Creating Copy1"));
    QCOMPARE(m_hub->rig.manager->entries().size(), 0);
    // While the copy reads the sample, its download slot is held back.
    QVERIFY(ql::BlockedSlots::of(m_hub->rig.manager.get())
                ->all()
                .contains(QStringLiteral("9101@sample")));
    m_samples->create(Shooter, QStringLiteral("Copy2"), parent,
                      QStringLiteral("1.4")); // busy: ignored
    QTRY_VERIFY(!m_samples->busy());
    // One signal at the start and one at the end; the ignored second request adds none.
    QCOMPARE(busy.count(), 2);
    // The block has to go with the copy, or the sample could not be updated afterwards.
    QVERIFY(
        ql::BlockedSlots::of(m_hub->rig.manager.get())->part(QStringLiteral("sample")).isEmpty());
    QVERIFY(QFileInfo::exists(parent + QStringLiteral("/Copy1/Copy1.quorproj")));
    QVERIFY(!QFileInfo::exists(parent + QStringLiteral("/Copy2")));
    QTRY_COMPARE(m_hub->editorProjects(m_lineDir).size(), 1);
}

void TestSampleLibrary::createRefusals_data()
{
    QTest::addColumn<qint64>("appId");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("notice");
    QTest::addRow("bad name") << Shooter << "1st"
                              << "1.4"
                              << "Use letters, digits, _ and -, starting with a letter.";
    QTest::addRow("device name") << Shooter << "COM0"
                                 << "1.4"
                                 << "COM0 is a name Windows keeps for devices. Choose another "
                                    "name.";
    QTest::addRow("line too old") << Platformer << "Game"
                                  << "1.3"
                                  << "3D Platformer needs QuorEngine 1.4 or newer.";
    QTest::addRow("line not installed") << Shooter << "Game"
                                        << "1.5"
                                        << "Top-Down Shooter needs QuorEngine 1.3 or newer.";
    QTest::addRow("no minimum") << qint64(9301) << "Game"
                                << "2.0"
                                << "Install QuorEngine first.";
}

void TestSampleLibrary::createRefusals()
{
    QFETCH(qint64, appId);
    QFETCH(QString, name);
    QFETCH(QString, line);
    m_hub->catalogues->addRawSampleEntry(rawSample(9301, "Plain"));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    m_samples->create(appId, name, m_samples->defaultLocation(), line);
    QTEST(m_hub->lastNotice(), "notice");
    // A refusal comes before any side effect: no download is queued and no request stays behind to
    // start later.
    QVERIFY(m_hub->rig.manager->entries().isEmpty());
    QVERIFY(!row(appId).value("creating").toBool());
}

void TestSampleLibrary::waitingCreateDroppedWhenDownloadFails()
{
    // The manifest request fails, so the download ends with an error after create has queued it.
    m_hub->rig.routes->setReply(ql::dev::ManifestRoutes::Sample, QString::number(Shooter),
                                HttpReply::withStatus(500));
    makeLibrary();
    QVERIFY(refreshCatalogue());
    m_samples->create(Shooter, QStringLiteral("Arena"), m_samples->defaultLocation(),
                      QStringLiteral("1.4"));
    QVERIFY(row(Shooter).value("creating").toBool());
    QVERIFY(m_hub->waitInstalls(1));
    QCOMPARE(m_hub->rig.failed->count(), 1);
    // The waiting request is dropped, so a later retry of the failed entry does not bring up a
    // project the user no longer expects.
    QCOMPARE(row(Shooter).value("creating").toBool(), false);
    QCOMPARE(row(Shooter).value("queued").toBool(), true); // the failed entry stays
    QVERIFY(!m_samples->busy());
    QVERIFY(!QFileInfo::exists(QDir::fromNativeSeparators(m_samples->defaultLocation())
                               + QStringLiteral("/Arena")));
}

void TestSampleLibrary::removeDownloadDropsWaitingCreate()
{
    makeLibrary();
    QVERIFY(refreshCatalogue());
    // Held before create queues it, so that the download does not run while the request is being
    // removed.
    m_hub->rig.manager->pause(Shooter, QStringLiteral("sample"));
    m_samples->create(Shooter, QStringLiteral("Arena"), m_samples->defaultLocation(),
                      QStringLiteral("1.4"));
    QVERIFY(row(Shooter).value("creating").toBool());
    m_samples->removeDownload(Shooter);
    QCOMPARE(row(Shooter).value("creating").toBool(), false);
    QCOMPARE(row(Shooter).value("queued").toBool(), false);
    m_samples->onDownloaded(Shooter); // a late report starts nothing
    QVERIFY(!m_samples->busy());
}

// Calls removeDownload from inside the install's commit step, when files are being put in place.
// The removal has to be refused with a notice and the install has to complete, with its record and
// files intact.
void TestSampleLibrary::removeDownloadDuringCommit()
{
    makeLibrary();
    QVERIFY(refreshCatalogue());
    const std::shared_ptr<bool> removedInCommit
        = m_hub->atFirstCommit(this, [this] { m_samples->removeDownload(Shooter); });
    m_samples->download(Shooter);
    QVERIFY(m_hub->waitInstalls(1));
    // Shows that the callback really ran; without this check the test would also pass if no commit
    // had called it.
    QVERIFY(*removedInCommit);
    QVERIFY(m_hub->notices.contains(
        QStringLiteral("Top-Down Shooter is being installed and cannot be removed now. Try "
                       "again when it is done.")));
    const auto record = m_hub->rig.record(Shooter, QStringLiteral("sample"));
    QVERIFY(record && record->installed);
    QVERIFY(QFileInfo(record->installDir + QStringLiteral("/TopDownShooter.quorproj")).isFile());
}

// The same refusal with a create waiting. Since the download stays, the request has to stay with
// it, both during the commit and until the copy is made.
void TestSampleLibrary::refusedRemoveDownloadKeepsWaitingRequests()
{
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QSignalSpy shown(m_hub->projects.get(), &ProjectLibrary::showRequested);
    const std::shared_ptr<bool> removedInCommit = m_hub->atFirstCommit(this, [this] {
        m_samples->removeDownload(Shooter);
        // QVERIFY returns only from this lambda when it fails; the install goes on, and the test
        // is still marked as failed.
        QVERIFY(row(Shooter).value("creating").toBool());
    });
    const QString parent = m_samples->defaultLocation();
    m_samples->create(Shooter, QStringLiteral("Arena"), parent, QStringLiteral("1.4"));
    QVERIFY(row(Shooter).value("creating").toBool());
    QVERIFY(m_hub->waitInstalls(1));
    QVERIFY(*removedInCommit);
    QVERIFY(m_hub->notices.contains(
        QStringLiteral("Top-Down Shooter is being installed and cannot be removed now. Try "
                       "again when it is done.")));
    // The project that waited for the download is made once it has finished.
    QTRY_COMPARE(shown.count(), 1);
    QTRY_VERIFY(!m_samples->busy());
    QVERIFY(QFileInfo::exists(QDir::fromNativeSeparators(parent)
                              + QStringLiteral("/Arena/Arena.quorproj")));
    QCOMPARE(row(Shooter).value("creating").toBool(), false);
}

void TestSampleLibrary::removeDownloadDeletesFiles()
{
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Shooter));
    // Fetched before the removal, because afterwards there is no record to read the folder from.
    const auto record = m_hub->rig.record(Shooter, QStringLiteral("sample"));
    QVERIFY(record);
    // A file the download did not bring. Removal deletes the sample's own files and has to leave
    // this one, and so the folder around it.
    QFile mine(record->installDir + QStringLiteral("/notes-of-mine.txt"));
    QVERIFY(mine.open(QIODevice::WriteOnly));
    mine.close();
    m_samples->removeDownload(Shooter);
    QCOMPARE(row(Shooter).value("downloaded").toBool(), false);
    QVERIFY(!m_hub->rig.record(Shooter, QStringLiteral("sample")));
    QVERIFY(!QFileInfo::exists(record->installDir + QStringLiteral("/TopDownShooter.quorproj")));
    QVERIFY(QFileInfo::exists(record->installDir + QStringLiteral("/notes-of-mine.txt")));
}

// Covers two copies at once, which needs a create that was already waiting: a direct create during
// a copy is ignored, but onDownloaded starts a waiting one. The pool then holds, in this order,
// the first copy, the test's own hold and the second copy, so each end can be observed by itself.
void TestSampleLibrary::busyWhileTwoCopiesRun()
{
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Shooter));
    QVERIFY(downloadNow(Platformer));
    // Platformer's catalogue build moves on: a create for it waits for the update, which is
    // held in the queue.
    ql::dev::HubItemBuild newer = EngineCatalogues::demoSamples().at(1);
    // The downloaded build is 1, so a catalogue build of 2 makes the row report an update.
    newer.buildId = 2;
    QVERIFY(m_hub->catalogues->publishSample(newer));
    QVERIFY(refreshCatalogue());
    QVERIFY(row(Platformer).value("updateAvailable").toBool());
    m_hub->rig.manager->setBlockedSlots({ QStringLiteral("9102@sample") });
    m_samples->create(Platformer, QStringLiteral("Second"), m_samples->defaultLocation(),
                      QStringLiteral("1.4"));
    QVERIFY(row(Platformer).value("creating").toBool());

    // Both copies wait behind one pool thread that the test holds, and a second hold between
    // them keeps the second copy back until the first has finished.
    hubrig::PoolGate gate;
    m_samples->create(Shooter, QStringLiteral("First"), m_samples->defaultLocation(),
                      QStringLiteral("1.4"));
    QVERIFY(m_samples->busy());
    const auto hold = std::make_shared<QSemaphore>();
    // A failed check returns early, and the pool thread would then stay in acquire() for good. The
    // semaphore is shared, so it outlives this function if the thread still uses it; after the
    // normal release below, this one only adds a permit nobody takes.
    const auto releaseHold = qScopeGuard([hold] { hold->release(); });
    QThreadPool::globalInstance()->start([hold] { hold->acquire(); });
    m_samples->onDownloaded(Platformer); // as the controller reports the finished update
    QVERIFY(m_samples->busy());
    // The text names the copy started last.
    QCOMPARE(m_samples->busyText(), QStringLiteral("Creating Second"));
    // Created after both copies have started, so the signals counted are their two ends.
    QSignalSpy busy(m_samples.get(), &SampleLibrary::busyChanged);
    gate.release();
    const QString location = QDir::fromNativeSeparators(m_samples->defaultLocation());
    // The first copy has finished; the second still runs, and busy says so.
    QTRY_COMPARE(busy.count(), 1);
    QVERIFY(QFileInfo::exists(location + QStringLiteral("/First/First.quorproj")));
    QVERIFY(!QFileInfo::exists(location + QStringLiteral("/Second")));
    QVERIFY(m_samples->busy());
    QCOMPARE(m_samples->busyText(), QStringLiteral("Creating Second"));
    hold->release();
    QTRY_COMPARE(busy.count(), 2);
    QVERIFY(!m_samples->busy());
    QCOMPARE(m_samples->busyText(), QString());
    QVERIFY(QFileInfo::exists(location + QStringLiteral("/First/First.quorproj")));
    QVERIFY(QFileInfo::exists(location + QStringLiteral("/Second/Second.quorproj")));
    QTRY_COMPARE(m_hub->editorProjects(m_lineDir).size(), 2);
}

// A copy that fails has to report why and leave no half-made project folder behind.
void TestSampleLibrary::copyFailureIsReported()
{
    makeLibrary();
    QVERIFY(refreshCatalogue());
    QVERIFY(downloadNow(Shooter));
    const auto record = m_hub->rig.record(Shooter, QStringLiteral("sample"));
    QFile project(record->installDir + QStringLiteral("/TopDownShooter.quorproj"));
    // WriteOnly empties the existing file first, so the sample's project file holds nothing but
    // the text below.
    QVERIFY(project.open(QIODevice::WriteOnly));
    project.write("not json");
    project.close();
    const QString parent = m_hub->rig.dir.filePath(QStringLiteral("Elsewhere"));
    m_samples->create(Shooter, QStringLiteral("Broken"), parent, QStringLiteral("1.4"));
    QTRY_VERIFY(!m_samples->busy());
    QCOMPARE(m_hub->lastNotice(),
             QStringLiteral("Broken was not created: The sample's project file is not valid."));
    QVERIFY(!QFileInfo::exists(parent + QStringLiteral("/Broken")));
}

// Covers what the library asks its picker and what it does with the answer. The start folder is
// passed on unchanged, the chosen folder comes back with native separators, and an empty answer,
// meaning a cancelled choice, stays empty.
void TestSampleLibrary::browseFolder()
{
    makeLibrary();
    QStringList asked;
    m_pickFolder = [&asked](const QString &title, const QString &start) {
        asked << title << start;
        return start == QLatin1String("/cancel") ? QString() : QStringLiteral("/home/me/Games");
    };
    QCOMPARE(m_samples->browseFolder(QStringLiteral("/start")),
             QDir::toNativeSeparators(QStringLiteral("/home/me/Games")));
    QCOMPARE(asked, QStringList({ "Where to put the project", "/start" }));
    QCOMPARE(m_samples->browseFolder(QStringLiteral("/cancel")), QString());

    // Without a picker of its owner the library chooses nothing and opens no dialog of its own.
    const SampleLibrary unpicked(m_hub->rig.config, m_hub->rig.api.get(), m_hub->rig.manager.get(),
                                 &m_hub->rig.settings, m_hub->engine.engine.get(),
                                 m_hub->projects.get(), m_hub->hooks);
    QCOMPARE(unpicked.browseFolder(QStringLiteral("/start")), QString());
}

// The test class has Q_OBJECT in a .cpp file, so the code moc generates for it has to be included
// below, after the class is defined.
QTEST_MAIN(TestSampleLibrary)
#include "tst_samplelibrary.moc"
