/*
 * Tests for the project library: what it lists, opens, adds, upgrades and registers with the
 * shell. A test first lays out project files, installed lines and settings in a ProjectRig, then
 * calls make(), which builds the library over the engine rig and waits for its first scan. Scans
 * and backups run on the global thread pool and their results arrive through the event loop, so
 * tests wait with settle() or a timed poll before they look at rows. Notices, saves, picker calls
 * and desktop calls are recorded in the rig, and many checks count them to show that a repeated
 * request did nothing.
 */
#include "engine/enginelibrary.h"
#include "engine/fileassociation.h"
#include "engine/projectlibrary.h"
#include "platform/posix/posixshell.h"
#include "platform/shell.h"
#include "tests/support/enginerig.h"
#include "tests/support/files.h"
#include "tests/support/hubrig.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QUrl>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using enginetest::EngineAppId;
using enginetest::EngineRig;
using ql::test::readFile;
using ql::test::writeFile;

namespace {

// The class name below Software\Classes that the default value of .quorproj has to hold once the
// registration went through. associationFailure() spells the same name out inside its refused key,
// so the two have to change together.
const QString progId = QStringLiteral("QuorLaunch.QuorEngineProject");

// Builds the smallest project file a test needs. A null version leaves the engineVersion key out
// altogether, which is how the cases without a version are made, while an empty but non-null
// string would still write the key. An empty name leaves out the name key.
QByteArray projectJson(const QString &version, const QString &name = QString())
{
    QJsonObject object;
    if (!version.isNull())
        object.insert(QStringLiteral("engineVersion"), version);
    if (!name.isEmpty())
        object.insert(QStringLiteral("name"), name);
    return QJsonDocument(object).toJson();
}

// A registry that refuses to write one key's default value, as a locked-down account would.
class RefusingRegistry final : public ql::platform::Registry
{
public:
    // Keeps a reference to the inner registry, which therefore has to outlive this object. The
    // refused key is compared as an exact string, so it has to be spelled with the same letter
    // case and separators as the code under test uses.
    RefusingRegistry(ql::platform::Registry &inner, std::u16string refusedKey)
        : m_inner(inner)
        , m_refused(std::move(refusedKey))
    {
    }
    using Root = ql::platform::RegistryRoot;
    using View = ql::platform::RegistryView;
    std::optional<std::u16string> readString(Root r, View v, const std::u16string &k,
                                             const std::u16string &n) override
    {
        return m_inner.readString(r, v, k, n);
    }
    std::optional<std::uint32_t> readDword(Root r, View v, const std::u16string &k,
                                           const std::u16string &n) override
    {
        return m_inner.readDword(r, v, k, n);
    }
    bool writeString(Root r, View v, const std::u16string &k, const std::u16string &n,
                     const std::u16string &value) override
    {
        // The key alone decides, whatever the root, view or value name, so each string written to
        // that key fails. Returning before the inner call leaves the inner registry as it was, and
        // the other keys of the same registration still go through.
        if (k == m_refused)
            return false;
        return m_inner.writeString(r, v, k, n, value);
    }
    bool writeDword(Root r, View v, const std::u16string &k, const std::u16string &n,
                    std::uint32_t value) override
    {
        return m_inner.writeDword(r, v, k, n, value);
    }
    bool deleteValue(Root r, View v, const std::u16string &k, const std::u16string &n) override
    {
        return m_inner.deleteValue(r, v, k, n);
    }
    bool deleteTree(Root r, View v, const std::u16string &k) override
    {
        return m_inner.deleteTree(r, v, k);
    }
    bool deleteEmptyKey(Root r, View v, const std::u16string &k) override
    {
        return m_inner.deleteEmptyKey(r, v, k);
    }
    bool keyExists(Root r, View v, const std::u16string &k) override
    {
        return m_inner.keyExists(r, v, k);
    }
    std::vector<std::u16string> subkeys(Root r, View v, const std::u16string &k) override
    {
        return m_inner.subkeys(r, v, k);
    }
    std::vector<std::u16string> valueNames(Root r, View v, const std::u16string &k) override
    {
        return m_inner.valueNames(r, v, k);
    }

private:
    // Reads and deletions pass straight to this registry, so a test sees the entries that were
    // really written and not a separate copy.
    ql::platform::Registry &m_inner;
    std::u16string m_refused;
};

// Holds all that a library under test depends on: the engine rig, the folders, the shell, the
// answers of the pickers and the records of what was called. Building it starts neither engine nor
// library, so a test can still write files, install lines and change settings that the first scan
// and the first registration have to see.
struct ProjectRig
{
    ProjectRig()
    {
        // Documents lies in the rig's temporary folder and is not created here; a test that writes
        // no project starts without a workspace on disk, which folders() relies on.
        documents = rig.queue.dir.filePath(QStringLiteral("Documents"));
        workspace = documents + QStringLiteral("/QuorEngine");
        shell = ql::platform::createSystemShell();
    }

    // Builds the library and returns it after its first scan, so that rows can be read at once. A
    // test that passes no registry gets the rig's own. The returned pointer belongs to the rig and
    // is dead after the next make() or a reset of projects.
    ProjectLibrary *make(ql::platform::Registry *registry = nullptr)
    {
        // The old library goes first, so that two of them do not work on the same engine, settings
        // and registry while the new one is built.
        projects.reset();
        // A test may have built the engine already, as status() does to load its catalogue.
        // Building it again here would throw that state away.
        if (!rig.engine)
            rig.make();
        ProjectEnvironment environment;
        environment.registry = registry ? registry : rig.registry.get();
        environment.shell = shell.get();
        environment.desktop = &rig.desktop;
        // The real root of the emulated registry in a temporary folder: the shell notices count.
        environment.classesRoot = classesRootKey();
        environment.programPath = QStringLiteral("/opt/QuorLaunch/quorlaunch");
        environment.documentsFolder = documents;
        // The pickers answer at once with whatever the test put in pickedFolder or pickedFile, and
        // log title, start folder and filter joined by a bar. Both answers start out empty, which
        // stands for a dialog that was cancelled.
        environment.pickFolder = [this](const QString &title, const QString &start) {
            pickerCalls.append(title + u'|' + start);
            return pickedFolder;
        };
        environment.pickFile
            = [this](const QString &title, const QString &start, const QString &filter) {
                  pickerCalls.append(title + u'|' + start + u'|' + filter);
                  return pickedFile;
              };
        // The first hook counts requests to save the settings and the second collects the notices
        // for the user. The lambdas hold this rig's address, so the rig has to stay where it was
        // built.
        LibraryHooks hooks { [this] { ++rig.saves; },
                             [this](const QString &text) {
                                 rig.notices.append(text);
                             } };
        projects = std::make_unique<ProjectLibrary>(rig.engine.get(), &rig.queue.settings, hooks,
                                                    nullptr, environment);
        // The wait's result is dropped here: a scan that hangs shows up in the checks of the test
        // that follows.
        settle();
        return projects.get();
    }

    // Waits until the scan on the pool has ended and its result is applied.
    bool settle() const
    {
        // Runs the event loop while it waits, which a result handed back from the pool needs in
        // order to be applied. Returns at once when no scan is running and gives false after 20
        // seconds, so callers wrap it in QVERIFY.
        return QTest::qWaitFor([this] { return !projects->refreshing(); }, 20000);
    }

    // Writes a project file below the workspace; returns its path.
    QString project(const QString &relative, const QByteArray &content)
    {
        // The path is built with forward slashes; rows and notices show native separators, so
        // tests convert it with QDir::toNativeSeparators before they compare.
        const QString path = workspace + u'/' + relative;
        writeFile(path, content);
        return path;
    }

    QVariantMap map(const QString &path) const { return projects->project(path); }

    EngineRig rig;
    QString documents;
    QString workspace;
    // Declared after rig and before projects: members go in reverse order, so the library is
    // destroyed while the shell, registry and engine it was given still exist.
    std::unique_ptr<ql::platform::Shell> shell;
    std::unique_ptr<ProjectLibrary> projects;
    QString pickedFolder;
    QString pickedFile;
    QStringList pickerCalls;
};

// Reads the unnamed default value of a key under the current user. When nothing can be read it
// gives a null string, which QCOMPARE takes as equal to an empty one, so an expected QString()
// means that no handler or command is set.
QString defaultOf(ql::platform::Registry &registry, const QString &key)
{
    const auto value
        = registry.readString(ql::platform::RegistryRoot::CurrentUser,
                              ql::platform::RegistryView::Default, key.toStdU16String(), u"");
    return value ? QString::fromStdU16String(*value) : QString();
}

} // namespace

// Qt Test runs the private slots in the order they are declared and calls a slot ending in _data
// first, to get the rows for the test of the same name. Each test builds a rig of its own, so none
// depends on what an earlier one left.
class TestProjectLibrary : public QObject
{
    Q_OBJECT

private slots:
    void status_data();
    void status();
    void mapKeys();
    void open();
    void openFile();
    void openFileNotAProject();
    void openFileWhileScanning();
    void openFileAgreesWithTheScanOnHidden_data();
    void openFileAgreesWithTheScanOnHidden();
    void refreshFasterThanAScanStillApplies_data();
    void refreshFasterThanAScanStillApplies();
    void folders();
    void refreshAnnouncesOnlyChanges();
    void refreshRemakesOnlyChangedRows();
    void pickersAndDesktop();
    void upgrade();
    void upgradeWritesOnlyPlainVersions();
    void upgradeNamesWhatTheBackupLeftOut();
    void upgradeFailures();
    void upgradeCancelledByDestruction();
    void association_data();
    void association();
    void associationSwitching();
    void associationFailure();
};

void TestProjectLibrary::status_data()
{
    QTest::addColumn<QStringList>("installed"); // record lines
    QTest::addColumn<QStringList>("offered"); // catalogue lines
    QTest::addColumn<QString>("copy"); // engine copy version, or empty
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("openLine");
    QTest::addColumn<QStringList>("upgradeTo");

    const QStringList none;
    QTest::addRow("nothing installed, line offered")
        << none << QStringList { "1.4" } << "" << projectJson("1.4.2") << "install"
        << "" << none;
    QTest::addRow("nothing installed, not offered")
        << none << none << "" << projectJson("1.4.2") << "missing"
        << "" << none;
    // An offered line alone does not help a project that names no version: without an installed
    // line there is no default to open it with, and nothing says which line to install.
    QTest::addRow("no version, no default")
        << none << QStringList { "1.4" } << "" << projectJson(QString()) << "missing"
        << "" << none;
    QTest::addRow("no version opens the default")
        << QStringList { "1.2" } << none << "" << projectJson(QString()) << "ready"
        << "1.2" << none;
    QTest::addRow("invalid") << QStringList { "1.4" } << none << "" << QByteArray("[]") << "invalid"
                             << "" << none;
    QTest::addRow("ready with an upgrade")
        << QStringList { "1.2", "1.4" } << none << "" << projectJson("1.2.7") << "ready"
        << "1.2" << QStringList { "1.4" };
    // Compared as text, 1.10 would sort before 1.4 and even before 1.2, and so would be no upgrade
    // at all. The numbers have to be compared part by part, and the newest line comes first.
    QTest::addRow("1.10 is newer than 1.4")
        << QStringList { "1.2", "1.4", "1.10" } << none << "" << projectJson("1.2.7") << "ready"
        << "1.2" << QStringList { "1.10", "1.4" };
    QTest::addRow("missing line can still be upgraded")
        << QStringList { "1.4" } << none << "" << projectJson("1.3.0") << "missing"
        << "" << QStringList { "1.4" };
    QTest::addRow("copy with leading zeros opens it")
        << none << none << "01.4.2" << projectJson("1.4.1") << "ready"
        << "1.4" << none;
    // The installed 1.2 is older than the project's 1.4, so it neither opens the project nor
    // appears as an upgrade.
    QTest::addRow("older lines are no upgrade")
        << QStringList { "1.2" } << none << "" << projectJson("1.4.0") << "missing"
        << "" << none;
}

// Runs one row of status_data(). The records, catalogue lines and copy are in place before the
// engine is built, and the project file before the library, so the very first scan has to come to
// the expected status.
void TestProjectLibrary::status()
{
    QFETCH(QStringList, installed);
    QFETCH(QStringList, offered);
    QFETCH(QString, copy);
    QFETCH(QByteArray, content);
    QFETCH(QString, status);
    QFETCH(QString, openLine);
    QFETCH(QStringList, upgradeTo);

    ProjectRig p;
    for (const QString &line : installed)
        p.rig.install(line);
    for (const QString &line : offered)
        p.rig.catalogue.setLine(
            { line, { QStringLiteral("stable") }, line + QStringLiteral(".3"), 7, 1 });
    if (!copy.isEmpty())
        p.rig.addCopy(QStringLiteral("native"), copy, p.rig.copyFolder(QStringLiteral("copy")));
    p.rig.make();
    // The catalogue is loaded into the engine before the library exists. Rows that offer nothing
    // skip this step.
    if (!offered.isEmpty())
        QVERIFY(p.rig.refreshNow());
    const QString path = p.project(QStringLiteral("MyProjects/Orbit/Orbit.quorproj"), content);
    ProjectLibrary *projects = p.make();
    const QVariantMap map = p.map(path);
    // An unknown path gives an empty map, and its absent keys would read as empty strings.
    // Checking this first keeps such a miss apart from a row whose expected openLine is empty.
    QVERIFY(!map.isEmpty());
    QCOMPARE(map.value(QStringLiteral("status")).toString(), status);
    QCOMPARE(map.value(QStringLiteral("openLine")).toString(), openLine);
    QCOMPARE(map.value(QStringLiteral("upgradeTo")).toStringList(), upgradeTo);
    QCOMPARE(projects->projects().size(), 1);
}

// Checks the keys of one project row, including those that are worked out from other values: the
// line from the version, and the thumbnail link from the picture beside the project file.
void TestProjectLibrary::mapKeys()
{
    ProjectRig p;
    const QString path = p.project(QStringLiteral("projects/Orbit/Orbit.quorproj"),
                                   projectJson("01.02.7", "Orbit Game"));
    p.project(QStringLiteral("projects/Orbit/Thumbnail.png"), "png");
    ProjectLibrary *projects = p.make();
    const QVariantMap map = p.map(path);
    QCOMPARE(map.value(QStringLiteral("path")).toString(), QDir::toNativeSeparators(path));
    QCOMPARE(map.value(QStringLiteral("dir")).toString(),
             QDir::toNativeSeparators(QFileInfo(path).absolutePath()));
    QCOMPARE(map.value(QStringLiteral("name")).toString(), QStringLiteral("Orbit Game"));
    QCOMPARE(map.value(QStringLiteral("engineVersion")).toString(), QStringLiteral("01.02.7"));
    // The version is passed on as written, 01.02.7, while the line is normalised to 1.2. Lines are
    // compared as strings, so a leading zero left in would stop the project from matching an
    // installed 1.2.
    QCOMPARE(map.value(QStringLiteral("line")).toString(), QStringLiteral("1.2"));
    // The picture is written after the project file, and its time is the one expected both in the
    // link and in the modified text.
    const QDateTime modified
        = QFileInfo(p.workspace + QStringLiteral("/projects/Orbit/Thumbnail.png")).lastModified();
    // The link ends in the picture's time in seconds. A picture replaced later thus gets a
    // different link, and a view that keeps images by address loads it again.
    QCOMPARE(map.value(QStringLiteral("thumbnail")).toString(),
             QUrl::fromLocalFile(p.workspace + QStringLiteral("/projects/Orbit/Thumbnail.png"))
                     .toString()
                 + QStringLiteral("?v=%1").arg(modified.toSecsSinceEpoch()));
    QCOMPARE(map.value(QStringLiteral("modified")).toString(), modifiedText(modified));
    QCOMPARE(map.value(QStringLiteral("valid")).toBool(), true);
    QCOMPARE(map.value(QStringLiteral("removable")).toBool(), false);
    // Nine keys are checked above; the other three are status, openLine and upgradeTo, which
    // status() covers. A key added to the row has to be counted here too.
    QCOMPARE(map.keys().size(), 12);
    // Looked up by path key: other letter case and separators name the same project.
    QCOMPARE(projects->project(path.toUpper()).value(QStringLiteral("name")).toString(),
             QStringLiteral("Orbit Game"));
    // One extra letter at the end has to miss: the lookup compares the whole path and not its
    // beginning.
    QVERIFY(projects->project(path + QStringLiteral("x")).isEmpty());
}

// Opens a project in each state a caller can meet: unreadable, not listed, without its line, and
// ready. The first two give a notice, the third asks for a choice through choiceNeeded, and only
// the last starts an editor.
void TestProjectLibrary::open()
{
    ProjectRig p;
    const QString dir = p.rig.install(QStringLiteral("1.4"));
    const QString ready
        = p.project(QStringLiteral("MyProjects/A/A.quorproj"), projectJson("1.4.2"));
    const QString missing
        = p.project(QStringLiteral("MyProjects/B/B.quorproj"), projectJson("2.0.0"));
    const QString invalid = p.project(QStringLiteral("MyProjects/C/C.quorproj"), "nope");
    ProjectLibrary *projects = p.make();
    QSignalSpy choice(projects, &ProjectLibrary::choiceNeeded);

    projects->open(invalid);
    QCOMPARE(p.rig.notices.last(),
             QStringLiteral("%1 could not be read as a QuorEngine project.")
                 .arg(QDir::toNativeSeparators(invalid)));
    projects->open(p.workspace + QStringLiteral("/elsewhere.quorproj"));
    QCOMPARE(
        p.rig.notices.last(),
        QStringLiteral("%1 is not a QuorEngine project.")
            .arg(QDir::toNativeSeparators(p.workspace + QStringLiteral("/elsewhere.quorproj"))));
    // Neither refusal may ask the user to choose a version, since there is no readable project to
    // choose one for.
    QCOMPARE(choice.count(), 0);
    projects->open(missing);
    QCOMPARE(choice.count(), 1);
    QCOMPARE(choice.first().first().toString(), QDir::toNativeSeparators(missing));

    const int notices = p.rig.notices.size();
    projects->open(ready);
    p.rig.startedEditors.append(dir + QStringLiteral("/QuorEngine.exe"));
    // The editor writes its run file some time after open() has returned, so the test polls for up
    // to 10 seconds until the project argument is there.
    QTRY_VERIFY_WITH_TIMEOUT(
        readFile(dir + QStringLiteral("/QuorEngine.runs")).contains("--project="), 10000);
    // The whole trimmed file has to be one JSON object. Text of a further run after it would make
    // the parse fail and leave project empty, so this also notices a second start.
    const QJsonObject run
        = QJsonDocument::fromJson(readFile(dir + QStringLiteral("/QuorEngine.runs")).trimmed())
              .object();
    QCOMPARE(run.value(QLatin1String("project")).toString(), QDir::toNativeSeparators(ready));
    // A successful open adds no notice to those counted before it.
    QCOMPARE(p.rig.notices.size(), notices);
}

void TestProjectLibrary::openFile()
{
    ProjectRig p;
    p.rig.install(QStringLiteral("1.4"), false, 0, QString(), false); // makes no editor start
    // The upper-case ending shows that the extension is recognised whatever its letter case, and
    // that the stored path keeps the case it was given.
    const QString outside = p.rig.queue.dir.filePath(QStringLiteral("Games/Demo/Demo.QUORPROJ"));
    QVERIFY(writeFile(outside, projectJson("2.0.1")));
    const QString inside
        = p.project(QStringLiteral("MyProjects/In/In.quorproj"), projectJson("2.0.1"));
    ProjectLibrary *projects = p.make();
    QSignalSpy shown(projects, &ProjectLibrary::showRequested);
    QSignalSpy choice(projects, &ProjectLibrary::choiceNeeded);

    projects->openFile(QDir::toNativeSeparators(outside));
    QVERIFY(p.settle());
    // The path went in with native separators and is stored in clean form with forward slashes, so
    // the second call below, which passes the other form, finds the same entry.
    QCOMPARE(p.rig.queue.settings.engineProjectFiles, QStringList { QDir::cleanPath(outside) });
    QCOMPARE(p.rig.saves, 1);
    QCOMPARE(shown.count(), 1);
    QCOMPARE(choice.count(), 1);
    QCOMPARE(p.map(outside).value(QStringLiteral("removable")).toBool(), true);
    // Handing the same file in again shows the window and opens the project once more, but adds no
    // second entry and saves nothing.
    projects->openFile(outside);
    QVERIFY(p.settle());
    QCOMPARE(p.rig.queue.settings.engineProjectFiles.size(), 1);
    QCOMPARE(p.rig.saves, 1);
    QCOMPARE(shown.count(), 2);

    // A project inside the folders is not added one by one.
    projects->openFile(inside);
    QVERIFY(p.settle());
    QCOMPARE(p.rig.queue.settings.engineProjectFiles.size(), 1);
    QCOMPARE(p.map(inside).value(QStringLiteral("removable")).toBool(), false);

    // forget takes only files added one by one.
    projects->forget(inside);
    QVERIFY(p.settle());
    QCOMPARE(p.rig.saves, 1);
    // The path contains mixed case, so it is the lower-case form that is passed. The entry has to
    // be found regardless of letter case, and the save count rising from 1 to 2 shows that it was
    // removed.
    projects->forget(outside.toUpper() == outside ? outside : outside.toLower());
    QVERIFY(p.settle());
    QCOMPARE(p.rig.queue.settings.engineProjectFiles, QStringList());
    QCOMPARE(p.rig.saves, 2);
    QVERIFY(p.map(outside).isEmpty());
}

// Three kinds of path are refused: an existing file with another extension although its content is
// valid JSON, a project file that does not exist, and a folder. Each has to bring the window up
// once and give exactly one notice, and none may end up in the settings.
void TestProjectLibrary::openFileNotAProject()
{
    ProjectRig p;
    const QString text = p.rig.queue.dir.filePath(QStringLiteral("notes.txt"));
    QVERIFY(writeFile(text, "{}"));
    ProjectLibrary *projects = p.make();
    QStringList order;
    connect(projects, &ProjectLibrary::showRequested, projects,
            [&] { order.append(QStringLiteral("show")); });
    for (const QString &path : { text, p.rig.queue.dir.filePath(QStringLiteral("gone.quorproj")),
                                 p.rig.queue.dir.path() }) {
        order.clear();
        p.rig.notices.clear();
        projects->openFile(path);
        QVERIFY(p.settle());
        order.append(p.rig.notices);
        QCOMPARE(order,
                 (QStringList { QStringLiteral("show"),
                                QStringLiteral("%1 is not a QuorEngine project.")
                                    .arg(QDir::toNativeSeparators(path)) }));
    }
    QVERIFY(p.rig.queue.settings.engineProjectFiles.isEmpty());
}

// Hands two files in while a scan runs. Both have to wait for a list that contains them and then
// open in the order given, and only the one the folder scan cannot reach may be added to the
// settings.
void TestProjectLibrary::openFileWhileScanning()
{
    ProjectRig p;
    // Past the 2000 subfolders a scan searches: only a single-file entry lists it.
    for (int i = 0; i < 2001; ++i)
        QVERIFY(QDir().mkpath(p.workspace
                              + QStringLiteral("/projects/d%1").arg(i, 4, 10, QLatin1Char('0'))));
    const QString late
        = p.project(QStringLiteral("projects/d2000/Late.quorproj"), projectJson("3.0.0"));
    const QString early
        = p.project(QStringLiteral("projects/d0001/Early.quorproj"), projectJson("3.0.0"));
    ProjectLibrary *projects = p.make();
    QSignalSpy shown(projects, &ProjectLibrary::showRequested);
    QSignalSpy choice(projects, &ProjectLibrary::choiceNeeded);
    // Handed in while a scan runs: opened after the scan that lists it.
    projects->refresh();
    // The scan cannot end before the event loop runs, so both calls below surely arrive while it
    // is pending, and the count of shown stays 0 until settle().
    QVERIFY(projects->refreshing());
    projects->openFile(late);
    projects->openFile(early);
    QCOMPARE(shown.count(), 0);
    QVERIFY(p.settle());
    QCOMPARE(shown.count(), 2);
    QCOMPARE(choice.count(), 2);
    // The file handed in first is opened first, although it needs an entry of its own and the
    // second is already found by the scan.
    QCOMPARE(choice.at(0).first().toString(), QDir::toNativeSeparators(late));
    QCOMPARE(p.rig.queue.settings.engineProjectFiles, QStringList { late });
    QCOMPARE(p.map(late).value(QStringLiteral("removable")).toBool(), true);
    QCOMPARE(p.map(early).value(QStringLiteral("removable")).toBool(), false);
}

// Each row places one project below the workspace and says whether the scan passes it over. Names
// that begin with a dot and the Backups folder are left out of the scan, so those projects can be
// listed only through an entry of their own.
void TestProjectLibrary::openFileAgreesWithTheScanOnHidden_data()
{
    QTest::addColumn<QString>("relative"); // below the workspace
    QTest::addColumn<bool>("single"); // listed as a file added one by one
    QTest::addRow("visible") << "MyProjects/Game/Game.quorproj" << false;
    QTest::addRow("hidden file") << "MyProjects/Game/.Game.quorproj" << true;
    QTest::addRow("in a hidden folder") << "MyProjects/.Game/Game.quorproj" << true;
    QTest::addRow("hidden file at the top") << "projects/.Top.quorproj" << true;
    QTest::addRow("in Backups") << "projects/Backups/Old.quorproj" << true;
}

// openFile() has to judge by the same rule as the scan. If it took a hidden file for one the
// folders already cover, the file would neither be added nor appear; if it added a visible one,
// the project would be wrongly marked as removable.
void TestProjectLibrary::openFileAgreesWithTheScanOnHidden()
{
    QFETCH(QString, relative);
    QFETCH(bool, single);
    ProjectRig p;
    const QString path = p.project(relative, projectJson("9.9.0"));
    ProjectLibrary *projects = p.make();
    QCOMPARE(projects->projects().size(), single ? 0 : 1);
    // Whatever the scan leaves out is added one by one, and listed once either way.
    for (int i = 0; i < 2; ++i) {
        projects->openFile(path);
        QVERIFY(p.settle());
    }
    QCOMPARE(p.rig.queue.settings.engineProjectFiles,
             single ? QStringList { QDir::cleanPath(path) } : QStringList());
    QCOMPARE(projects->projects().size(), 1);
    QCOMPARE(p.map(path).value(QStringLiteral("removable")).toBool(), single);
}

namespace {

// Holds the pool's one thread (see hubrig::PoolGate) with a task queued behind the work already
// waiting, so that the work handed to the pool after it waits too.
class PoolHold
{
public:
    PoolHold()
    {
        // The task takes its own share of the semaphore, so the semaphore lives on even if this
        // object is gone before the pool gets to the task. A release that comes before the task
        // starts is not lost either: the count is then 1 and acquire() passes at once.
        QThreadPool::globalInstance()->start([gate = m_gate] { gate->acquire(); });
    }
    // A check that fails returns from the test early. Letting go here keeps the pool's thread from
    // staying blocked for the tests that follow.
    ~PoolHold() { release(); }
    void release()
    {
        // Only the first call adds to the semaphore, so an explicit release() followed by the
        // destructor counts once. The flag is a plain bool, so release() belongs to one thread.
        if (!std::exchange(m_released, true))
            m_gate->release();
    }

private:
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    bool m_released = false;
};

// Reduces a project list to its names in sorted order, so that a comparison does not depend on the
// order of the rows.
QStringList namesOf(const QVariantList &projects)
{
    QStringList names;
    for (const QVariant &project : projects)
        names.append(project.toMap().value(QStringLiteral("name")).toString());
    names.sort();
    return names;
}

} // namespace

// Each row names what reaches the library between the request for a scan and the scan's start.
void TestProjectLibrary::refreshFasterThanAScanStillApplies_data()
{
    QTest::addColumn<QString>("meanwhile"); // what arrives while the scan waits for the pool
    QTest::addRow("only repeats") << "";
    QTest::addRow("a project handed in") << "open";
    QTest::addRow("a folder added") << "folder";
}

// If each new request discarded the scan under way, a view that refreshes faster than the disk
// answers would never show anything. The test holds the pool so that requests pile up, then checks
// that the first scan is still applied, unless the folder list changed meanwhile.
void TestProjectLibrary::refreshFasterThanAScanStillApplies()
{
    QFETCH(QString, meanwhile);
    ProjectRig p;
    ProjectLibrary *projects = p.make();
    // Written after make() has settled, so the library does not know these projects yet and the
    // next scan has something to announce. The files hold no name, so Slow and Other are taken
    // from the path.
    const QString slow
        = p.project(QStringLiteral("MyProjects/Slow/Slow.quorproj"), projectJson("9.9.0"));
    const QString added = p.rig.queue.dir.filePath(QStringLiteral("Work"));
    QVERIFY(writeFile(added + QStringLiteral("/Other/Other.quorproj"), projectJson("9.9.0")));
    QSignalSpy shown(projects, &ProjectLibrary::showRequested);
    QSignalSpy choice(projects, &ProjectLibrary::choiceNeeded);
    // Stores the names at each announcement, which shows how many lists were published and also
    // what each of them held.
    QList<QStringList> published;
    connect(projects, &ProjectLibrary::projectsChanged, projects,
            [&] { published.append(namesOf(projects->projects())); });

    // The scan waits for the pool while the view's timer asks again, as a slow disk makes it
    // wait; the scan asked for meanwhile then waits behind another hold.
    hubrig::PoolGate gate;
    projects->refresh();
    QVERIFY(projects->refreshing());
    if (meanwhile == u"open")
        projects->openFile(slow);
    else if (meanwhile == u"folder")
        projects->addFolderPath(added);
    projects->refresh();
    PoolHold next;
    gate.release();

    if (meanwhile == u"folder") {
        // The first scan did not look in the new folder: only the scan of the new list shows.
        next.release();
        QVERIFY(p.settle());
        // Exactly one list is published and it holds both projects. A result of the first scan
        // would have shown Slow alone, from a folder list that was already out of date.
        QCOMPARE(published,
                 QList<QStringList> {
                     (QStringList { QStringLiteral("Other"), QStringLiteral("Slow") }) });
        return;
    }
    // The first scan lands while the next one still waits.
    QTRY_VERIFY(!p.map(slow).isEmpty());
    // The project is listed while refreshing() is still true. This is the proof that the first
    // result was applied and did not wait for the scan behind it.
    QVERIFY(projects->refreshing());
    QCOMPARE(published, QList<QStringList> { QStringList { QStringLiteral("Slow") } });
    if (meanwhile == u"open") {
        QTRY_COMPARE(shown.count(), 1);
        QCOMPARE(choice.count(), 1);
        QCOMPARE(choice.first().first().toString(), QDir::toNativeSeparators(slow));
    }
    next.release();
    QVERIFY(p.settle());
    // The second scan finds the same project, so it publishes nothing further, and the file handed
    // in is not opened a second time.
    QCOMPARE(published.size(), 1);
    QCOMPARE(shown.count(), meanwhile == u"open" ? 1 : 0);
}

// Follows the folder list from the two built-in folders through adding, refused additions and
// removal. The counts of saves and announcements after each step show which calls changed
// something.
void TestProjectLibrary::folders()
{
    ProjectRig p;
    ProjectLibrary *projects = p.make();
    const QVariantList initial = projects->folders();
    QCOMPARE(initial.size(), 2);
    QCOMPARE(initial[0].toMap().value(QStringLiteral("path")).toString(),
             QDir::toNativeSeparators(p.workspace + QStringLiteral("/MyProjects")));
    QCOMPARE(initial[1].toMap().value(QStringLiteral("path")).toString(),
             QDir::toNativeSeparators(p.workspace + QStringLiteral("/projects")));
    QCOMPARE(initial[0].toMap().value(QStringLiteral("removable")).toBool(), false);
    // Both built-in folders are listed although nothing of the workspace exists on disk; listing
    // them must not create it.
    QVERIFY(!QDir(p.workspace).exists());

    QSignalSpy changed(projects, &ProjectLibrary::projectsChanged);
    const QString added = p.rig.queue.dir.filePath(QStringLiteral("Work"));
    QVERIFY(QDir().mkpath(added));
    // A folder without projects still changes the folder list, and that is announced.
    projects->addFolderPath(added + QStringLiteral("/"));
    QVERIFY(p.settle());
    // The closing slash is dropped before the path is stored, so the same folder with and without
    // it makes one entry.
    QCOMPARE(p.rig.queue.settings.engineProjectFolders, QStringList { added });
    QCOMPARE(changed.count(), 1);
    QCOMPARE(projects->folders().last().toMap().value(QStringLiteral("removable")).toBool(), true);
    // The same folder in other letter case, the workspace's own folder and a missing one add
    // nothing.
    QVERIFY(QDir().mkpath(p.workspace + QStringLiteral("/MyProjects")));
    projects->addFolderPath(added.toUpper() == added ? added : added.toLower());
    QVERIFY(p.settle());
    projects->addFolderPath(p.workspace + QStringLiteral("/MyProjects"));
    QVERIFY(p.settle());
    projects->addFolderPath(p.rig.queue.dir.filePath(QStringLiteral("missing")));
    QVERIFY(p.settle());
    QCOMPARE(p.rig.queue.settings.engineProjectFolders, QStringList { added });
    QCOMPARE(p.rig.saves, 1);
    QCOMPARE(changed.count(), 1);

    // Projects in an added folder are found one level down.
    QVERIFY(writeFile(added + QStringLiteral("/Game/Game.quorproj"), projectJson("1.4.0")));
    projects->refresh();
    QVERIFY(p.settle());
    QCOMPARE(projects->projects().size(), 1);
    QCOMPARE(changed.count(), 2);

    // A built-in folder cannot be removed: the save count stays at 1.
    projects->removeFolder(p.workspace + QStringLiteral("/MyProjects"));
    QVERIFY(p.settle());
    QCOMPARE(p.rig.saves, 1);
    projects->removeFolder(QDir::toNativeSeparators(added));
    QVERIFY(p.settle());
    QCOMPARE(p.rig.saves, 2);
    QCOMPARE(projects->folders().size(), 2);
    QCOMPARE(projects->projects().size(), 0);
    // The removal takes away a folder and its one project, yet it is announced once and not once
    // for each.
    QCOMPARE(changed.count(), 3);
}

// projectsChanged has to come only when the list really differs, because views rebuild on it.
// Unchanged rescans and engine rebuilds stay silent; a new thumbnail and a newly installed line
// each count once.
void TestProjectLibrary::refreshAnnouncesOnlyChanges()
{
    ProjectRig p;
    const QString path = p.project(QStringLiteral("MyProjects/A/A.quorproj"), projectJson("1.4.0"));
    ProjectLibrary *projects = p.make();
    QSignalSpy changed(projects, &ProjectLibrary::projectsChanged);
    projects->refresh();
    QVERIFY(p.settle());
    QCOMPARE(changed.count(), 0);
    // The engine's lines changing without effect on the projects announce nothing either.
    p.rig.engine->rebuild();
    QCOMPARE(changed.count(), 0);
    QVERIFY(writeFile(QFileInfo(path).absolutePath() + QStringLiteral("/Thumbnail.png"), "png"));
    QFile thumbnail(QFileInfo(path).absolutePath() + QStringLiteral("/Thumbnail.png"));
    // Qt sets a file's time only on an open file. Two minutes ahead puts it clearly past the times
    // already scanned, even where these are compared in whole seconds or minutes.
    QVERIFY(thumbnail.open(QIODevice::ReadWrite));
    QVERIFY(thumbnail.setFileTime(QDateTime::currentDateTime().addSecs(120),
                                  QFileDevice::FileModificationTime));
    thumbnail.close();
    projects->refresh();
    QVERIFY(p.settle());
    QCOMPARE(changed.count(), 1);
    QVERIFY(!p.map(path).value(QStringLiteral("thumbnail")).toString().isEmpty());
    // A line that gets installed changes the project's status through the engine's signal.
    p.rig.install(QStringLiteral("1.4"));
    // No settle() follows, because the status is worked out again from the rows at hand within the
    // rebuild, without a scan of the disk.
    p.rig.engine->rebuild();
    QCOMPARE(changed.count(), 2);
    QCOMPARE(p.map(path).value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
}

// Rows of projects that did not change are kept from the last list; a changed project file,
// and a change to what every row depends on (a line installed), show at the next rebuild.
void TestProjectLibrary::refreshRemakesOnlyChangedRows()
{
    ProjectRig p;
    const QString a
        = p.project(QStringLiteral("MyProjects/A/A.quorproj"), projectJson("1.4.0", u"Alpha"_qs));
    const QString b
        = p.project(QStringLiteral("MyProjects/B/B.quorproj"), projectJson("1.4.0", u"Beta"_qs));
    ProjectLibrary *projects = p.make();
    QCOMPARE(projects->projects().size(), 2);
    const QVariantMap before = p.map(b);
    QSignalSpy changed(projects, &ProjectLibrary::projectsChanged);
    // Rewriting the file within the same second could leave its time as it was, so the time is
    // moved two minutes ahead to make the change visible to the scan.
    QVERIFY(writeFile(a, projectJson("1.4.0", u"Alpha Two"_qs)));
    QFile file(a);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(120),
                             QFileDevice::FileModificationTime));
    file.close();
    projects->refresh();
    QVERIFY(p.settle());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(p.map(a).value(QStringLiteral("name")).toString(), u"Alpha Two"_qs);
    QCOMPARE(p.map(b), before);
    QCOMPARE(p.map(b).value(QStringLiteral("status")).toString(), QStringLiteral("missing"));
    // Installing the line changes both rows, though neither project file changed.
    p.rig.install(QStringLiteral("1.4"));
    p.rig.engine->rebuild();
    QCOMPARE(changed.count(), 2);
    QCOMPARE(p.map(a).value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
    QCOMPARE(p.map(b).value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
    QCOMPARE(p.map(b).value(QStringLiteral("openLine")).toString(), QStringLiteral("1.4"));
}

// Covers the calls that go through the pickers and the desktop. With empty answers both add calls
// only ask, starting in the workspace, and nothing is saved; with a picked folder the path is
// stored as if it had been passed to addFolderPath().
void TestProjectLibrary::pickersAndDesktop()
{
    ProjectRig p;
    ProjectLibrary *projects = p.make();
    projects->addFolder();
    QVERIFY(p.settle());
    projects->addProject();
    QVERIFY(p.settle());
    QCOMPARE(p.pickerCalls,
             (QStringList { QStringLiteral("Add a folder of QuorEngine projects|") + p.workspace,
                            QStringLiteral("Add a QuorEngine project|") + p.workspace
                                + QStringLiteral("|QuorEngine projects (*.quorproj)") }));
    QCOMPARE(p.rig.saves, 0);
    const QString folder = p.rig.queue.dir.filePath(QStringLiteral("Picked"));
    QVERIFY(writeFile(folder + QStringLiteral("/P/P.quorproj"), projectJson(QString())));
    p.pickedFolder = folder;
    projects->addFolder();
    QVERIFY(p.settle());
    QCOMPARE(p.rig.queue.settings.engineProjectFolders, QStringList { folder });

    const QString file = folder + QStringLiteral("/P/P.quorproj");
    projects->showInFolder(file);
    // The Backups folder does not exist yet, since no upgrade has run. It has to be made before
    // the desktop is asked to open it.
    projects->openBackups();
    QVERIFY(QDir(p.workspace + QStringLiteral("/Backups")).exists());
    QCOMPARE(
        p.rig.desktop.calls,
        (QStringList { QStringLiteral("select ") + QDir::toNativeSeparators(file),
                       QStringLiteral("folder ")
                           + QDir::toNativeSeparators(p.workspace + QStringLiteral("/Backups")) }));
    // No line was installed in this rig, so there is no editor to make a project with and a notice
    // takes its place.
    projects->newProject();
    QCOMPARE(p.rig.notices.last(), QStringLiteral("Install QuorEngine first."));
}

void TestProjectLibrary::upgrade()
{
    ProjectRig p;
    p.rig.install(QStringLiteral("1.2"));
    const QString dir14 = p.rig.install(QStringLiteral("1.4"), true, 1, QStringLiteral("1.4.3"));
    // The file is written by hand with odd spacing, a further key and a closing line break. The
    // comparison below is byte for byte, so an upgrade that parsed the file and wrote it out
    // afresh would fail.
    const QByteArray content
        = "{\n  \"name\": \"Orbit\",\n  \"engineVersion\" : \"1.2.7\",\n  \"scenes\": [\"a\"]\n}\n";
    const QString path = p.project(QStringLiteral("MyProjects/Orbit/Orbit.quorproj"), content);
    p.project(QStringLiteral("MyProjects/Orbit/Source/main.qs"), "code");
    p.project(QStringLiteral("MyProjects/Orbit/build/out.bin"), "built");
    ProjectLibrary *projects = p.make();
    QSignalSpy busy(projects, &ProjectLibrary::busyChanged);

    projects->upgrade(path, QStringLiteral("1.2"));
    QCOMPARE(p.rig.notices.last(),
             QStringLiteral("This project cannot be upgraded to QuorEngine 1.2."));
    projects->upgrade(path, QStringLiteral("1.4"));
    // The busy state has to be set before upgrade() returns, as it is what keeps the second call
    // below from starting another backup.
    QCOMPARE(projects->busy(), true);
    QCOMPARE(projects->busyText(), QStringLiteral("Backing up Orbit"));
    // One at a time.
    projects->upgrade(path, QStringLiteral("1.4"));
    QTRY_COMPARE_WITH_TIMEOUT(projects->busy(), false, 10000);
    QVERIFY(p.settle());
    // One change to busy and one back. A second upgrade let through would give more changes, and a
    // second folder in Backups.
    QCOMPARE(busy.count(), 2);
    QCOMPARE(projects->busyText(), QString());

    const QStringList backups = QDir(p.workspace + QStringLiteral("/Backups"))
                                    .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(backups.size(), 1);
    QVERIFY(backups.first().startsWith(QStringLiteral("Orbit (QuorEngine 1.2) ")));
    const QString backup = p.workspace + QStringLiteral("/Backups/") + backups.first();
    QCOMPARE(readFile(backup + QStringLiteral("/Orbit.quorproj")), content);
    QCOMPARE(readFile(backup + QStringLiteral("/Source/main.qs")), QByteArray("code"));
    // The build folder is left out of the backup, whereas the sources beside it are copied.
    QVERIFY(!QFile::exists(backup + QStringLiteral("/build/out.bin")));
    QCOMPARE(readFile(path), QByteArray(content).replace("1.2.7", "1.4.3"));
    QCOMPARE(
        p.rig.notices.last(),
        QStringLiteral("Orbit now opens with QuorEngine 1.4. Its 1.2 version is backed up in %1.")
            .arg(QDir::toNativeSeparators(backup)));
    // The row shows the new line without a refresh() by the test: the upgrade itself brings the
    // list up to date.
    QCOMPARE(p.map(path).value(QStringLiteral("line")).toString(), QStringLiteral("1.4"));
    p.rig.startedEditors.append(dir14 + QStringLiteral("/QuorEngine.exe"));
    QTRY_VERIFY_WITH_TIMEOUT(
        readFile(dir14 + QStringLiteral("/QuorEngine.runs")).contains("Orbit.quorproj"), 10000);
}

// A project folder can hold things that are no plain files. The link has to be copied as a link,
// the pipe must be skipped without being opened for reading, and the closing notice has to name
// what was skipped.
void TestProjectLibrary::upgradeNamesWhatTheBackupLeftOut()
{
    ProjectRig p;
    p.rig.install(QStringLiteral("1.2"));
    const QString dir14 = p.rig.install(QStringLiteral("1.4"), true, 1, QStringLiteral("1.4.3"));
    const QString path
        = p.project(QStringLiteral("MyProjects/Pipes/Pipes.quorproj"), projectJson("1.2.0"));
    const QString folder = QFileInfo(path).absolutePath();
    // A pipe a tool left in the project, and a link to nothing: neither stops the upgrade.
    const QByteArray pipe = QFile::encodeName(folder + QStringLiteral("/Live"));
    QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    // Should a backup still wait on the pipe when the case ends, a writer that comes and goes
    // lets it finish, so that a failure here does not hang the whole run.
    const auto unblock = qScopeGuard([pipe] {
        // Without a reader, a write-only open with O_NONBLOCK fails at once, so the guard cannot
        // hang itself. With a reader waiting, the open succeeds and the close gives that reader
        // its end of file. The guard is declared after the rig and so runs before the rig is
        // destroyed.
        const int fd = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    QVERIFY(QFile::link(QStringLiteral("Gone"), folder + QStringLiteral("/Gone.lnk")));
    ProjectLibrary *projects = p.make();
    projects->upgrade(path, QStringLiteral("1.4"));
    QVERIFY(projects->busy());
    QTRY_COMPARE_WITH_TIMEOUT(projects->busy(), false, 10000);
    QVERIFY(p.settle());
    const QStringList backups = QDir(p.workspace + QStringLiteral("/Backups"))
                                    .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(backups.size(), 1);
    const QString backup = p.workspace + QStringLiteral("/Backups/") + backups.first();
    // The link is made with the relative target Gone, and Qt resolves it against the folder the
    // link is in. A result inside the backup shows that the relative text was copied; a rewritten
    // target would point back into the project.
    QCOMPARE(QFileInfo(backup + QStringLiteral("/Gone.lnk")).symLinkTarget(),
             backup + QStringLiteral("/Gone"));
    QVERIFY(!QFileInfo(backup + QStringLiteral("/Live")).exists());
    QCOMPARE(p.rig.notices.last(),
             QStringLiteral("Pipes now opens with QuorEngine 1.4. Its 1.2 version is backed up in "
                            "%1. Left out of the backup: Live (not a file, folder or link).")
                 .arg(QDir::toNativeSeparators(backup)));
    QCOMPARE(p.map(path).value(QStringLiteral("line")).toString(), QStringLiteral("1.4"));
    p.rig.startedEditors.append(dir14 + QStringLiteral("/QuorEngine.exe"));
    QTRY_VERIFY_WITH_TIMEOUT(
        readFile(dir14 + QStringLiteral("/QuorEngine.runs")).contains("Pipes.quorproj"), 10000);
}

void TestProjectLibrary::upgradeWritesOnlyPlainVersions()
{
    ProjectRig p;
    p.rig.install(QStringLiteral("1.2"));
    p.rig.install(QStringLiteral("1.4"), true, 1, QStringLiteral("1.4.3\",\"hack\":\"1"), false);
    const QString path
        = p.project(QStringLiteral("MyProjects/Orbit/Orbit.quorproj"), projectJson("1.2.7"));
    ProjectLibrary *projects = p.make();
    projects->upgrade(path, QStringLiteral("1.4"));
    QTRY_COMPARE_WITH_TIMEOUT(projects->busy(), false, 10000);
    QVERIFY(p.settle());
    const QJsonObject written = QJsonDocument::fromJson(readFile(path)).object();
    QCOMPARE(written.value(QLatin1String("engineVersion")).toString(), QStringLiteral("1.4.0"));
    QVERIFY(!written.contains(QLatin1String("hack")));
}

// An upgrade can fail before or after its backup exists. In both cases the project file keeps its
// content, but only in the second does a backup remain and get named in the notice.
void TestProjectLibrary::upgradeFailures()
{
    ProjectRig p;
    p.rig.install(QStringLiteral("1.2"));
    p.rig.install(QStringLiteral("1.4"), true, 1, QStringLiteral("1.4.3"), false);
    const QByteArray content = projectJson("1.2.7", "Orbit");
    const QString path = p.project(QStringLiteral("MyProjects/Orbit/Orbit.quorproj"), content);
    ProjectLibrary *projects = p.make();

    // The backup cannot be made: the project stays as it was and no backup is left.
    QVERIFY(writeFile(p.workspace + QStringLiteral("/Backups"), "in the way"));
    projects->upgrade(path, QStringLiteral("1.4"));
    QTRY_COMPARE_WITH_TIMEOUT(projects->busy(), false, 10000);
    QVERIFY(p.settle());
    QVERIFY(p.rig.notices.last().startsWith(
        QStringLiteral("Orbit was not upgraded: Could not create ")));
    QCOMPARE(readFile(path), content);
    QVERIFY(QFile::remove(p.workspace + QStringLiteral("/Backups")));

    // The rewrite fails: the backup stays and the notice names it.
    projects->upgrade(path, QStringLiteral("1.4"));
    // The file is spoilt after upgrade() has accepted the project. The refusal therefore has to
    // come from reading the file again at the rewrite, not from the row that was listed earlier.
    QVERIFY(writeFile(path, "no longer a project"));
    QTRY_COMPARE_WITH_TIMEOUT(projects->busy(), false, 10000);
    QVERIFY(p.settle());
    const QStringList backups = QDir(p.workspace + QStringLiteral("/Backups"))
                                    .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(backups.size(), 1);
    QCOMPARE(
        p.rig.notices.last(),
        QStringLiteral(
            "Orbit was not upgraded: %1 is not a QuorEngine project file. The backup is in %2.")
            .arg(QDir::toNativeSeparators(path),
                 QDir::toNativeSeparators(p.workspace + QStringLiteral("/Backups/")
                                          + backups.first())));
    QCOMPARE(readFile(path), QByteArray("no longer a project"));
}

// Destroying the library during a backup has to stop the work, clear away what was copied and
// leave the project at its old version.
void TestProjectLibrary::upgradeCancelledByDestruction()
{
    ProjectRig p;
    p.rig.install(QStringLiteral("1.2"));
    p.rig.install(QStringLiteral("1.4"), true, 1, QStringLiteral("1.4.3"), false);
    const QString path
        = p.project(QStringLiteral("MyProjects/Big/Big.quorproj"), projectJson("1.2.0"));
    // With 3000 files the copy takes long enough for the library to be destroyed before it is
    // done.
    for (int i = 0; i < 3000; ++i)
        p.project(QStringLiteral("MyProjects/Big/Assets/a%1.bin").arg(i), "x");
    ProjectLibrary *projects = p.make();
    projects->upgrade(path, QStringLiteral("1.4"));
    p.projects.reset();
    // The task on the pool outlives the library for a moment. Without this wait the check could
    // look while files are still being copied or removed.
    QThreadPool::globalInstance()->waitForDone();
    // Hidden entries count as well, so a half-made backup under a hidden name would fail the test.
    // The check also holds if the folder was not made at all.
    QVERIFY(QDir(p.workspace + QStringLiteral("/Backups"))
                .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QCOMPARE(QJsonDocument::fromJson(readFile(path))
                 .object()
                 .value(QLatin1String("engineVersion"))
                 .toString(),
             QStringLiteral("1.2.0"));
}

// The extension is registered only if the setting is on and an editor is recorded. The stale rows
// start with older entries, which have to be replaced when both hold and taken back otherwise.
void TestProjectLibrary::association_data()
{
    QTest::addColumn<bool>("setting");
    QTest::addColumn<bool>("record");
    QTest::addColumn<bool>(
        "stale"); // our entries from an earlier start, another program's before them
    QTest::addColumn<bool>("registered");
    QTest::addRow("on with an editor") << true << true << false << true;
    QTest::addRow("on without an editor") << true << false << false << false;
    QTest::addRow("on without an editor clears old entries") << true << false << true << false;
    QTest::addRow("off with an editor clears old entries") << false << true << true << false;
    QTest::addRow("on with an editor over old entries") << true << true << true << true;
}

// Runs one row of association_data() and looks at the registry itself as well as at the library's
// answers. fileAssociation() gives the setting, associated() what is really in force, so the two
// differ when the setting is on without an editor.
void TestProjectLibrary::association()
{
    QFETCH(bool, setting);
    QFETCH(bool, record);
    QFETCH(bool, stale);
    QFETCH(bool, registered);
    ProjectRig p;
    ql::platform::Registry &registry = *p.rig.registry;
    if (stale) {
        // The other program's handler is written before the older registration, so that this
        // registration finds it as the earlier owner. The rows that clear old entries expect
        // exactly this value to be back.
        registry.writeString(ql::platform::RegistryRoot::CurrentUser,
                             ql::platform::RegistryView::Default, u"Software\\Classes\\.quorproj",
                             u"", u"Other.Handler");
        registerFileAssociation(registry, *p.shell, classesRootKey(),
                                QStringLiteral("/old/place/quorlaunch"));
    }
    if (record)
        p.rig.install(QStringLiteral("1.4"), false, 0, QString(), false);
    p.rig.queue.settings.engineFileAssociation = setting;
    // Counted after the stale entries were set up, so that a notice from that registration is not
    // taken for one of the library.
    const int before = ql::platform::associationNoticeCount();
    ProjectLibrary *projects = p.make();
    QCOMPARE(projects->associated(), registered);
    QCOMPARE(projects->fileAssociation(), setting);
    const QString command = defaultOf(
        registry, QStringLiteral("Software\\Classes\\%1\\shell\\open\\command").arg(progId));
    // The last %1 belongs to the command: the shell puts the path of the opened file there. The
    // program path is the current one, so in the row with old entries /old/place has to be gone.
    QCOMPARE(command,
             registered ? QStringLiteral("\"/opt/QuorLaunch/quorlaunch\" --open-project \"%1\"")
                        : QString());
    QCOMPARE(defaultOf(registry, QStringLiteral("Software\\Classes\\.quorproj")),
             registered ? progId : (stale ? QStringLiteral("Other.Handler") : QString()));
    const int notices = ql::platform::associationNoticeCount() - before;
    // The shell is told once when entries are written or cleared. With nothing registered and
    // nothing old to clear, it is told nothing.
    QCOMPARE(notices, (registered || stale) ? 1 : 0);

    // Later rebuilds with the same wish write nothing and tell the shell nothing.
    QSignalSpy changed(projects, &ProjectLibrary::associationChanged);
    projects->refresh();
    QVERIFY(p.settle());
    p.rig.engine->rebuild();
    QCOMPARE(changed.count(), 0);
    QCOMPARE(ql::platform::associationNoticeCount() - before, notices);
}

// Switches the association at run time: by the first editor, by the setting, and by another
// program. The signal count goes from 1 after the editor to 3 after off and on again, and only
// these last two steps save the settings.
void TestProjectLibrary::associationSwitching()
{
    ProjectRig p;
    ql::platform::Registry &registry = *p.rig.registry;
    ProjectLibrary *projects = p.make();
    QSignalSpy changed(projects, &ProjectLibrary::associationChanged);
    QCOMPARE(projects->associated(), false);
    // The first editor record turns the wish on at the next rebuild.
    p.rig.install(QStringLiteral("1.4"), false, 0, QString(), false);
    p.rig.engine->rebuild();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(projects->associated(), true);

    // The setting is on already, so setting it again must neither signal nor save.
    projects->setFileAssociation(true);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(p.rig.saves, 0);
    projects->setFileAssociation(false);
    QCOMPARE(projects->associated(), false);
    // No other program had the extension before, so nothing is to be restored and the whole key
    // has to go.
    QVERIFY(!registry.keyExists(ql::platform::RegistryRoot::CurrentUser,
                                ql::platform::RegistryView::Default,
                                u"Software\\Classes\\.quorproj"));
    projects->setFileAssociation(true);
    QCOMPARE(changed.count(), 3);
    QCOMPARE(p.rig.saves, 2);
    QCOMPARE(projects->associated(), true);

    // Another program takes the extension: `associated` follows without a signal.
    registry.writeString(ql::platform::RegistryRoot::CurrentUser,
                         ql::platform::RegistryView::Default, u"Software\\Classes\\.quorproj", u"",
                         u"Thief.Project");
    // The answer is read from the registry at the time of the call. A remembered value would go on
    // claiming the extension after another program took it.
    QCOMPARE(projects->associated(), false);
    QCOMPARE(changed.count(), 3);
}

// One refused write, that of the command key, has to count as a failure of the whole registration:
// one notice for the user, associated() false and no word to the shell about a change.
void TestProjectLibrary::associationFailure()
{
    ProjectRig p;
    RefusingRegistry refusing(
        *p.rig.registry, u"Software\\Classes\\QuorLaunch.QuorEngineProject\\shell\\open\\command");
    p.rig.install(QStringLiteral("1.4"), false, 0, QString(), false);
    const int before = ql::platform::associationNoticeCount();
    ProjectLibrary *projects = p.make(&refusing);
    QCOMPARE(
        p.rig.notices,
        QStringList { QStringLiteral("Windows did not let QuorLaunch open .quorproj files.") });
    QCOMPARE(projects->associated(), false);
    QCOMPARE(ql::platform::associationNoticeCount(), before);
    // Not tried again until the setting is switched or the program restarts.
    projects->refresh();
    QVERIFY(p.settle());
    // Repeating the attempt at each rebuild would give the user the same notice again and again,
    // so the count has to stay at 1 after a refresh.
    QCOMPARE(p.rig.notices.size(), 1);
}

// Runs the tests with a core application and no window system, which still gives the event loop
// that scans and upgrades need. The moc output is included below because the Q_OBJECT class is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestProjectLibrary)
#include "tst_projectlibrary.moc"
