#include "delivery/digest.h"
#include "engine/projectpacks.h"
#include "tests/support/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

using ql::test::readFile;

namespace {

// A failed QVERIFY2 returns from this helper only. The test is marked as failed, but the caller
// goes on with its next line, so a later failure in the same test may merely follow from this one.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY2(ql::test::writeFile(path, bytes), qPrintable(path));
}

// Text that is not a JSON object gives an empty object, so a broken record shows up as missing
// values in the comparisons that follow and not as a crash.
QJsonObject readJson(const QString &path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

// The title is the id plus " Pack", which is why the expected messages speak of "ForestKit Pack"
// while folders and records use "ForestKit".
QByteArray packJson(const QString &id, const QString &version, const QString &minEngine = {},
                    const QStringList &depends = {})
{
    QJsonObject object { { QStringLiteral("id"), id }, { QStringLiteral("version"), version } };
    if (!minEngine.isEmpty())
        object.insert(QStringLiteral("minEngineVersion"), minEngine);
    // A list that holds one empty string is not an empty list, so { "" } still writes "depends":
    // [""]; the row "empty dependency" relies on this.
    if (!depends.isEmpty())
        object.insert(QStringLiteral("depends"), QJsonArray::fromStringList(depends));
    object.insert(QStringLiteral("title"), id + QStringLiteral(" Pack"));
    return QJsonDocument(object).toJson();
}

// The freedesktop trash in the home folder, where Qt puts what it moves to the trash here.
QString homeTrash()
{
    // Computed on each call and not kept in a constant, because the location changes once
    // initTestCase() has switched on the test mode.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Trash");
}

// The trash record of a folder that went to the trash from `original`, or "" when none.
QString trashedCopyOf(const QString &original)
{
    // Each trashed item has a small text record in info/ and its content under the same base name
    // in files/. The item may have been renamed on its way in, so the record's Path line is what
    // identifies it.
    QDirIterator it(homeTrash() + QStringLiteral("/info"), { QStringLiteral("*.trashinfo") },
                    QDir::Files);
    while (it.hasNext()) {
        const QString info = it.next();
        const QByteArray text = readFile(info);
        // The path may be stored percent-encoded or as plain UTF-8, so both forms are accepted.
        // The closing line feed makes the match exact: a search for .../Packs/ForestKit does not
        // hit the record of .../Packs/ForestKit.updating.
        if (text.contains("Path=" + QUrl::toPercentEncoding(original, "/") + "\n")
            || text.contains("Path=" + original.toUtf8() + "\n")) {
            // completeBaseName() cuts off the last suffix only: "ForestKit.updating.trashinfo"
            // gives "ForestKit.updating". baseName() would stop at the first dot and give
            // "ForestKit", which is another folder.
            const QString name = QFileInfo(info).completeBaseName();
            const QString copy = homeTrash() + QStringLiteral("/files/") + name;
            // The first matching record decides. Where its folder is gone, as after a test has
            // deleted the trashed copy but not the record, the answer is the empty string.
            return QFileInfo(copy).isDir() ? copy : QString();
        }
    }
    return {};
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot with a matching _data
// slot once per row. init() runs before each of these runs, so no test may count on files that an
// earlier one left in the project. The trash is the exception: it is shared by the whole run,
// which is why tests delete what they put there.
class TestProjectPacks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void manifest_data();
    void manifest();
    void versions_data();
    void versions();
    void engineCheck_data();
    void engineCheck();
    void dependencies();
    void alreadyInProject();
    void rewrites();
    void rewrittenText_data();
    void rewrittenText();
    void linkedFileInDownloadIsNotCopied_data();
    void linkedFileInDownloadIsNotCopied();
    void referenceLength_data();
    void referenceLength();
    void copiedFilesAndRecord();
    void projectPathRoot_data();
    void projectPathRoot();
    void largeFile();
    void cancelled();
    void packsFolderCannotBeMade();
    void unwritableFile();
    void listing();
    void hostileRecordKeys_data();
    void hostileRecordKeys();
    void updateOfMissingCopyFails();
    void updateKeepsFilesTheUserAdded();
    void updateOfLinkedCopyLeavesItsTargetAlone();
    void updateRefusesEditedCopy();
    void updateReplacesEditedCopyToTrash();
    void updateWithoutTrashKeepsOldCopy();
    void updateFailedAddPutsOldCopyBack();
    void updateRenameBackFails();
    void updateLeavesLeftoverAlone();
    void updateHandAddedCopy();
    void updateCannotMoveAside();
    void remove();

private:
    // The folder name and the id inside the manifest are independent, so "Kit" and "Kit2" can both
    // hold a ForestKit pack of different versions.
    QString makePack(const QString &name, const QByteArray &manifest);
    ql::packs::AddResult add(const QString &pack, qint64 appId = 0, qint64 buildId = 0);

    // Owns the whole tree of a test: project, pack library and whatever a test puts beside them.
    // QTemporaryDir deletes its folder when destroyed, so the tree of one run goes away when
    // init() assigns the next.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The project file, which is what the functions under test take. It has to stay inside
    // m_projectDir: a test that moves the project sets both and writes the file again before it
    // calls add().
    QString m_project;
    QString m_projectDir;
    // The ForestKit 1.0.0 pack from init(), with three files: pack.json, a mesh that holds one
    // reference, and a binary texture.
    QString m_pack;
};

void TestProjectPacks::initTestCase()
{
    // Has to come before the first use of a standard location. It points the data folder, and with
    // it the trash, to a place of its own, so the tests do not fill the user's real trash.
    QStandardPaths::setTestModeEnabled(true);
    // The user's data folder, which holds the trash here, exists for every user who has logged
    // in; a fresh test user may not have one yet.
    QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)));
}

void TestProjectPacks::init()
{
    // Under the home folder and not in /tmp, which is often another file system: the freedesktop
    // trash in the home folder takes items from its own file system, and trashedCopyOf() looks
    // only there. The random part of the name also keeps old trash records from matching this
    // run's paths.
    m_dir = std::make_unique<QTemporaryDir>(QDir::homePath() + QStringLiteral("/packs-XXXXXX"));
    QVERIFY(m_dir->isValid());
    m_projectDir = m_dir->filePath(QStringLiteral("Game"));
    m_project = m_projectDir + QStringLiteral("/Game.quorproj");
    // Both values come back in messages: "My Game" as the project's name and 1.4.2 as the version
    // that a pack's minimum is measured against.
    writeFile(m_project, R"({"name": "My Game", "engineVersion": "1.4.2"})");
    m_pack = makePack(QStringLiteral("Kit"),
                      packJson(QStringLiteral("ForestKit"), QStringLiteral("1.0.0")));
    // The one reference that an add of this pack rewrites, hence the count of 1 in
    // copiedFilesAndRecord().
    writeFile(m_pack + QStringLiteral("/Meshes/tree.mesh"),
              "mesh packs/ForestKit/Textures/bark.tex");
    // The length is given because the text starts with a zero byte, where a plain conversion would
    // stop. The 20 bytes are three control bytes, the 16 of "packs/ForestKit/" and the literal's
    // closing zero. The prefix is there on purpose: in this file it must come through the copy
    // unchanged.
    writeFile(m_pack + QStringLiteral("/Textures/bark.tex"),
              QByteArray("\0\1\2packs/ForestKit/", 20));
}

QString TestProjectPacks::makePack(const QString &name, const QByteArray &manifest)
{
    // A second call with the same name replaces pack.json and leaves the folder's other files in
    // place.
    const QString folder = m_dir->filePath(QStringLiteral("Library/") + name);
    writeFile(folder + QStringLiteral("/pack.json"), manifest);
    return folder;
}

ql::packs::AddResult TestProjectPacks::add(const QString &pack, qint64 appId, qint64 buildId)
{
    // The empty third argument means that there is no cancel function. The result is passed on
    // unchecked, since many tests want the add to fail.
    return addPackToProject(pack, m_project, {}, appId, buildId);
}

// An empty error column means that the manifest is accepted. The title is compared for refused
// manifests too: one with a bad id or version still has its title, while text that is no JSON
// object leaves it empty.
void TestProjectPacks::manifest_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("title");

    QTest::addRow("good") << packJson("ForestKit", "1.0.0") << ""
                          << "ForestKit Pack";
    // Without a title the id takes its place, so messages have a name to show.
    QTest::addRow("no title") << QByteArray(R"({"id": "Kit2", "version": "1.0.0"})") << ""
                              << "Kit2";
    // This is well-formed JSON, but an array. It gets the same message as text that cannot be
    // parsed at all.
    QTest::addRow("not an object") << QByteArray("[]") << "The pack's pack.json is not valid."
                                   << "";
    QTest::addRow("broken") << QByteArray("{") << "The pack's pack.json is not valid."
                            << "";
    QTest::addRow("id of one letter")
        << packJson("A", "1.0.0") << "The pack's id \"A\" is not valid."
        << "A Pack";
    QTest::addRow("id with digit first")
        << packJson("9abc", "1.0.0") << "The pack's id \"9abc\" is not valid."
        << "9abc Pack";
    QTest::addRow("id with underscore")
        << packJson("a_b", "1.0.0") << "The pack's id \"a_b\" is not valid."
        << "a_b Pack";
    // This row and the next fix the upper bound of an id: 48 characters pass, 49 do not.
    QTest::addRow("id of 48") << packJson(QString(48, QLatin1Char('k')), "1.0.0") << ""
                              << QString(48, QLatin1Char('k')) + " Pack";
    QTest::addRow("id of 49")
        << packJson(QString(49, QLatin1Char('k')), "1.0.0")
        << QStringLiteral("The pack's id \"%1\" is not valid.").arg(QString(49, QLatin1Char('k')))
        << QString(49, QLatin1Char('k')) + " Pack";
    QTest::addRow("version 1.2") << packJson("Kit", "1.2")
                                 << "The pack's version \"1.2\" is not x.y.z."
                                 << "Kit Pack";
    QTest::addRow("version 1.2.3.4")
        << packJson("Kit", "1.2.3.4") << "The pack's version \"1.2.3.4\" is not x.y.z."
        << "Kit Pack";
    // Together with the next row this shows that the digits of a part are counted, not its value:
    // six digits are refused, while "00001" has five and passes.
    QTest::addRow("six digits") << packJson("Kit", "123456.0.0")
                                << "The pack's version \"123456.0.0\" is not x.y.z."
                                << "Kit Pack";
    QTest::addRow("leading zeros") << packJson("Kit", "00001.2.3") << ""
                                   << "Kit Pack";
    QTest::addRow("bad minimum") << packJson("Kit", "1.0.0", "1.x")
                                 << "The pack's minEngineVersion \"1.x\" is not x.y.z."
                                 << "Kit Pack";
    // A dependency has to satisfy the rules for a pack id, so text that would lead to another
    // folder when used as a path is refused while the manifest is read.
    QTest::addRow("dependency climbing out")
        << packJson("Kit", "1.0.0", {}, { "../x" })
        << "The pack's dependency \"../x\" is not a valid pack id."
        << "Kit Pack";
    QTest::addRow("empty dependency") << packJson("Kit", "1.0.0", {}, { "" })
                                      << "The pack's dependency \"\" is not a valid pack id."
                                      << "Kit Pack";
    // In a PCRE pattern "$" also matches just before a final line feed, so a check that ends in
    // "$" would accept this id. The rows for the version, the minimum and the dependency guard the
    // same edge.
    QTest::addRow("id ending in a line feed")
        << packJson("ForestKit\n", "1.0.0") << "The pack's id \"ForestKit\n\" is not valid."
        << "ForestKit\n Pack";
    // Windows reserves CON, NUL, AUX, COM1 and LPT1 as device names, in upper and lower case
    // alike, and a folder for such an id could not be used normally there. They are refused on
    // every platform, as this run on a Unix system shows.
    QTest::addRow("id CON") << packJson("CON", "1.0.0") << "The pack's id \"CON\" is not valid."
                            << "CON Pack";
    QTest::addRow("id NUL") << packJson("NUL", "1.0.0") << "The pack's id \"NUL\" is not valid."
                            << "NUL Pack";
    QTest::addRow("id AUX") << packJson("AUX", "1.0.0") << "The pack's id \"AUX\" is not valid."
                            << "AUX Pack";
    QTest::addRow("id COM1") << packJson("COM1", "1.0.0") << "The pack's id \"COM1\" is not valid."
                             << "COM1 Pack";
    QTest::addRow("id LPT1") << packJson("LPT1", "1.0.0") << "The pack's id \"LPT1\" is not valid."
                             << "LPT1 Pack";
    QTest::addRow("id nul in lower case")
        << packJson("nul", "1.0.0") << "The pack's id \"nul\" is not valid."
        << "nul Pack";
    // The whole id is compared with the device names, not its beginning.
    QTest::addRow("id that only begins like a device") << packJson("CONSOLE", "1.0.0") << ""
                                                       << "CONSOLE Pack";
    QTest::addRow("version ending in a line feed")
        << packJson("Kit", "1.0.0\n") << "The pack's version \"1.0.0\n\" is not x.y.z."
        << "Kit Pack";
    QTest::addRow("minimum ending in a line feed")
        << packJson("Kit", "1.0.0", "1.3.0\n")
        << "The pack's minEngineVersion \"1.3.0\n\" is not x.y.z."
        << "Kit Pack";
    QTest::addRow("dependency ending in a line feed")
        << packJson("Kit", "1.0.0", {}, { "Base\n" })
        << "The pack's dependency \"Base\n\" is not a valid pack id."
        << "Kit Pack";
    QTest::addRow("dependency COM1") << packJson("Kit", "1.0.0", {}, { "COM1" })
                                     << "The pack's dependency \"COM1\" is not a valid pack id."
                                     << "Kit Pack";
    // A JSON number read as a string gives an empty one, so the message shows "" and not 3. The
    // expected title is plain "Kit" because this text does not come from packJson() and has no
    // title.
    QTest::addRow("dependency not a string")
        << QByteArray(R"({"id": "Kit", "version": "1.0.0", "depends": [3]})")
        << "The pack's dependency \"\" is not a valid pack id."
        << "Kit";
}

void TestProjectPacks::manifest()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QFETCH(QString, title);
    const ql::packs::PackManifest manifest = readPackManifest(makePack(QStringLiteral("M"), json));
    QCOMPARE(manifest.error, error);
    // Keeps the two fields in step: ok is true exactly when there is no error text.
    QCOMPARE(manifest.ok, error.isEmpty());
    QCOMPARE(manifest.title, title);

    // A folder that does not exist is reported like one without a manifest, in words that differ
    // from those for a broken pack.json.
    const ql::packs::PackManifest none
        = readPackManifest(m_dir->filePath(QStringLiteral("nothing")));
    QCOMPARE(none.error, QStringLiteral("The pack has no pack.json."));
    QVERIFY(!none.ok);
}

// "strict" is the answer expected from parsePackVersion(), which wants three parts, and "loose"
// the one from parseLooseVersion(), which takes one to three and counts a missing part as 0: "4.2"
// becomes 4, 2, 0. The numbers belong to the loose reading; in the rows that it refuses they only
// fill the columns.
void TestProjectPacks::versions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("strict");
    QTest::addColumn<bool>("loose");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<int>("patch");
    QTest::addRow("three parts") << "4.2.1" << true << true << 4 << 2 << 1;
    QTest::addRow("two parts") << "4.2" << false << true << 4 << 2 << 0;
    QTest::addRow("one part") << "4" << false << true << 4 << 0 << 0;
    QTest::addRow("four parts") << "4.2.1.0" << false << false << 0 << 0 << 0;
    QTest::addRow("letters") << "4.x" << false << false << 0 << 0 << 0;
    QTest::addRow("empty") << "" << false << false << 0 << 0 << 0;
    QTest::addRow("three parts and a line feed") << "4.2.1\n" << false << false << 0 << 0 << 0;
    QTest::addRow("two parts and a line feed") << "4.2\n" << false << false << 0 << 0 << 0;
}

void TestProjectPacks::versions()
{
    QFETCH(QString, text);
    QFETCH(bool, strict);
    QFETCH(bool, loose);
    int a = 0, b = 0, c = 0;
    QCOMPARE(parsePackVersion(text, a, b, c), strict);
    // Cleared so that the numbers compared below come from the second call and are not left over
    // from the first.
    a = b = c = 0;
    QCOMPARE(parseLooseVersion(text, a, b, c), loose);
    // A refused text promises nothing about the three numbers, so they are compared only after a
    // successful parse.
    if (loose) {
        QTEST(a, "major");
        QTEST(b, "minor");
        QTEST(c, "patch");
    }
}

void TestProjectPacks::engineCheck_data()
{
    QTest::addColumn<QString>("projectVersion");
    QTest::addColumn<QString>("minimum");
    QTest::addColumn<bool>("ok");
    QTest::addRow("same") << "1.4.2"
                          << "1.4.2" << true;
    // The parts are compared from the left, and the first difference decides: 5 is more than 4, so
    // the patch numbers 0 and 9 no longer matter.
    QTest::addRow("newer") << "1.5.0"
                           << "1.4.9" << true;
    QTest::addRow("older patch") << "1.4.1"
                                 << "1.4.2" << false;
    // The project's version is read loosely: "4.2" counts as 4.2.0, which meets a minimum of 4.2.0
    // but, in the next row, not one of 4.2.1.
    QTest::addRow("two parts meet x.y.0") << "4.2"
                                          << "4.2.0" << true;
    QTest::addRow("two parts below x.y.1") << "4.2"
                                           << "4.2.1" << false;
    // A project version that is present but cannot be read refuses a pack with a minimum, whereas
    // the empty one in the next row lets even 9.9.9 through.
    QTest::addRow("not a version") << "nightly"
                                   << "1.0.0" << false;
    QTest::addRow("project without version") << ""
                                             << "9.9.9" << true;
    // packJson() leaves the key out for an empty minimum, so this is a pack that makes no demand
    // at all.
    QTest::addRow("pack without minimum") << "0.1.0"
                                          << "" << true;
}

void TestProjectPacks::engineCheck()
{
    QFETCH(QString, projectVersion);
    QFETCH(QString, minimum);
    QFETCH(bool, ok);
    // Replaces the project file from init() so that each row has its own engine version.
    writeFile(
        m_project,
        QJsonDocument(QJsonObject { { "name", "My Game" }, { "engineVersion", projectVersion } })
            .toJson());
    const QString pack
        = makePack(QStringLiteral("Min"),
                   packJson(QStringLiteral("MinKit"), QStringLiteral("1.0.0"), minimum));
    const ql::packs::AddResult result = add(pack);
    QCOMPARE(result.ok, ok);
    if (!ok) {
        // The message repeats both versions as they were written, so "4.2" appears as 4.2 and not
        // as 4.2.0.
        QCOMPARE(result.error,
                 QStringLiteral("MinKit Pack needs QuorEngine %1 or later; My Game uses %2.")
                     .arg(minimum, projectVersion));
        // The refusal has to come without leaving a folder behind, or a later try would be told
        // that the pack is already in the project.
        QVERIFY(!QFileInfo::exists(m_projectDir + QStringLiteral("/Packs/MinKit")));
    }
}

void TestProjectPacks::dependencies()
{
    const QString first = makePack(QStringLiteral("A"),
                                   packJson(QStringLiteral("BaseKit"), QStringLiteral("1.0.0")));
    QVERIFY(add(first).ok);
    // Needs one pack that is present and one that is not; the message must name only the missing
    // one.
    const QString pack
        = makePack(QStringLiteral("D"),
                   packJson(QStringLiteral("Creatures"), QStringLiteral("1.0.0"), {},
                            { QStringLiteral("BaseKit"), QStringLiteral("WaterKit") }));
    const ql::packs::AddResult result = add(pack);
    QVERIFY(!result.ok);
    QCOMPARE(
        result.error,
        QStringLiteral("Creatures Pack needs the pack WaterKit; add it to the project first."));

    const ql::packs::AddResult invalid = add(m_dir->filePath(QStringLiteral("nothing")));
    QCOMPARE(invalid.error, QStringLiteral("The pack has no pack.json."));
    // BaseKit is in the project by now, yet the complaint is about the project file: that check
    // comes before the one for a pack that is already there. "[]" parses as JSON but is not an
    // object, which a project has to be.
    writeFile(m_project, "[]");
    QCOMPARE(add(first).error,
             QStringLiteral("%1 is not a valid project.").arg(QDir::toNativeSeparators(m_project)));
}

void TestProjectPacks::alreadyInProject()
{
    // A folder with the pack's id is enough to count as present, even without a manifest or a
    // record. The listing below includes hidden files, which proves that the refused add wrote no
    // record into the user's folder either.
    writeFile(m_projectDir + QStringLiteral("/Packs/ForestKit/mine.txt"), "mine");
    const ql::packs::AddResult result = add(m_pack);
    QCOMPARE(result.error, QStringLiteral("ForestKit Pack is already in My Game."));
    QCOMPARE(QDir(m_projectDir + QStringLiteral("/Packs/ForestKit"))
                 .entryList(QDir::Files | QDir::Hidden),
             QStringList { QStringLiteral("mine.txt") });
}

void TestProjectPacks::rewrites()
{
    const QString base = makePack(QStringLiteral("A"),
                                  packJson(QStringLiteral("BaseKit"), QStringLiteral("1.0.0")));
    QVERIFY(add(base).ok);
    const QString pack = makePack(QStringLiteral("D"),
                                  packJson(QStringLiteral("Creatures"), QStringLiteral("1.0.0"), {},
                                           { QStringLiteral("BaseKit") }));
    // Holds two references to the pack itself and one to its dependency. The same text goes into a
    // scene and into a readme: the scene's three references are rewritten, the readme is copied as
    // it is.
    const QByteArray text = "a packs/Creatures/x b packs/Creatures/y c packs/BaseKit/z";
    writeFile(pack + QStringLiteral("/Scenes/s.scene"), text);
    writeFile(pack + QStringLiteral("/Docs/readme.md"), text);
    const ql::packs::AddResult result = add(pack);
    QVERIFY2(result.ok, qPrintable(result.error));
    // Counts the references replaced, not the files changed: three in one scene.
    QCOMPARE(result.rewrites, 3);
    // The project file names no scene, so the path root is the project folder with a slash.
    // "packs/Creatures/x" becomes "<project>/Packs/Creatures/x", with the capital P of the folder
    // on disk.
    const QString root = m_projectDir + QLatin1Char('/');
    QCOMPARE(result.pathPrefix, root + QStringLiteral("Packs/Creatures/"));
    QCOMPARE(QString::fromUtf8(readFile(result.folder + QStringLiteral("/Scenes/s.scene"))),
             QStringLiteral("a %1Packs/Creatures/x b %1Packs/Creatures/y c %1Packs/BaseKit/z")
                 .arg(root));
    QCOMPARE(readFile(result.folder + QStringLiteral("/Docs/readme.md")), text);
}

void TestProjectPacks::rewrittenText_data()
{
    QTest::addColumn<QString>("project"); // the project folder, under the test's folder
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected"); // "$R" the project path root
    QTest::addColumn<int>("rewrites");
    // The three bytes of the mark have to stay the first in the file, and a reference that follows
    // them directly must still be found, hence 2.
    QTest::addRow("byte-order mark stays in front")
        << "Game" << QByteArray("\xef\xbb\xbfpacks/Creatures/x packs/BaseKit/y")
        << QByteArray("\xef\xbb\xbf$RPacks/Creatures/x $RPacks/BaseKit/y") << 2;
    QTest::addRow("byte-order mark alone")
        << "Game" << QByteArray("\xef\xbb\xbf") << QByteArray("\xef\xbb\xbf") << 0;
    // The rows are applied in one pass: a row applied to the whole text after another would
    // find "packs/BaseKit/" again inside the path the first row wrote, and rewrite it twice.
    QTest::addRow("new path holds a dependency's prefix")
        << "packs/BaseKit/Game" << QByteArray("a packs/Creatures/x b packs/BaseKit/y")
        << QByteArray("a $RPacks/Creatures/x b $RPacks/BaseKit/y") << 2;
}

void TestProjectPacks::rewrittenText()
{
    QFETCH(QString, project);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    QFETCH(int, rewrites);
    // Moves the project for the row that needs it inside packs/BaseKit. Both paths change
    // together, and the project file has to be written again at the new place before the first
    // add.
    m_projectDir = m_dir->filePath(project);
    m_project = m_projectDir + QStringLiteral("/Game.quorproj");
    writeFile(m_project, R"({"name": "My Game", "engineVersion": "1.4.2"})");
    const QString base = makePack(QStringLiteral("A"),
                                  packJson(QStringLiteral("BaseKit"), QStringLiteral("1.0.0")));
    QVERIFY(add(base).ok);
    const QString pack = makePack(QStringLiteral("D"),
                                  packJson(QStringLiteral("Creatures"), QStringLiteral("1.0.0"), {},
                                           { QStringLiteral("BaseKit") }));
    writeFile(pack + QStringLiteral("/Scenes/s.scene"), content);
    const ql::packs::AddResult result = add(pack);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.rewrites, rewrites);
    // The root is known only at run time, because the temporary folder has a random name. It ends
    // in a slash, so "$RPacks/" in a row becomes "<project>/Packs/".
    expected.replace("$R", (m_projectDir + QLatin1Char('/')).toUtf8());
    const QByteArray written = readFile(result.folder + QStringLiteral("/Scenes/s.scene"));
    QCOMPARE(written, expected);
    // The record holds the digest of the rewritten bytes, not of those in the download. With the
    // latter, the listing would report a rewritten file as edited by the user right after the add.
    QCOMPARE(readJson(result.folder + QStringLiteral("/.pack-installed.json"))
                 .value("files")
                 .toObject()
                 .value("Scenes/s.scene")
                 .toString(),
             ql::sha256Hex(written));
}

void TestProjectPacks::linkedFileInDownloadIsNotCopied_data()
{
    // The shared helper supplies the rows, including the "kind" column that plantEntry() turns
    // into an entry on disk.
    ql::test::addPlantedEntryRows(QStringLiteral("the pack"));
}

void TestProjectPacks::linkedFileInDownloadIsNotCopied()
{
    QFETCH(QString, kind);
    // Stands for a file that is not part of the pack. Its content must neither reach the project
    // nor change.
    const QString outside = m_dir->filePath(QStringLiteral("Outside"));
    writeFile(outside + QStringLiteral("/secret.txt"), "secret");
    const QString planted = m_pack + QStringLiteral("/Textures/secret.txt");
    QVERIFY(ql::test::plantEntry(kind, planted, outside + QStringLiteral("/secret.txt"),
                                 m_pack + QStringLiteral("/Meshes/tree.mesh"), outside));

    // The planted entry is skipped and does not make the add fail; the pack's own files arrive as
    // usual.
    const ql::packs::AddResult result = add(m_pack);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.files, 3); // pack.json, the mesh and the texture
    const QFileInfo copied(result.folder + QStringLiteral("/Textures/secret.txt"));
    // exists() follows a link and says no for a broken one, so isSymLink() is asked as well to be
    // sure that no link was copied either.
    QVERIFY(!copied.exists() && !copied.isSymLink());
    QVERIFY(QFileInfo(result.folder + QStringLiteral("/Meshes/tree.mesh")).isFile());
    const QJsonObject files = readJson(result.folder + QStringLiteral("/.pack-installed.json"))
                                  .value("files")
                                  .toObject();
    // The skipped entry must not be in the record, where it would later be listed as a file that
    // the user removed.
    QCOMPARE(files.keys(), QStringList({ "Meshes/tree.mesh", "Textures/bark.tex", "pack.json" }));
    QCOMPARE(readFile(outside + QStringLiteral("/secret.txt")), QByteArray("secret"));
}

void TestProjectPacks::referenceLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addRow("191 passes") << 191;
    QTest::addRow("192 fails") << 192;
}

void TestProjectPacks::referenceLength()
{
    QFETCH(int, length);
    // The limit applies to the path after rewriting, so the filler is worked out from the final
    // prefix. With a prefix of 60 characters, 131 times "r" makes 191. The prefix itself has to be
    // shorter than that, which needs a home folder with a fairly short path.
    const QString prefix = m_projectDir + QStringLiteral("/Packs/ForestKit/");
    const QString rest = QString(length - prefix.size(), QLatin1Char('r'));
    writeFile(m_pack + QStringLiteral("/Scenes/deep.scene"),
              ("{\"a\": \"packs/ForestKit/" + rest + "\"}").toUtf8());
    const ql::packs::AddResult result = add(m_pack);
    if (length <= 191) {
        QVERIFY2(result.ok, qPrintable(result.error));
        return;
    }
    // The message gives the file that holds the long reference, the length reached and the limit,
    // so the user can tell how much shorter the project's path has to become.
    QCOMPARE(
        result.error,
        QStringLiteral(
            "The project folder is too deep for ForestKit Pack: Scenes/deep.scene would "
            "name a 192-character path (the limit is 191). Move the project to a shorter path."));
    QVERIFY(!QFileInfo::exists(m_projectDir + QStringLiteral("/Packs/ForestKit")));
}

void TestProjectPacks::copiedFilesAndRecord()
{
    // A record at the top of the download is not copied, since the add writes its own there. A
    // file of the same name deeper down is ordinary content: it is copied and counted, which makes
    // four files with pack.json, the mesh and the texture.
    writeFile(m_pack + QStringLiteral("/.pack-installed.json"), "{}");
    writeFile(m_pack + QStringLiteral("/Sub/.pack-installed.json"), "{}");
    const ql::packs::AddResult plain = add(m_pack);
    QVERIFY2(plain.ok, qPrintable(plain.error));
    QCOMPARE(plain.files, 4);
    QCOMPARE(plain.rewrites, 1);
    QCOMPARE(plain.folder, m_projectDir + QStringLiteral("/Packs/ForestKit"));
    QCOMPARE(readFile(plain.folder + QStringLiteral("/pack.json")),
             readFile(m_pack + QStringLiteral("/pack.json")));
    // The texture contains "packs/ForestKit/" but has to arrive byte for byte, because a longer
    // path put into binary data would shift what follows it.
    QCOMPARE(readFile(plain.folder + QStringLiteral("/Textures/bark.tex")),
             readFile(m_pack + QStringLiteral("/Textures/bark.tex")));
    QVERIFY(QFileInfo::exists(plain.folder + QStringLiteral("/Sub/.pack-installed.json")));
    QJsonObject record = readJson(plain.folder + QStringLiteral("/.pack-installed.json"));
    QCOMPARE(record.value("id").toString(), QStringLiteral("ForestKit"));
    QCOMPARE(record.value("version").toString(), QStringLiteral("1.0.0"));
    QCOMPARE(record.value("pathPrefix").toString(), plain.pathPrefix);
    // An id of 0 means that there is none, and its key is left out of the record altogether.
    QVERIFY(!record.contains("quorlaunchAppId"));
    QVERIFY(!record.contains("quorlaunchBuildId"));
    const QJsonObject files = record.value("files").toObject();
    // QJsonObject returns its keys sorted, with capitals before small letters, so "pack.json"
    // comes last. The record does not list itself.
    QCOMPARE(files.keys(),
             QStringList({ "Meshes/tree.mesh", "Sub/.pack-installed.json", "Textures/bark.tex",
                           "pack.json" }));
    QCOMPARE(files.value("Meshes/tree.mesh").toString(),
             ql::sha256Hex(readFile(plain.folder + QStringLiteral("/Meshes/tree.mesh"))));

    // The copy has to go first, or the second add would be refused because the pack is already in
    // the project.
    QVERIFY(QDir(plain.folder).removeRecursively());
    // This is 9007199254740993, the first whole number that a double cannot hold. Were the id to
    // pass through a double on its way into the record or back, it would return as
    // 9007199254740992.
    const qint64 bigId = (qint64(1) << 53) + 1;
    QVERIFY(add(m_pack, bigId, 7).ok);
    record = readJson(plain.folder + QStringLiteral("/.pack-installed.json"));
    QCOMPARE(record.value("quorlaunchAppId").toInteger(), bigId);
    QCOMPARE(record.value("quorlaunchBuildId").toInteger(), 7);
    const QList<ql::packs::Installed> listed = listInstalledPacks(m_project);
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().appId, bigId);
    QCOMPARE(listed.first().buildId, 7);
}

// The root is found from a scene path in the project file: when the scene exists in the project
// folder, whatever stands before its relative path is the root. "/old/place/Scenes/Main.scene"
// with Scenes/Main.scene on disk gives "/old/place/". With no such scene, the root is the project
// folder.
void TestProjectPacks::projectPathRoot_data()
{
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<QString>("root"); // "$P" the project folder
    QTest::addRow("no scenes") << QByteArray(R"({"name": "G"})") << "$P/";
    QTest::addRow("startup scene")
        << QByteArray(R"({"settings": {"startupScene": "game://Scenes/Main.scene"}})") << "game://";
    QTest::addRow("last open scene")
        << QByteArray(R"({"lastOpenScene": "/old/place/Scenes/Main.scene"})") << "/old/place/";
    // Only Main.scene is written to disk, so nothing confirms this path and its beginning is not
    // used.
    QTest::addRow("scene not there")
        << QByteArray(R"({"lastOpenScene": "/old/place/Scenes/Gone.scene"})") << "$P/";
    QTest::addRow("not JSON") << QByteArray("x") << "$P/";
}

void TestProjectPacks::projectPathRoot()
{
    QFETCH(QByteArray, project);
    QFETCH(QString, root);
    writeFile(m_project, project);
    writeFile(m_projectDir + QStringLiteral("/Scenes/Main.scene"), "{}");
    // The leading :: is needed, because the test method has the same name and would hide the
    // function.
    QCOMPARE(::projectPathRoot(m_project), root.replace(QStringLiteral("$P"), m_projectDir));
}

void TestProjectPacks::largeFile()
{
    QByteArray big("packs/ForestKit/");
    // Fills the file up to 8 MiB and one byte, 8388609 bytes in all. It begins with a reference,
    // yet it must arrive unchanged: a file of this size is copied without rewriting.
    big.append(QByteArray(8 * 1024 * 1024 + 1 - big.size(), 'b'));
    writeFile(m_pack + QStringLiteral("/Audio/ambience.cfg"), big);
    const ql::packs::AddResult result = add(m_pack);
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(readFile(result.folder + QStringLiteral("/Audio/ambience.cfg")) == big);
    QCOMPARE(readJson(result.folder + QStringLiteral("/.pack-installed.json"))
                 .value("files")
                 .toObject()
                 .value("Audio/ambience.cfg")
                 .toString(),
             ql::sha256Hex(big));
    // The digest of the large file has to match as well when the copy is read again, or the pack
    // would look edited from the start.
    QVERIFY(listInstalledPacks(m_project).first().editedFiles.isEmpty());
}

void TestProjectPacks::cancelled()
{
    int asked = 0;
    // Answers no the first time and yes from the second call on, so the add is under way when it
    // is stopped. Whatever it has made by then has to be gone afterwards.
    const ql::packs::AddResult result = addPackToProject(
        m_pack, m_project, [&asked] { return ++asked > 1; }, 0, 0);
    QCOMPARE(result.error, QStringLiteral("Cancelled."));
    QVERIFY(!QFileInfo::exists(m_projectDir + QStringLiteral("/Packs/ForestKit")));
}

void TestProjectPacks::packsFolderCannotBeMade()
{
    // A file named Packs stops the copy also for root, and leaves the file alone.
    writeFile(m_projectDir + QStringLiteral("/Packs"), "mine");
    const ql::packs::AddResult result = add(m_pack);
    QCOMPARE(result.error,
             QStringLiteral("Could not create %1.")
                 .arg(QDir::toNativeSeparators(m_projectDir + QStringLiteral("/Packs/ForestKit"))));
    // The user's file must survive the failed add, and the listing below has to treat a Packs that
    // is no folder as a project without packs.
    QCOMPARE(readFile(m_projectDir + QStringLiteral("/Packs")), QByteArray("mine"));
    QVERIFY(listInstalledPacks(m_project).isEmpty());
}

void TestProjectPacks::unwritableFile()
{
    // The project lies so deep that the copied file's path, but not its folder's, is longer
    // than the system takes: the write fails also for root. The user reads which file; the log
    // says why.
    for (int i = 0; i < 15; ++i)
        m_projectDir += u'/' + QString(250, u'p');
    // The loop has added 15 times 251 characters, 3765 in all, to the project's path. Each name
    // stays within the usual limit of 255 for one name; it is the sum that comes near the 4096
    // that Linux allows for a path.
    m_project = m_projectDir + QStringLiteral("/Game.quorproj");
    writeFile(m_project, R"({"name": "My Game", "engineVersion": "1.4.2"})");
    // The part up to the file's folder takes 256 characters and the file another 251, slash
    // included. Only the latter carry the path over the limit, as long as the temporary folder's
    // own path is short.
    const QString relative = QStringLiteral("Notes/") + QString(250, u'n') + u'/'
        + QString(246, u'a') + QStringLiteral(".txt");
    // A pack without references, so that no rewrite makes the depth an error of its own.
    const QString pack = makePack(QStringLiteral("Plain"),
                                  packJson(QStringLiteral("PlainKit"), QStringLiteral("1.0.0")));
    writeFile(pack + u'/' + relative, "notes");
    // The expected warning is announced before the call. Qt Test fails the test if it does not
    // come, so this also checks that the log gives some reason after the file's path.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^cannot write .*/a{246}\\.txt: .")));
    const ql::packs::AddResult result = add(pack);
    QVERIFY(!result.ok);
    QCOMPARE(result.error,
             QStringLiteral("Could not write %1.")
                 .arg(QDir::toNativeSeparators(m_projectDir + QStringLiteral("/Packs/PlainKit/")
                                               + relative)));
    QVERIFY(!QFileInfo::exists(m_projectDir + QStringLiteral("/Packs/PlainKit")));
}

void TestProjectPacks::listing()
{
    QVERIFY(listInstalledPacks(m_project).isEmpty());
    QVERIFY(add(m_pack, 12, 3).ok);
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    // Has a manifest but no record, as when a user copies the folder in by hand. It is listed
    // under its folder name "Hand" and not under the id "Other", and only the version comes from
    // the manifest.
    writeFile(m_projectDir + QStringLiteral("/Packs/Hand/pack.json"),
              packJson(QStringLiteral("Other"), QStringLiteral("2.0.0")));
    // Has neither manifest nor record, and is still listed, with an empty version.
    writeFile(m_projectDir + QStringLiteral("/Packs/Bare/x.bin"), "x");

    QList<ql::packs::Installed> list = listInstalledPacks(m_project);
    QCOMPARE(list.size(), 3);
    // The expected positions depend on the list being sorted by folder name: Bare, ForestKit,
    // Hand.
    QCOMPARE(list.at(0).id, QStringLiteral("Bare"));
    QCOMPARE(list.at(0).version, QString());
    QCOMPARE(list.at(1).id, QStringLiteral("ForestKit"));
    QVERIFY(list.at(1).addedByLauncher);
    QCOMPARE(list.at(1).version, QStringLiteral("1.0.0"));
    QCOMPARE(list.at(1).folder, folder);
    QCOMPARE(list.at(1).appId, 12);
    QVERIFY(list.at(1).editedFiles.isEmpty());
    QCOMPARE(list.at(2).id, QStringLiteral("Hand"));
    QVERIFY(!list.at(2).addedByLauncher);
    QCOMPARE(list.at(2).version, QStringLiteral("2.0.0"));

    // Changes one byte and keeps the length, so a comparison of file sizes would not notice it;
    // the digest does.
    QByteArray mesh = readFile(folder + QStringLiteral("/Meshes/tree.mesh"));
    mesh[0] = 'M';
    writeFile(folder + QStringLiteral("/Meshes/tree.mesh"), mesh);
    // A recorded file that is missing counts as edited. The new file added below does not, because
    // the record knows nothing of it.
    QVERIFY(QFile::remove(folder + QStringLiteral("/Textures/bark.tex")));
    writeFile(folder + QStringLiteral("/Meshes/new.mesh"), "mine");
    list = listInstalledPacks(m_project);
    QCOMPARE(list.at(1).editedFiles, QStringList({ "Meshes/tree.mesh", "Textures/bark.tex" }));
}

// Keys that are not plain relative paths inside the pack. "$A" is replaced by a real absolute path
// in the test, since the temporary folder is not known here.
void TestProjectPacks::hostileRecordKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addRow("parent folder") << "../outside.txt";
    QTest::addRow("absolute") << "$A";
    QTest::addRow("drive") << "C:/outside.txt";
    QTest::addRow("backslashes") << "..\\outside.txt";
    QTest::addRow("empty") << "";
}

void TestProjectPacks::hostileRecordKeys()
{
    QFETCH(QString, key);
    QVERIFY(add(m_pack).ok);
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    // A file the key would reach, with the digest the record names: were it opened, it would
    // count as unchanged.
    const QString outside = m_projectDir + QStringLiteral("/Packs/outside.txt");
    writeFile(outside, "secret");
    key.replace(QStringLiteral("$A"), outside);
    QJsonObject record = readJson(folder + QStringLiteral("/.pack-installed.json"));
    QJsonObject files = record.value("files").toObject();
    // Recording the right digest makes the test sharp: a listing that followed the key to the file
    // would find a match and leave the key out of the edited files.
    files.insert(key, ql::sha256Hex("secret"));
    record.insert("files", files);
    writeFile(folder + QStringLiteral("/.pack-installed.json"), QJsonDocument(record).toJson());
    // The odd key is reported as edited, and the pack's real files, which are untouched, are not.
    QCOMPARE(listInstalledPacks(m_project).at(0).editedFiles, QStringList { key });
}

// An update replaces a copy: where the user removed it, nothing is put back.
void TestProjectPacks::updateOfMissingCopyFails()
{
    // The false says that a copy with changes must not be replaced. After it come the function
    // that moves the old copy to the trash, the cancel function, and the app and build ids for the
    // new record.
    const ql::packs::AddResult result
        = updatePackInProject(m_pack, m_project, false, moveFolderToTrash, {}, 5, 6);
    QVERIFY(!result.ok);
    QCOMPARE(result.error, QStringLiteral("ForestKit Pack is no longer in this project."));
    QVERIFY(listInstalledPacks(m_project).isEmpty());
    QVERIFY(!QFileInfo::exists(m_projectDir + QStringLiteral("/Packs/ForestKit")));
}

void TestProjectPacks::updateKeepsFilesTheUserAdded()
{
    QVERIFY(add(m_pack).ok);
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    writeFile(folder + QStringLiteral("/Meshes/mine.mesh"), "mine");
    writeFile(folder + QStringLiteral("/Notes/plan.cfg"), "my plan");
    // Files that the user added are not edits, so the update below goes through without permission
    // to replace changes.
    QVERIFY(listInstalledPacks(m_project).at(0).editedFiles.isEmpty());
    const QString newer = makePack(QStringLiteral("Kit2"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.1.0")));
    ql::packs::AddResult result
        = updatePackInProject(newer, m_project, false, moveFolderToTrash, {}, 0, 0);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.keptOldCopy, QString());
    QCOMPARE(listInstalledPacks(m_project).at(0).version, QStringLiteral("1.1.0"));
    // The update does not merge: the new copy holds the new pack's files alone, and what the user
    // added goes along with the old folder.
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/Meshes/mine.mesh")));
    // The old copy is renamed to ForestKit.updating before the new one is made and goes to the
    // trash from there, so that is the path its trash record shows.
    const QString trashed = trashedCopyOf(folder + QStringLiteral(".updating"));
    QVERIFY2(!trashed.isEmpty(), "the old copy is not in the trash");
    QCOMPARE(readFile(trashed + QStringLiteral("/Meshes/mine.mesh")), QByteArray("mine"));
    QCOMPARE(readFile(trashed + QStringLiteral("/Notes/plan.cfg")), QByteArray("my plan"));
    QVERIFY(QDir(trashed).removeRecursively());

    // Without a recycle bin the old copy stays beside the new one, with what the user added.
    writeFile(folder + QStringLiteral("/Meshes/mine.mesh"), "mine again");
    const QString third = makePack(QStringLiteral("Kit3"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.2.0")));
    result = updatePackInProject(
        third, m_project, false, [](const QString &) { return false; }, {}, 0, 0);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.keptOldCopy, folder + QStringLiteral(".old"));
    // The kept copy differs from what was installed only by an added file, and that does not count
    // as changed.
    QVERIFY(!result.keptOldCopyChanged);
    QCOMPARE(readFile(folder + QStringLiteral(".old/Meshes/mine.mesh")), QByteArray("mine again"));
}

// Two projects share one copy through a link: updating it in one of them must never delete
// through the link into the other's files.
void TestProjectPacks::updateOfLinkedCopyLeavesItsTargetAlone()
{
    const QString otherFolder = m_dir->filePath(QStringLiteral("Other"));
    const QString otherProject = otherFolder + QStringLiteral("/Other.quorproj");
    writeFile(otherProject, R"({"name": "Other", "engineVersion": "1.4.2"})");
    QVERIFY(addPackToProject(m_pack, otherProject, {}, 0, 0).ok);
    const QString canary = otherFolder + QStringLiteral("/Packs/ForestKit");
    writeFile(canary + QStringLiteral("/Meshes/mine.mesh"), "mine");
    // A snapshot of the shared files by relative path, hidden ones included, so that a change to
    // the other project's record would show as well.
    const auto contents = [&canary] {
        QMap<QString, QByteArray> files;
        QDirIterator it(canary, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            files.insert(QDir(canary).relativeFilePath(path), readFile(path));
        }
        return files;
    };
    const QMap<QString, QByteArray> before = contents();
    // Three files of the pack, its record and mine.mesh. The count guards against a snapshot that
    // is empty both times and would compare equal.
    QCOMPARE(before.size(), 5);

    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    QVERIFY(QDir().mkpath(m_projectDir + QStringLiteral("/Packs")));
    QVERIFY(QFile::link(canary, folder));
    const QList<ql::packs::Installed> listed = listInstalledPacks(m_project);
    QCOMPARE(listed.size(), 1);
    // The record can be read through the link, but it belongs to the other project's copy, so a
    // linked folder is not taken for one that the launcher added here.
    QVERIFY(!listed.first().addedByLauncher);

    const QString newer = makePack(QStringLiteral("Kit2"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.1.0")));
    QStringList trashed;
    const QString bin = m_dir->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    // A recycle bin that moves what it is given, as the system's does.
    const PackTrashFunction trash = [&](const QString &path) {
        trashed.append(path);
        // Renaming a link moves the link and not the folder behind it. The number of calls so far
        // is the new name, so the first item becomes bin/1.
        return QDir().rename(path, bin + QLatin1Char('/') + QString::number(trashed.size()));
    };
    ql::packs::AddResult result = updatePackInProject(newer, m_project, false, trash, {}, 0, 0);
    QCOMPARE(result.error,
             QStringLiteral("ForestKit Pack in this project was not added by QuorLaunch, so its "
                            "changes cannot be told apart."));
    QVERIFY(QFileInfo(folder).isSymLink());
    QCOMPARE(contents(), before);

    // The same update with leave to replace the copy. Only the link is moved aside and handed to
    // the bin, once.
    result = updatePackInProject(newer, m_project, true, trash, {}, 0, 0);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(trashed, QStringList { folder + QStringLiteral(".updating") });
    QVERIFY(QFileInfo(bin + QStringLiteral("/1")).isSymLink());
    QCOMPARE(contents(), before);
    // The new copy is a real folder in this project, so the two projects no longer share files.
    QVERIFY(!QFileInfo(folder).isSymLink());
    QCOMPARE(listInstalledPacks(m_project).at(0).version, QStringLiteral("1.1.0"));
    QVERIFY(listInstalledPacks(m_project).at(0).addedByLauncher);
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral(".updating"))
            && !QFileInfo(folder + QStringLiteral(".updating")).isSymLink());
}

void TestProjectPacks::updateRefusesEditedCopy()
{
    QVERIFY(add(m_pack).ok);
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    writeFile(folder + QStringLiteral("/Meshes/tree.mesh"), "mine");
    const QString newer = makePack(QStringLiteral("Kit2"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.1.0")));
    ql::packs::AddResult result
        = updatePackInProject(newer, m_project, false, moveFolderToTrash, {}, 0, 0);
    QCOMPARE(result.error,
             QStringLiteral("You changed a file of ForestKit Pack: Meshes/tree.mesh"));
    // A second edit switches the message to its plural form, with the number and the sorted names.
    writeFile(folder + QStringLiteral("/Textures/bark.tex"), "mine");
    result = updatePackInProject(newer, m_project, false, moveFolderToTrash, {}, 0, 0);
    QCOMPARE(result.error,
             QStringLiteral(
                 "You changed 2 files of ForestKit Pack: Meshes/tree.mesh, Textures/bark.tex"));
    // A refused update leaves the edited file and the installed version as they were.
    QCOMPARE(readFile(folder + QStringLiteral("/Meshes/tree.mesh")), QByteArray("mine"));
    QCOMPARE(listInstalledPacks(m_project).at(0).version, QStringLiteral("1.0.0"));
}

void TestProjectPacks::updateReplacesEditedCopyToTrash()
{
    QVERIFY(add(m_pack, 40, 1).ok);
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    writeFile(folder + QStringLiteral("/Meshes/tree.mesh"), "mine");
    const QString newer = makePack(QStringLiteral("Kit2"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.1.0")));
    // The app id given is 0 and the build id 2. The checks below expect 40 and 2: with no new app
    // id, the one from the old record is carried over, while the new build id replaces 1.
    const ql::packs::AddResult result
        = updatePackInProject(newer, m_project, true, moveFolderToTrash, {}, 0, 2);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.keptOldCopy, QString());
    const ql::packs::Installed now = listInstalledPacks(m_project).at(0);
    QCOMPARE(now.version, QStringLiteral("1.1.0"));
    QCOMPARE(now.appId, 40);
    QCOMPARE(now.buildId, 2);
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral(".updating")));
    const QString trashed = trashedCopyOf(folder + QStringLiteral(".updating"));
    QVERIFY2(!trashed.isEmpty(), "the old copy is not in the trash");
    QCOMPARE(readFile(trashed + QStringLiteral("/Meshes/tree.mesh")), QByteArray("mine"));
    QVERIFY(QDir(trashed).removeRecursively());
}

void TestProjectPacks::updateWithoutTrashKeepsOldCopy()
{
    QVERIFY(add(m_pack).ok);
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    writeFile(folder + QStringLiteral("/Meshes/tree.mesh"), "mine");
    // The name for a kept copy is already taken. The update has to pick the next one, .old2, and
    // must not mix the two copies or replace the earlier one.
    writeFile(folder + QStringLiteral(".old/taken.txt"), "an earlier kept copy");
    const QString newer = makePack(QStringLiteral("Kit2"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.1.0")));
    const ql::packs::AddResult result = updatePackInProject(
        newer, m_project, true, [](const QString &) { return false; }, {}, 0, 0);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.keptOldCopy, folder + QStringLiteral(".old2"));
    QCOMPARE(readFile(folder + QStringLiteral(".old2/Meshes/tree.mesh")), QByteArray("mine"));
    QCOMPARE(readFile(folder + QStringLiteral(".old/taken.txt")),
             QByteArray("an earlier kept copy"));
}

void TestProjectPacks::updateFailedAddPutsOldCopyBack()
{
    QVERIFY(add(m_pack).ok);
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    // The newer version asks for a pack that the project lacks, so the add inside the update
    // fails. ForestKit has to be the 1.0.0 copy again afterwards, with no .updating folder left.
    const QString newer = makePack(QStringLiteral("Kit2"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.1.0"),
                                            {}, { QStringLiteral("WaterKit") }));
    const ql::packs::AddResult result
        = updatePackInProject(newer, m_project, false, moveFolderToTrash, {}, 0, 0);
    QCOMPARE(
        result.error,
        QStringLiteral("ForestKit Pack needs the pack WaterKit; add it to the project first."));
    QCOMPARE(listInstalledPacks(m_project).at(0).version, QStringLiteral("1.0.0"));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral(".updating")));
}

void TestProjectPacks::updateRenameBackFails()
{
    QVERIFY(add(m_pack).ok);
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    const QString aside = folder + QStringLiteral(".updating");
    const QString newer = makePack(QStringLiteral("Kit2"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.1.0")));
    // The copy stops, and by then something else holds the pack's own name.
    const auto cancel = [&] {
        // The rename below works only once the old copy stands at .updating; until then it returns
        // false and the update goes on. When it works, its true cancels the add, and nothing is
        // left at .updating that could be renamed back.
        writeFile(m_dir->filePath(QStringLiteral("blocker")), "x");
        return QFile::rename(aside, m_dir->filePath(QStringLiteral("moved-away")));
    };
    const ql::packs::AddResult result
        = updatePackInProject(newer, m_project, false, moveFolderToTrash, cancel, 0, 0);
    QVERIFY(!result.ok);
    // Both facts have to be in the message, the reason for the stop and the place where the old
    // copy was set aside, because the pack is now missing from the project.
    QCOMPARE(result.error,
             QStringLiteral("Cancelled. The previous copy could not be put back and is in %1.")
                 .arg(QDir::toNativeSeparators(aside)));
}

void TestProjectPacks::updateLeavesLeftoverAlone()
{
    QVERIFY(add(m_pack).ok);
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    // A leftover at this path may be the only copy of the user's changes, so the update stops
    // before it touches anything and neither overwrites nor trashes it.
    writeFile(folder + QStringLiteral(".updating/Meshes/tree.mesh"), "mine");
    const QString newer = makePack(QStringLiteral("Kit2"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.1.0")));
    const ql::packs::AddResult result
        = updatePackInProject(newer, m_project, false, moveFolderToTrash, {}, 0, 0);
    QCOMPARE(result.error,
             QStringLiteral(
                 "An earlier update of ForestKit Pack left %1 behind; move it out of the Packs "
                 "folder, then try again.")
                 .arg(QDir::toNativeSeparators(folder + QStringLiteral(".updating"))));
    QCOMPARE(readFile(folder + QStringLiteral(".updating/Meshes/tree.mesh")), QByteArray("mine"));
    QCOMPARE(listInstalledPacks(m_project).at(0).version, QStringLiteral("1.0.0"));
}

void TestProjectPacks::updateHandAddedCopy()
{
    // Without a record there are no digests to compare with, so the update cannot say whether
    // files were changed and refuses until it is told to replace the copy.
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    writeFile(folder + QStringLiteral("/pack.json"),
              packJson(QStringLiteral("ForestKit"), QStringLiteral("0.9.0")));
    const QString newer = makePack(QStringLiteral("Kit2"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.1.0")));
    QCOMPARE(updatePackInProject(newer, m_project, false, moveFolderToTrash, {}, 0, 0).error,
             QStringLiteral("ForestKit Pack in this project was not added by QuorLaunch, so its "
                            "changes cannot be told apart."));
    QStringList trashed;
    // This trash function really deletes the folder, which is enough for the update to count as
    // done. The list shows that it was called once, with the path of the copy set aside.
    const ql::packs::AddResult result = updatePackInProject(
        newer, m_project, true,
        [&trashed](const QString &path) {
            trashed.append(path);
            return QDir(path).removeRecursively();
        },
        {}, 0, 0);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(trashed, QStringList { folder + QStringLiteral(".updating") });
}

void TestProjectPacks::updateCannotMoveAside()
{
    // Root may write whatever the permission bits say, so the rename would work and the test would
    // prove nothing.
    if (geteuid() == 0)
        QSKIP("Running as root: a read-only Packs folder does not stop the rename here.");
    QVERIFY(add(m_pack).ok);
    const QString packs = m_projectDir + QStringLiteral("/Packs");
    // Renaming an entry needs write permission on the folder that holds it. With only read and
    // execute left, ForestKit can be read and compared but not moved.
    QVERIFY(QFile::setPermissions(packs, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const QString newer = makePack(QStringLiteral("Kit2"),
                                   packJson(QStringLiteral("ForestKit"), QStringLiteral("1.1.0")));
    const ql::packs::AddResult result
        = updatePackInProject(newer, m_project, false, moveFolderToTrash, {}, 0, 0);
    // Comes before the comparisons, because a failing one leaves the function at once, and the
    // read-only folder would then keep the temporary folder from being deleted.
    QFile::setPermissions(packs,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(result.error,
             QStringLiteral("Could not move %1 aside; is a file in it open?")
                 .arg(QDir::toNativeSeparators(packs + QStringLiteral("/ForestKit"))));
    QCOMPARE(listInstalledPacks(m_project).at(0).version, QStringLiteral("1.0.0"));
}

void TestProjectPacks::remove()
{
    QVERIFY(add(m_pack).ok);
    const QString folder = m_projectDir + QStringLiteral("/Packs/ForestKit");
    QString error;
    // The name has to pass as a pack id before it is used as a folder name, so "../Game" gets an
    // answer of its own and not "is not in this project".
    QVERIFY(
        !removePackFromProject(m_project, QStringLiteral("../Game"), &error, moveFolderToTrash));
    QCOMPARE(error, QStringLiteral("Not a pack id: ../Game"));
    QVERIFY(
        !removePackFromProject(m_project, QStringLiteral("WaterKit"), &error, moveFolderToTrash));
    QCOMPARE(error, QStringLiteral("WaterKit is not in this project."));
    // When the trash refuses the folder, the removal fails and the pack stays where it is; there
    // is no fallback that deletes it for good.
    QVERIFY(!removePackFromProject(m_project, QStringLiteral("ForestKit"), &error,
                                   [](const QString &) { return false; }));
    QCOMPARE(error,
             QStringLiteral("Could not remove %1; is a file in it open?")
                 .arg(QDir::toNativeSeparators(folder)));
    QVERIFY(QFileInfo(folder).isDir());

    // The error argument may be null when the caller does not need the text.
    QVERIFY(
        removePackFromProject(m_project, QStringLiteral("ForestKit"), nullptr, moveFolderToTrash));
    QVERIFY(!QFileInfo::exists(folder));
    // A removal trashes the folder under its own name, without the .updating step of an update.
    // The record inside goes along, so the pack is complete if the user restores it.
    const QString trashed = trashedCopyOf(folder);
    QVERIFY2(!trashed.isEmpty(), "the pack is not in the trash");
    QVERIFY(QFileInfo::exists(trashed + QStringLiteral("/.pack-installed.json")));
    QVERIFY(QDir(trashed).removeRecursively());
}

// Makes a main() with a QCoreApplication, so the tests run without a display. The .moc include
// after it is needed because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestProjectPacks)
#include "tst_projectpacks.moc"
