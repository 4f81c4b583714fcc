/*
 * Exercises the project file functions of the engine against real files in a temporary folder:
 * reading a project file, scanning for projects, backing a project up, writing its engine version
 * and wording its last change. Data-driven tests take their rows from the method with the same
 * name plus _data. The tests write their own input below one shared temporary folder, call the
 * function, then compare the returned value, the error text and what is on disk afterwards.
 * Failure cases also check that input files keep their bytes or that no half-made backup stays
 * behind. Pipes, POSIX permissions and names that differ just in case tie the tests to a Unix-like
 * system.
 */
#include "engine/projectfiles.h"
#include "tests/support/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using ql::test::readFile;
using ql::test::writeFile;

namespace {

// Gives a file a chosen modification time, so that tests of age and order don't depend on how fast
// they run. ReadWrite keeps the content and creates a missing file. A failing QVERIFY returns from
// this helper alone; the calling test runs on, though it is marked as failed.
void touch(const QString &path, const QDateTime &time)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// Lists files by their path relative to the folder, depth first. An empty folder leaves no entry.
// Names sort by character code, so capitals come before small letters, and expected lists must be
// written in that order.
QStringList filesBelow(const QString &folder)
{
    QStringList found;
    QDir dir(folder);
    const QFileInfoList entries
        = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        // isDir() follows links, so a link to a folder would be walked like a folder. Tests that
        // involve links use treeOf instead.
        if (entry.isDir()) {
            const QStringList inner = filesBelow(entry.absoluteFilePath());
            for (const QString &name : inner)
                found.append(entry.fileName() + u'/' + name);
        } else {
            found.append(entry.fileName());
        }
    }
    return found;
}

// Every entry below the folder without following links: files by their path, links as
// "path -> target" (the text they hold), anything else as "path |".
QStringList treeOf(const QString &folder, const QString &prefix = QString())
{
    QStringList found;
    // QDir::System is what makes dangling links and named pipes show up in the listing; without it
    // they would be missing unnoticed.
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = prefix + entry.fileName();
        // The link test has to come first, because isDir() and isFile() answer for the target of a
        // link. Asked later, a link to a folder would be entered and a link to a file would pass
        // for a copied file.
        if (entry.isSymLink()) {
            std::error_code code;
            const std::filesystem::path target
                = std::filesystem::read_symlink(entry.filesystemAbsoluteFilePath(), code);
            // If the link can't be read, the system's message takes the place of the target, so
            // the comparison fails and shows the reason.
            found.append(name + QStringLiteral(" -> ")
                         + QString::fromStdString(code ? code.message() : target.string()));
        } else if (entry.isDir()) {
            found.append(treeOf(entry.absoluteFilePath(), name + u'/'));
        } else if (entry.isFile()) {
            found.append(name);
        } else {
            found.append(name + QStringLiteral(" |"));
        }
    }
    return found;
}

} // namespace

// Qt Test runs the private slots as tests, in the order declared here. A slot ending in _data is
// not a test itself: it fills the table for the slot without the suffix, which then runs once per
// row, so the two names must stay in step.
class TestProjectFiles : public QObject
{
    Q_OBJECT

private slots:
    void readProject_data();
    void readProject();
    void readProjectLimits();
    void readProjectMissingAndFolder();
    void thumbnail();
    void engineLine_data();
    void engineLine();
    void scanFindsOnceNewestFirst();
    void scanBoundedSubfolders();
    void skippedTopFolder_data();
    void skippedTopFolder();
    void backupCopiesWhatRestores();
    void backupSameMinute();
    void backupInsideProjectNotCopiedIntoItself();
    void backupCancelledAfterFiles();
    void backupCreateFails();
    void backupCopyFails();
    void backupSkipsWhatIsNotARegularFile_data();
    void backupSkipsWhatIsNotARegularFile();
    void setVersion_data();
    void setVersion();
    void setVersionFailures();
    void projectVersion_data();
    void projectVersion();
    void modified();

private:
    // Lives as long as the test object and removes its content when destroyed. Since the tests
    // share it, they keep to subfolders or file names of their own (read, scan, b1 to b6 and so
    // on); reusing one would let files left by an earlier test into a scan or backup.
    QTemporaryDir m_dir;
};

// The rows separate two outcomes: a JSON object is valid even when its fields are missing or of
// the wrong type, while an array, plain text or an empty file is invalid. Either way the name
// falls back to the file's base name, "Space Game".
void TestProjectFiles::readProject_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("line");

    const QString base = QStringLiteral("Space Game");
    QTest::addRow("empty object") << QByteArray("{}") << true << base << QString() << QString();
    QTest::addRow("name and version")
        << QByteArray(R"({"name":"Orbit","engineVersion":"1.4.2"})") << true
        << QStringLiteral("Orbit") << QStringLiteral("1.4.2") << QStringLiteral("1.4");
    QTest::addRow("blanks around the version")
        << QByteArray(R"({"engineVersion":"  1.4.2 "})") << true << base << QStringLiteral("1.4.2")
        << QStringLiteral("1.4");
    QTest::addRow("blank name falls back")
        << QByteArray(R"({"name":"   "})") << true << base << QString() << QString();
    QTest::addRow("name not a string")
        << QByteArray(R"({"name":7,"engineVersion":2})") << true << base << QString() << QString();
    QTest::addRow("long name cut to 128")
        << QByteArray("{\"name\":\"" + QByteArray(200, 'n') + "\"}") << true << QString(128, u'n')
        << QString() << QString();
    // The version is "1.2." plus 40 nines, 44 characters. Cut to 32 it keeps the 4 leading
    // characters and 28 nines, and the line still comes out as 1.2.
    QTest::addRow("long version cut to 32")
        << QByteArray("{\"engineVersion\":\"1.2." + QByteArray(40, '9') + "\"}") << true << base
        << QStringLiteral("1.2.") + QString(28, u'9') << QStringLiteral("1.2");
    // The version keeps its text as written, while the line is normalised: 01.02.7 gives 1.2.
    QTest::addRow("leading zeros") << QByteArray(R"({"engineVersion":"01.02.7"})") << true << base
                                   << QStringLiteral("01.02.7") << QStringLiteral("1.2");
    QTest::addRow("array") << QByteArray("[1,2]") << false << base << QString() << QString();
    QTest::addRow("not JSON") << QByteArray("name = Orbit") << false << base << QString()
                              << QString();
    QTest::addRow("empty file") << QByteArray() << false << base << QString() << QString();
}

// Rows write to the same path one after the other, so each replaces the file of the row before.
// The file name matters: it supplies the fallback name the table expects.
void TestProjectFiles::readProject()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, valid);
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(QString, line);
    const QString path = m_dir.filePath(QStringLiteral("read/Space Game.quorproj"));
    QVERIFY(writeFile(path, content));
    const std::optional<ProjectInfo> info = readProjectFile(path);
    // Bad content still yields an info object, with valid set to false. An empty optional is kept
    // for paths where there is no file to read, as readProjectMissingAndFolder checks.
    QVERIFY(info);
    QCOMPARE(info->valid, valid);
    QCOMPARE(info->name, name);
    QCOMPARE(info->engineVersion, version);
    QCOMPARE(info->line, line);
    QCOMPARE(info->path, QDir::cleanPath(path));
    QCOMPARE(info->dir, QDir::cleanPath(m_dir.filePath(QStringLiteral("read"))));
    QVERIFY(info->modified.isValid());
}

void TestProjectFiles::readProjectLimits()
{
    // Exactly 4 MiB is still read; one byte more is not parsed at all.
    for (const qint64 size : { maxProjectFileSize, maxProjectFileSize + 1 }) {
        QByteArray content = R"({"engineVersion":"1.4.2","pad":")";
        // The opening text is 32 bytes and the closing quote and brace take 2 more, so the padding
        // is size - 34 bytes: 4194270 for exactly 4 MiB.
        content += QByteArray(size - content.size() - 2, 'x');
        content += "\"}";
        QCOMPARE(content.size(), size);
        const QString path = m_dir.filePath(QStringLiteral("limits/Big.quorproj"));
        QVERIFY(writeFile(path, content));
        const std::optional<ProjectInfo> info = readProjectFile(path);
        QVERIFY(info);
        // The oversized file is well-formed JSON too, so its size is the one reason it can come
        // back as invalid. The name survives because it comes from the file name and not from the
        // content.
        QCOMPARE(info->valid, size == maxProjectFileSize);
        QCOMPARE(info->line, size == maxProjectFileSize ? QStringLiteral("1.4") : QString());
        QCOMPARE(info->name, QStringLiteral("Big"));
    }
}

void TestProjectFiles::readProjectMissingAndFolder()
{
    QVERIFY(!readProjectFile(m_dir.filePath(QStringLiteral("nothing.quorproj"))));
    // A folder may carry the project suffix as well; it must give no info, just like a missing
    // path.
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("folder.quorproj"))));
    QVERIFY(!readProjectFile(m_dir.filePath(QStringLiteral("folder.quorproj"))));
}

void TestProjectFiles::thumbnail()
{
    const QString folder = m_dir.filePath(QStringLiteral("thumb"));
    const QString project = folder + QStringLiteral("/A.quorproj");
    QVERIFY(writeFile(project, "{}"));
    // An hour in the past keeps the project's time clearly apart from that of anything the test
    // creates now, such as the folder made next. If that folder counted as a picture, modified
    // would show the present time.
    const QDateTime saved = QDateTime::currentDateTime().addSecs(-3600);
    touch(project, saved);
    // A folder of that name is no picture.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/Thumbnail.png")));
    std::optional<ProjectInfo> info = readProjectFile(project);
    QCOMPARE(info->thumbnail, QString());
    QCOMPARE(info->modified, saved);
    QVERIFY(QDir(folder + QStringLiteral("/Thumbnail.png")).removeRecursively());
    QVERIFY(writeFile(folder + QStringLiteral("/Thumbnail.png"), "png"));
    // The picture is ten minutes newer than the project file, and modified must follow it: the
    // info reports the later time of the two.
    const QDateTime later = saved.addSecs(600);
    touch(folder + QStringLiteral("/Thumbnail.png"), later);
    info = readProjectFile(project);
    QCOMPARE(info->thumbnail, folder + QStringLiteral("/Thumbnail.png"));
    QCOMPARE(info->modified, later);
}

// A line is the first two numbers of a version, with leading zeros dropped. A number may have four
// digits but not five, and the second must end at a dot or at the end of the text, so 1.4beta has
// no line.
void TestProjectFiles::engineLine_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("line");
    QTest::addRow("patch") << QStringLiteral("1.4.2") << QStringLiteral("1.4");
    QTest::addRow("two parts") << QStringLiteral("1.4") << QStringLiteral("1.4");
    QTest::addRow("leading zeros") << QStringLiteral("01.02.7") << QStringLiteral("1.2");
    QTest::addRow("four digits") << QStringLiteral("2026.1") << QStringLiteral("2026.1");
    QTest::addRow("suffix without dot") << QStringLiteral("1.4beta") << QString();
    QTest::addRow("five digits") << QStringLiteral("12345.1") << QString();
    QTest::addRow("letter in front") << QStringLiteral("v1.4") << QString();
    QTest::addRow("one part") << QStringLiteral("1") << QString();
    QTest::addRow("empty") << QString() << QString();
    // These are Arabic-Indic digits for 1.4. They count as digits in Unicode, so a check that
    // accepts digits of any script would wrongly let them through.
    QTest::addRow("other digits") << QString::fromUtf8("\u0661.\u0664") << QString();
}

void TestProjectFiles::engineLine()
{
    QFETCH(QString, version);
    QFETCH(QString, line);
    QCOMPARE(engineLineOf(version), line);
}

// Covers where a scan looks, that a project reached by several ways is listed once, and the order
// of the result, newest first.
void TestProjectFiles::scanFindsOnceNewestFirst()
{
    const QString root = m_dir.filePath(QStringLiteral("scan"));
    const QDateTime base = QDateTime::currentDateTime().addDays(-2);
    // The number is minutes after the base time, so a larger one means newer. The times lie about
    // two days back, well away from the time of writing.
    const auto make = [&](const QString &relative, int minutes) {
        const QString path = root + u'/' + relative;
        QVERIFY(writeFile(path, "{}"));
        touch(path, base.addSecs(minutes * 60));
    };
    make(QStringLiteral("Top.quorproj"), 1);
    make(QStringLiteral("Alpha/Alpha.quorproj"), 5);
    make(QStringLiteral("beta/Beta.QUORPROJ"), 3);
    // Old and Hidden get the newest times, 9 and 8. If the scan took in backups or hidden folders,
    // they would head the list.
    make(QStringLiteral("Backups/Old.quorproj"), 9);
    // Two levels below the root is deeper than a scan goes. Deep is found just because it is also
    // passed as a single file.
    make(QStringLiteral("Deep/Inner/Deep.quorproj"), 7);
    make(QStringLiteral(".hidden/Hidden.quorproj"), 8);
    // Two projects in one folder with the same time: both must be listed, and One has to come
    // before Two.
    make(QStringLiteral("Same/One.quorproj"), 2);
    make(QStringLiteral("Same/Two.quorproj"), 2);
    const QString single = root + QStringLiteral("/Deep/Inner/Deep.quorproj");

    // The same root twice in another form, a single file also under a root, a missing root and
    // a vanished single file.
    const QList<ProjectInfo> found
        = scanProjects({ root, root.toUpper() == root ? root : root + QStringLiteral("/./"),
                         m_dir.filePath(QStringLiteral("gone")) },
                       { root + QStringLiteral("/Top.quorproj"), single, single,
                         root + QStringLiteral("/Gone.quorproj") });
    QStringList names;
    for (const ProjectInfo &info : found)
        names.append(info.name);
    // By minutes this is 7, 5, 3, 2, 2, 1. Beta shows that the suffix is matched without regard to
    // case, and Top, reached through the root and as a single file, appears once.
    QCOMPARE(names,
             (QStringList { QStringLiteral("Deep"), QStringLiteral("Alpha"), QStringLiteral("Beta"),
                            QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Top") }));
}

// A scan looks at no more than 2000 subfolders of a root, taken in name order, so a huge folder
// can't hold it up without end.
void TestProjectFiles::scanBoundedSubfolders()
{
    const QString root = m_dir.filePath(QStringLiteral("many"));
    // 2500 subfolders in name order p0000..p2499, with "Backups" sorting among the first 2000.
    for (int i = 0; i < 2500; ++i) {
        const QString name = QStringLiteral("p%1").arg(i, 4, 10, QLatin1Char('0'));
        QVERIFY(writeFile(root + u'/' + name + u'/' + name + QStringLiteral(".quorproj"), "{}"));
    }
    QVERIFY(writeFile(root + QStringLiteral("/Backups/B.quorproj"), "{}"));
    // "Backups" sorts before "p..." ignoring case and uses up one of the 2000.
    const QList<ProjectInfo> found = scanProjects({ root }, {});
    // Backups takes one of the 2000 places although nothing in it is listed, which leaves 1999 for
    // p0000 to p1998. The checks on p1998 and p1999 below pin both sides of that edge.
    QCOMPARE(found.size(), 1999);
    // A set, because the files are written in quick succession and their times say nothing useful
    // about order.
    QSet<QString> names;
    for (const ProjectInfo &info : found)
        names.insert(info.name);
    QVERIFY(names.contains(QStringLiteral("p0000")));
    QVERIFY(names.contains(QStringLiteral("p1998")));
    QVERIFY(!names.contains(QStringLiteral("p1999")));
    QVERIFY(!names.contains(QStringLiteral("B")));
}

// The word build counts alone, with an s, or followed by a dash, dot or underscore, in any case. A
// longer word that merely starts the same way belongs to the user: buildscripts begins with
// "builds" and is still copied. DIST shows that case is ignored there too, while .vs has to match
// exactly.
void TestProjectFiles::skippedTopFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("skipped");
    QTest::addRow("build") << QStringLiteral("build") << true;
    QTest::addRow("Build") << QStringLiteral("Build") << true;
    QTest::addRow("builds") << QStringLiteral("builds") << true;
    QTest::addRow("build-win64") << QStringLiteral("build-win64") << true;
    QTest::addRow("build.log") << QStringLiteral("build.log") << true;
    QTest::addRow("build_debug") << QStringLiteral("build_debug") << true;
    QTest::addRow("Buildings is the user's") << QStringLiteral("Buildings") << false;
    QTest::addRow("buildscripts is the user's") << QStringLiteral("buildscripts") << false;
    QTest::addRow("DIST") << QStringLiteral("DIST") << true;
    QTest::addRow("distance") << QStringLiteral("distance") << false;
    QTest::addRow(".vs") << QStringLiteral(".vs") << true;
    QTest::addRow(".VS is copied") << QStringLiteral(".VS") << false;
    QTest::addRow(".git") << QStringLiteral(".git") << true;
    QTest::addRow("Source") << QStringLiteral("Source") << false;
}

void TestProjectFiles::skippedTopFolder()
{
    QFETCH(QString, name);
    QFETCH(bool, skipped);
    QCOMPARE(isSkippedTopFolder(name), skipped);
}

// The skip rule applies to the top level of the project, to files such as build.log as well as
// folders. Further down the same names are copied, which Source/build/inner.bin shows.
void TestProjectFiles::backupCopiesWhatRestores()
{
    const QString project = m_dir.filePath(QStringLiteral("b1/Space Game"));
    // Each file holds its own relative path as content, so a copy that ended up in the wrong place
    // could be told from its bytes. .vs and .VS must be two separate folders here, which needs a
    // file system that tells case apart.
    for (const char *file :
         { "build.quorproj", "Build/out.bin", "build.log", "build-win/x.bin", "DIST/d.bin",
           ".git/HEAD", ".vs/s.json", ".VS/kept.json", "Source/main.qs", "Buildings/house.mesh",
           ".hidden", "Source/build/inner.bin", "Thumbnail.png" })
        QVERIFY(writeFile(project + u'/' + QLatin1String(file), file));
    QVERIFY(QDir().mkpath(project + QStringLiteral("/Empty")));
    const QString backups = m_dir.filePath(QStringLiteral("b1/Backups"));
    QString error;
    // The seconds are dropped in the folder's name: 14:03:30 becomes 1403.
    const QDateTime at(QDate(2026, 12, 19), QTime(14, 3, 30));
    const QString folder = backupProject(project, backups, QStringLiteral("1.2"), &error, {}, at);
    QCOMPARE(error, QString());
    QCOMPARE(folder, backups + QStringLiteral("/Space Game (QuorEngine 1.2) 2026-12-19 1403"));
    // The project file always goes along, even when its name looks like build output.
    QCOMPARE(
        filesBelow(folder),
        (QStringList { QStringLiteral(".VS/kept.json"), QStringLiteral(".hidden"),
                       QStringLiteral("Buildings/house.mesh"),
                       QStringLiteral("Source/build/inner.bin"), QStringLiteral("Source/main.qs"),
                       QStringLiteral("Thumbnail.png"), QStringLiteral("build.quorproj") }));
    QCOMPARE(readFile(folder + QStringLiteral("/Source/main.qs")), QByteArray("Source/main.qs"));
}

// Backup names go down to the minute, so a second backup in that minute needs another name instead
// of mixing with the first. A number is added, starting at 2. An empty version is written as
// "unknown", and the error pointer may be null.
void TestProjectFiles::backupSameMinute()
{
    const QString project = m_dir.filePath(QStringLiteral("b2/Space Game"));
    QVERIFY(writeFile(project + QStringLiteral("/Space Game.quorproj"), "{}"));
    const QString backups = m_dir.filePath(QStringLiteral("b2/Backups"));
    // 58 seconds apart but both 1403, so the second backup meets a folder that already exists.
    const QDateTime first(QDate(2026, 12, 19), QTime(14, 3, 1));
    const QDateTime second(QDate(2026, 12, 19), QTime(14, 3, 59));
    const QString a = backupProject(project, backups, QString(), nullptr, {}, first);
    const QString b = backupProject(project, backups, QString(), nullptr, {}, second);
    const QString c = backupProject(project, backups, QString(), nullptr, {}, second);
    QCOMPARE(QFileInfo(a).fileName(),
             QStringLiteral("Space Game (QuorEngine unknown) 2026-12-19 1403"));
    QCOMPARE(QFileInfo(b).fileName(),
             QStringLiteral("Space Game (QuorEngine unknown) 2026-12-19 1403 2"));
    QCOMPARE(QFileInfo(c).fileName(),
             QStringLiteral("Space Game (QuorEngine unknown) 2026-12-19 1403 3"));
}

// Neither older backups nor the one being written may be copied. Otherwise each backup would
// contain all the earlier ones, and the copy could run into its own output.
void TestProjectFiles::backupInsideProjectNotCopiedIntoItself()
{
    // A project kept at the workspace's top has the backups folder inside it.
    const QString project = m_dir.filePath(QStringLiteral("b3/QuorEngine"));
    QVERIFY(writeFile(project + QStringLiteral("/Top.quorproj"), "{}"));
    QVERIFY(writeFile(project + QStringLiteral("/Backups/older/Top.quorproj"), "{}"));
    const QString folder
        = backupProject(project, project + QStringLiteral("/Backups"), QStringLiteral("1.4"));
    QVERIFY(!folder.isEmpty());
    QCOMPARE(filesBelow(folder), QStringList { QStringLiteral("Top.quorproj") });
}

void TestProjectFiles::backupCancelledAfterFiles()
{
    const QString project = m_dir.filePath(QStringLiteral("b4/P"));
    for (int i = 0; i < 10; ++i)
        QVERIFY(writeFile(project + QStringLiteral("/f%1.bin").arg(i), "x"));
    const QString backups = m_dir.filePath(QStringLiteral("b4/Backups"));
    int asked = 0;
    QString error;
    // The callback says no four times and yes on the fifth call. That asked ends at exactly 5
    // shows that the backup doesn't ask again after the first yes.
    const QString folder = backupProject(project, backups, QStringLiteral("1.4"), &error,
                                         [&asked] { return ++asked > 4; });
    QCOMPARE(folder, QString());
    QCOMPARE(error, QStringLiteral("The backup was cancelled."));
    QCOMPARE(asked, 5);
    // A cancelled backup must take its partial folder away, or it would later look like a complete
    // one.
    QVERIFY(QDir(backups).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

void TestProjectFiles::backupCreateFails()
{
    const QString project = m_dir.filePath(QStringLiteral("b5/P"));
    QVERIFY(writeFile(project + QStringLiteral("/P.quorproj"), "{}"));
    const QString backups = m_dir.filePath(QStringLiteral("b5/Backups"));
    // With a plain file in the place of the backups folder, no folder can be made below it,
    // whichever user runs the test.
    QVERIFY(writeFile(backups, "a file where the folder should be"));
    QString error;
    const QDateTime at(QDate(2026, 1, 2), QTime(3, 4));
    QCOMPARE(backupProject(project, backups, QStringLiteral("1.4"), &error, {}, at), QString());
    // The message names the full backup folder that was wanted, with the hour and minute padded to
    // 0304, and not just its parent.
    QCOMPARE(error,
             QStringLiteral("Could not create %1.")
                 .arg(QDir::toNativeSeparators(
                     backups + QStringLiteral("/P (QuorEngine 1.4) 2026-01-02 0304"))));
    QCOMPARE(readFile(backups), QByteArray("a file where the folder should be"));
}

void TestProjectFiles::backupCopyFails()
{
    // Permissions don't stop root from reading, so the copy would succeed and the test would fail
    // for the wrong reason.
    if (geteuid() == 0)
        QSKIP("root reads every file; test.sh runs this as the unprivileged test user");
    const QString project = m_dir.filePath(QStringLiteral("b6/P"));
    // A readable file in a folder of its own gives the copy something that can succeed, so the
    // last check also covers removing files already copied.
    QVERIFY(writeFile(project + QStringLiteral("/A/first.bin"), "1"));
    QVERIFY(writeFile(project + QStringLiteral("/Z/locked.bin"), "2"));
    QVERIFY(
        QFile::setPermissions(project + QStringLiteral("/Z/locked.bin"), QFileDevice::WriteOwner));
    const QString backups = m_dir.filePath(QStringLiteral("b6/Backups"));
    QString error;
    QCOMPARE(backupProject(project, backups, QStringLiteral("1.4"), &error), QString());
    // The path in the message is relative to the project, unlike the full path given when the
    // folder can't be created.
    QCOMPARE(error,
             QStringLiteral("Could not copy %1 to the backup.")
                 .arg(QDir::toNativeSeparators(QStringLiteral("Z/locked.bin"))));
    QVERIFY(QDir(backups).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// Links are copied as links with their text unchanged, even when the target is missing or lies
// outside the project. A pipe can't be copied and is reported instead. $O stands for the outside
// folder, whose path is not known until the test runs.
void TestProjectFiles::backupSkipsWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("copied"); // how Source/Odd shows in the backup; empty: left out
    // The exact text backupProject has to put in its list of things left out; empty when the list
    // must stay empty.
    QTest::addColumn<QString>("notCopied");
    QTest::addRow("dangling link") << "dangling"
                                   << "Source/Odd -> ../Gone.txt"
                                   << "";
    QTest::addRow("link to a file") << "file"
                                    << "Source/Odd -> $O/secret.txt"
                                    << "";
    QTest::addRow("link to a folder outside") << "folder"
                                              << "Source/Odd -> $O"
                                              << "";
    QTest::addRow("named pipe") << "pipe"
                                << ""
                                << "Source/Odd (not a file, folder or link)";
}

// Puts one odd entry at Source/Odd, backs the project up and compares the whole tree, so a link
// that was followed would show as a plain file or folder instead of an arrow entry.
void TestProjectFiles::backupSkipsWhatIsNotARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, copied);
    QFETCH(QString, notCopied);
    const QString base = m_dir.filePath(QStringLiteral("odd-") + kind);
    const QString project = base + QStringLiteral("/P");
    const QString outside = base + QStringLiteral("/Outside");
    QVERIFY(writeFile(project + QStringLiteral("/P.quorproj"), "{}"));
    QVERIFY(writeFile(project + QStringLiteral("/Source/main.qs"), "main"));
    QVERIFY(writeFile(outside + QStringLiteral("/secret.txt"), "canary"));
    const QString odd = project + QStringLiteral("/Source/Odd");
    if (kind == u"dangling")
        QVERIFY(QFile::link(QStringLiteral("../Gone.txt"), odd));
    else if (kind == u"file")
        QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"), odd));
    else if (kind == u"folder")
        QVERIFY(QFile::link(outside, odd));
    else
        QCOMPARE(::mkfifo(QFile::encodeName(odd).constData(), 0600), 0);
    copied.replace(QStringLiteral("$O"), outside);

    // On a thread of its own, so that a backup stuck on the pipe fails the row instead of the run.
    const QString backups = base + QStringLiteral("/Backups");
    QString error;
    QStringList left;
    QString folder;
    // From here until watch.join() no check may return early: destroying a std::thread that hasn't
    // been joined ends the whole program. That is why the result of the wait is kept in ended and
    // checked after the join.
    std::thread worker([&] {
        folder = backupProject(project, backups, QStringLiteral("1.4"), &error, {}, QDateTime(),
                               &left);
    });
    std::atomic_bool done = false;
    // A std::thread has no join with a time limit, so a second thread does the waiting and sets
    // the flag once the backup has returned. The main thread can then poll the flag and give up
    // after 20 seconds.
    std::thread watch([&] {
        worker.join();
        done = true;
    });
    const bool ended = QTest::qWaitFor([&] { return done.load(); }, 20000);
    if (!ended) {
        // A writer that comes and goes ends the read the backup is stuck in.
        const int fd = ::open(QFile::encodeName(odd).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    // After this join the worker has ended as well, so error, left and folder can be read here
    // without a lock.
    watch.join();
    QVERIFY2(ended, "the backup waited on the named pipe");
    QCOMPARE(error, QString());
    QVERIFY(!folder.isEmpty());
    QStringList expected { QStringLiteral("P.quorproj"), QStringLiteral("Source/main.qs") };
    // The position follows treeOf's order: Source/Odd sorts between P.quorproj and Source/main.qs
    // because a capital O comes before a small m.
    if (!copied.isEmpty())
        expected.insert(1, copied);
    QCOMPARE(treeOf(folder), expected);
    QCOMPARE(left, notCopied.isEmpty() ? QStringList() : QStringList { notCopied });
    // Nothing outside the project found its way in, and nothing outside was touched.
    QCOMPARE(readFile(outside + QStringLiteral("/secret.txt")), QByteArray("canary"));
    QCOMPARE(treeOf(outside), QStringList { QStringLiteral("secret.txt") });
}

// Where the top level holds the key once with a string value, that value alone is replaced and the
// other bytes stay as they were, line ends and spacing included. In the remaining cases the
// document is written anew, and the row leaves after empty.
void TestProjectFiles::setVersion_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArray>("after"); // empty: rewritten whole, compared as JSON

    QTest::addRow("blanks around the colon stay")
        << QByteArray("{\r\n  \"name\" : \"Orbit\",\r\n  \"engineVersion\"  :   \"1.2.0\",\r\n  "
                      "\"z\": [1, 2]\r\n}\r\n")
        << QStringLiteral("1.4.3")
        << QByteArray("{\r\n  \"name\" : \"Orbit\",\r\n  \"engineVersion\"  :   \"1.4.3\",\r\n  "
                      "\"z\": [1, 2]\r\n}\r\n");
    // The nested key comes first in the text, so replacing the first match would change the wrong
    // one.
    QTest::addRow("nested engineVersion left alone")
        << QByteArray("{\"plugins\": {\"engineVersion\": \"0.9\"}, \"engineVersion\": \"1.2.0\"}")
        << QStringLiteral("1.4.3")
        << QByteArray("{\"plugins\": {\"engineVersion\": \"0.9\"}, \"engineVersion\": \"1.4.3\"}");
    QTest::addRow("key text inside another string left alone")
        << QByteArray("{\"notes\": \"set \\\"engineVersion\\\": \\\"0.1\\\" by hand\", "
                      "\"engineVersion\": \"1.2\"}")
        << QStringLiteral("1.4.0")
        << QByteArray("{\"notes\": \"set \\\"engineVersion\\\": \\\"0.1\\\" by hand\", "
                      "\"engineVersion\": \"1.4.0\"}");
    QTest::addRow("only nested: added at the top")
        << QByteArray("{\"plugins\": {\"engineVersion\": \"0.9\"}}") << QStringLiteral("1.4.3")
        << QByteArray();
    QTest::addRow("missing: added")
        << QByteArray("{\"name\": \"Orbit\"}") << QStringLiteral("1.4.3") << QByteArray();
    QTest::addRow("not a string: replaced")
        << QByteArray("{\"engineVersion\": 1.2}") << QStringLiteral("1.4.3") << QByteArray();
    QTest::addRow("written twice: rewritten")
        << QByteArray("{\"engineVersion\": \"1.0\", \"engineVersion\": \"1.2\"}")
        << QStringLiteral("1.4.3") << QByteArray();
    // The old value is 1.2"x with an escaped quote. Stopping at that quote would leave x" behind
    // and break the JSON.
    QTest::addRow("escaped value replaced")
        << QByteArray("{\"engineVersion\": \"1.2\\\"x\"}") << QStringLiteral("1.4.3")
        << QByteArray("{\"engineVersion\": \"1.4.3\"}");
    // The version must be escaped as a JSON string, or its quotes would end the value and add a
    // key x. $1 and \1 have to stay plain text and not be taken as references to a captured group.
    QTest::addRow("quotes and replacement marks in the version are text")
        << QByteArray("{\"engineVersion\": \"1.2\"}") << QStringLiteral("1.4\",\"x\":\"$1\\1")
        << QByteArray("{\"engineVersion\": \"1.4\\\",\\\"x\\\":\\\"$1\\\\1\"}");
}

void TestProjectFiles::setVersion()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, version);
    QFETCH(QByteArray, after);
    const QString path = m_dir.filePath(QStringLiteral("set/P.quorproj"));
    QVERIFY(writeFile(path, before));
    QString error;
    QVERIFY2(setProjectEngineVersion(path, version, &error), qPrintable(error));
    const QByteArray written = readFile(path);
    if (!after.isEmpty()) {
        QCOMPARE(written, after);
        return;
    }
    // The expected object is the old one with the version set at the top level, so any other key
    // lost in the rewrite makes the comparison fail. Spacing and key order don't count here.
    QJsonObject expected = QJsonDocument::fromJson(before).object();
    expected.insert(QStringLiteral("engineVersion"), version);
    QCOMPARE(QJsonDocument::fromJson(written).object(), expected);
    // A line break and four spaces are the indent of a top-level key in Qt's indented JSON; a
    // nested key would stand further in.
    QVERIFY(written.contains("\n    \"engineVersion\""));
}

// Each refusal must return false and leave the file as it was. The checks that need an
// unprivileged user come last, so that root still runs the ones before them.
void TestProjectFiles::setVersionFailures()
{
    const QString folder = m_dir.filePath(QStringLiteral("setfail"));
    QString error;
    QVERIFY(!setProjectEngineVersion(folder + QStringLiteral("/missing.quorproj"),
                                     QStringLiteral("1.4.0"), &error));
    QCOMPARE(error,
             QStringLiteral("Could not read %1.")
                 .arg(QDir::toNativeSeparators(folder + QStringLiteral("/missing.quorproj"))));

    const QString broken = folder + QStringLiteral("/broken.quorproj");
    // Just the closing brace is missing, and the key and value can still be found in the text. The
    // file must be refused all the same, so finding the key isn't enough: the whole document has
    // to parse.
    QVERIFY(writeFile(broken, "{\"engineVersion\": \"1.2\""));
    QVERIFY(!setProjectEngineVersion(broken, QStringLiteral("1.4.0"), &error));
    QCOMPARE(error,
             QStringLiteral("%1 is not a QuorEngine project file.")
                 .arg(QDir::toNativeSeparators(broken)));
    QCOMPARE(readFile(broken), QByteArray("{\"engineVersion\": \"1.2\""));

    // This is valid JSON, but an array has no place for the key.
    const QString array = folder + QStringLiteral("/array.quorproj");
    QVERIFY(writeFile(array, "[\"engineVersion\", \"1.2\"]"));
    QVERIFY(!setProjectEngineVersion(array, QStringLiteral("1.4.0"), &error));
    QCOMPARE(readFile(array), QByteArray("[\"engineVersion\", \"1.2\"]"));

    if (geteuid() == 0)
        QSKIP("root writes read-only files; test.sh runs this as the unprivileged test user");
    const QString readOnly = folder + QStringLiteral("/readonly.quorproj");
    QVERIFY(writeFile(readOnly, "{\"engineVersion\": \"1.2\"}"));
    // The folder stays writable, so putting a new file in its place by renaming would be possible.
    // The function has to respect the read-only file nonetheless.
    QVERIFY(QFile::setPermissions(readOnly, QFileDevice::ReadOwner));
    QVERIFY(!setProjectEngineVersion(readOnly, QStringLiteral("1.4.0"), &error));
    QCOMPARE(error, QStringLiteral("Could not write %1.").arg(QDir::toNativeSeparators(readOnly)));
    QCOMPARE(readFile(readOnly), QByteArray("{\"engineVersion\": \"1.2\"}"));
}

void TestProjectFiles::projectVersion_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("written");
    QTest::addRow("patch") << QStringLiteral("1.4.3") << QStringLiteral("1.4.3");
    QTest::addRow("two parts") << QStringLiteral("1.4") << QStringLiteral("1.4");
    QTest::addRow("empty") << QString() << QStringLiteral("1.4.0");
    QTest::addRow("label with words") << QStringLiteral("1.4.3 (LTS)") << QStringLiteral("1.4.0");
    QTest::addRow("quote") << QStringLiteral("1.4\"") << QStringLiteral("1.4.0");
    QTest::addRow("replacement mark") << QStringLiteral("$1") << QStringLiteral("1.4.0");
    QTest::addRow("too many digits") << QStringLiteral("1.4.1234567") << QStringLiteral("1.4.0");
    QTest::addRow("four parts") << QStringLiteral("1.4.3.1") << QStringLiteral("1.4.0");
    // In many regular expressions $ also matches before a final line break, so this row demands a
    // match to the very end of the text.
    QTest::addRow("trailing newline") << QStringLiteral("1.4.3\n") << QStringLiteral("1.4.0");
}

void TestProjectFiles::projectVersion()
{
    QFETCH(QString, offered);
    QFETCH(QString, written);
    QCOMPARE(projectVersionFor(QStringLiteral("1.4"), offered), written);
}

// The day is judged by the calendar and not by hours passed: 23:59 the day before is just 14 hours
// and 4 minutes before now, yet reads Yesterday. From two days back the date stands without a
// time, and an invalid time gives no text.
void TestProjectFiles::modified()
{
    const QDateTime now(QDate(2026, 12, 19), QTime(14, 3));
    // The expected texts are formatted with the same default locale, so the test holds whatever
    // language the machine is set to.
    const QLocale locale;
    QCOMPARE(modifiedText(QDateTime(), now), QString());
    QCOMPARE(modifiedText(QDateTime(now.date(), QTime(9, 5)), now),
             QStringLiteral("Today %1").arg(locale.toString(QTime(9, 5), QLocale::ShortFormat)));
    QCOMPARE(
        modifiedText(QDateTime(now.date().addDays(-1), QTime(23, 59)), now),
        QStringLiteral("Yesterday %1").arg(locale.toString(QTime(23, 59), QLocale::ShortFormat)));
    QCOMPARE(modifiedText(QDateTime(now.date().addDays(-2), QTime(8, 0)), now),
             locale.toString(now.date().addDays(-2), QLocale::ShortFormat));
}

// This main sets up a QCoreApplication, so the tests need no display. The class with Q_OBJECT is
// defined in this source file, which is why the generated moc code has to be included after it.
QTEST_GUILESS_MAIN(TestProjectFiles)
#include "tst_projectfiles.moc"
