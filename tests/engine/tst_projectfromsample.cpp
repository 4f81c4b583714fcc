/*
 * Tests making a new project from a sample folder: which names are accepted, which files are
 * copied, which paths inside them are rewritten, and what is left on disk after a failure or a
 * cancel. init() builds a fresh temporary tree whose sample holds one project file; a test then
 * adds its own files, calls create() and compares the returned path, the error text and the files
 * on disk. create() reads m_sample and m_parent at the time of the call, so a test that wants
 * another place for the project changes m_parent first. An empty return value marks a failed call.
 */
#include "engine/projectfromsample.h"
#include "tests/support/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

using ql::test::readFile;

namespace {

// QVERIFY2 needs a function that returns void, and on failure it returns from this helper only.
// The calling test is marked as failed but runs on to its next statement.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY2(ql::test::writeFile(path, bytes), qPrintable(path));
}

// Paths come back relative to root and sorted, so a test can compare them with a fixed list.
QStringList filesUnder(const QString &root)
{
    QStringList files;
    // Without QDir::Hidden, names that start with a dot, such as .hidden.cfg, would be missing
    // from the list and a test could not tell whether they were copied.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext())
        files.append(base.relativeFilePath(it.next()));
    // QDirIterator promises no order. The sort goes by character code, so expected lists must put
    // a dot before capitals and capitals before small letters: ".Git", "Content/Saved",
    // "Content/build", "saved".
    files.sort();
    return files;
}

// The values differ from what a new project must hold: another name, an older engine version, a
// filled scene list and a start scene in the relative form "projects/Demo/". A test can thus see
// that each was changed. "Demo" in the path must match the last folder of m_sample.
const QByteArray projectJson = R"({"name": "Demo", "engineVersion": "1.2.0",
    "recentScenes": ["Scenes/Main.scene"], "startScene": "projects/Demo/Scenes/Main.scene"})";

} // namespace

// QTest runs the private slots as tests and pairs each with the _data slot of the same name, if
// there is one. create() is not declared as a slot, so it is not taken for a test.
class TestProjectFromSample : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void names_data();
    void names();
    void targetExists_data();
    void targetExists();
    void leftOutFolders();
    void projectFileInSubfolder();
    void projectFileUnderLeftOutFolder();
    void rewrite_data();
    void rewrite();
    void createdInsideProjectsFolder();
    void largeFileIsCopiedAsItIs();
    void projectFileIsWrittenLast();
    void linkedFileInDownloadIsNotCopied_data();
    void linkedFileInDownloadIsNotCopied();
    void projectFileKeys();
    void invalidProjectFile_data();
    void invalidProjectFile();
    void cancellation();
    void unreadableFile();
    void parentCannotBeMade();
    void unwritableFile();
    void replacePathsOnce_data();
    void replacePathsOnce();

private:
    QString create(const QString &name, QString *error = nullptr,
                   const std::function<bool()> &cancelled = {});

    // Owns the folder on disk: replacing or destroying the object deletes the tree with the files
    // of the previous test or data row.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_sample;
    // The folder that takes the new project. init() sets only the path and does not make the
    // folder, which lets names() check that a rejected name creates nothing.
    QString m_parent;
};

// QTest calls this before each test function and again before each data row, so no row sees the
// files of another. Both paths are set anew, because some tests change m_parent.
void TestProjectFromSample::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_sample = m_dir->filePath(QStringLiteral("Library/Samples/Demo"));
    m_parent = m_dir->filePath(QStringLiteral("MyProjects"));
    writeFile(m_sample + QStringLiteral("/Demo.quorproj"), projectJson);
}

// The version passed here, 1.4.2, differs from the 1.2.0 in projectJson, so projectFileKeys() can
// tell a written version from a copied one.
QString TestProjectFromSample::create(const QString &name, QString *error,
                                      const std::function<bool()> &cancelled)
{
    return createProjectFromSample(m_sample, QStringLiteral("Demo.quorproj"), m_parent, name,
                                   QStringLiteral("1.4.2"), error, cancelled);
}

void TestProjectFromSample::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::addRow("one letter") << "a" << true;
    // This row and the one with 65 characters hold both sides of the length limit.
    QTest::addRow("64 characters") << QString(64, QLatin1Char('x')) << true;
    QTest::addRow("letters digits _ -") << "My_Game-2" << true;
    QTest::addRow("empty") << "" << false;
    QTest::addRow("digit first") << "2Game" << false;
    QTest::addRow("underscore first") << "_Game" << false;
    QTest::addRow("blank") << "My Game" << false;
    QTest::addRow("non-ASCII letter") << QStringLiteral("Spi\u00e9l") << false;
    QTest::addRow("65 characters") << QString(65, QLatin1Char('x')) << false;
    QTest::addRow("path separator") << "a/b" << false;
    QTest::addRow("dot dot") << ".." << false;
    // In a regular expression a plain $ also matches before a final line feed, so a check anchored
    // that way would let "Game\n" through.
    QTest::addRow("trailing line feed") << "Game\n" << false;
    QTest::addRow("line feed before the end") << "Ga\nme" << false;
    // Unicode counts this character as a decimal digit. The row demands that only ASCII digits
    // pass, as the row with the accented letter does for letters.
    QTest::addRow("Arabic-Indic digit") << QStringLiteral("Game\u0663") << false;
}

void TestProjectFromSample::names()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(isValidProjectName(name), valid);
    if (valid)
        return;
    QString error;
    QCOMPARE(create(name, &error), QString());
    QCOMPARE(
        error,
        QStringLiteral("Project names use letters, digits, _ and -, and start with a letter."));
    // Even the parent folder must be missing, so the name has to be checked before anything is
    // made on disk.
    QVERIFY(!QFileInfo::exists(m_parent));
}

void TestProjectFromSample::targetExists_data()
{
    QTest::addColumn<bool>("asFolder");
    QTest::addRow("folder") << true;
    QTest::addRow("file") << false;
}

// The name may be taken by a folder or by a plain file. In both cases the call must fail and leave
// the old content alone, so cleaning up after a failure must not touch a target that was there
// before.
void TestProjectFromSample::targetExists()
{
    QFETCH(bool, asFolder);
    const QString target = m_parent + QStringLiteral("/Game");
    if (asFolder)
        writeFile(target + QStringLiteral("/mine.txt"), "keep");
    else
        writeFile(target, "keep");
    QString error;
    QCOMPARE(create(QStringLiteral("Game"), &error), QString());
    QCOMPARE(error, QStringLiteral("%1 already exists.").arg(QDir::toNativeSeparators(target)));
    QCOMPARE(readFile(asFolder ? target + QStringLiteral("/mine.txt") : target),
             QByteArray("keep"));
}

void TestProjectFromSample::leftOutFolders()
{
    for (const char *path :
         { "Build/a.bin", "builds/a.bin", "DIST/a.bin", ".vs/a.bin", ".git/HEAD", "Saved/a.bin",
           "build.log", "Buildings/kept.bin", "saved/kept.bin", ".Git/kept.bin",
           "Content/Saved/kept.bin", "Content/build/kept.bin", ".hidden.cfg" })
        writeFile(m_sample + QLatin1Char('/') + QLatin1String(path), "x");
    QString error;
    const QString project = create(QStringLiteral("Game"), &error);
    QVERIFY2(!project.isEmpty(), qPrintable(error));
    QCOMPARE(filesUnder(m_parent + QStringLiteral("/Game")),
             QStringList({ ".Git/kept.bin", ".hidden.cfg", "Buildings/kept.bin",
                           "Content/Saved/kept.bin", "Content/build/kept.bin", "Game.quorproj",
                           "saved/kept.bin" }));
}

// The project file moves to the top of the new project and takes the new name, while its neighbour
// other.cfg stays in Project. The copy in the top folder is removed first, so the sample has one
// project file.
void TestProjectFromSample::projectFileInSubfolder()
{
    QFile::remove(m_sample + QStringLiteral("/Demo.quorproj"));
    writeFile(m_sample + QStringLiteral("/Project/Demo.quorproj"), projectJson);
    writeFile(m_sample + QStringLiteral("/Project/other.cfg"), "x");
    QString error;
    const QString exact
        = createProjectFromSample(m_sample, QStringLiteral("Project/Demo.quorproj"), m_parent,
                                  QStringLiteral("Game2"), QStringLiteral("1.4.2"), &error, {});
    QCOMPARE(exact, m_parent + QStringLiteral("/Game2/Game2.quorproj"));
    QCOMPARE(filesUnder(m_parent + QStringLiteral("/Game2")),
             QStringList({ "Game2.quorproj", "Project/other.cfg" }));
}

// The sample still has Demo.quorproj at its top from init(). The call must fail all the same,
// because the file it was asked for is left out of the copy, and it must not fall back to another
// project file.
void TestProjectFromSample::projectFileUnderLeftOutFolder()
{
    writeFile(m_sample + QStringLiteral("/Saved/Old.quorproj"), projectJson);
    QString error;
    QCOMPARE(createProjectFromSample(m_sample, QStringLiteral("Saved/Old.quorproj"), m_parent,
                                     QStringLiteral("Game"), QStringLiteral("1.4.2"), &error, {}),
             QString());
    QCOMPARE(error, QStringLiteral("The sample has no project file."));
    QVERIFY(!QFileInfo::exists(m_parent + QStringLiteral("/Game")));
}

// QTest runs this function before init() has made the folder for a row, so the real paths are not
// known here. The rows hold placeholders, which rewrite() fills in.
void TestProjectFromSample::rewrite_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected"); // "$S" the sample folder, "$T" the new one

    QTest::addRow("absolute path in json")
        << "Scenes/Main.scene" << QByteArray(R"({"a": "$S/Art/a.png"})")
        << QByteArray(R"({"a": "$T/Art/a.png"})");
    // The expected value of this row is not the one compared: rewrite() replaces it with
    // "root=$T/Art\n".
    QTest::addRow("absolute path in a config file")
        << "Config/game.ini" << QByteArray("root=$S/Art\n") << QByteArray("root=$S/Art\n");
    QTest::addRow("markdown stays")
        << "README.md" << QByteArray("See $S/Art/a.png") << QByteArray("See $S/Art/a.png");
    QTest::addRow("TXT in capitals stays")
        << "notes.TXT" << QByteArray("projects/Demo/x") << QByteArray("projects/Demo/x");
    // The relative form counts only at the start of the text or after a quote, an apostrophe, a
    // slash or white space. The rows below take these one by one, then show "myprojects/Demo/x",
    // where the letter before it blocks the match.
    QTest::addRow("relative at the start")
        << "a.cfg" << QByteArray("projects/Demo/x") << QByteArray("$T/x");
    QTest::addRow("relative after a quote")
        << "a.cfg" << QByteArray("p=\"projects/Demo/x\"") << QByteArray("p=\"$T/x\"");
    QTest::addRow("relative after an apostrophe")
        << "a.cfg" << QByteArray("p='projects/Demo/x'") << QByteArray("p='$T/x'");
    QTest::addRow("relative after a slash")
        << "a.cfg" << QByteArray("res://projects/Demo/x") << QByteArray("res://$T/x");
    QTest::addRow("relative after white space")
        << "a.cfg" << QByteArray("p =\tprojects/Demo/x") << QByteArray("p =\t$T/x");
    QTest::addRow("relative inside a word")
        << "a.cfg" << QByteArray("myprojects/Demo/x") << QByteArray("myprojects/Demo/x");
    // The closing slash is part of what is searched for: "projects/Demo/" does not occur in
    // "projects/Demo2/x", so a project whose name merely begins alike is left alone.
    QTest::addRow("other project")
        << "a.cfg" << QByteArray("projects/Demo2/x") << QByteArray("projects/Demo2/x");
    QTest::addRow("backslashes") << "a.cfg" << QByteArray("$B\\Art") << QByteArray("$B\\Art");
    QTest::addRow("other letter case") << "a.cfg" << QByteArray("$U/Art") << QByteArray("$U/Art");
    // The length must be given, or the array would end at the zero byte. The 9 counts eight
    // characters and the literal's own closing zero. The path before the zero must stay, as one
    // zero byte makes the whole file count as binary.
    QTest::addRow("zero byte") << "a.cfg" << QByteArray("$S/Art\0x", 9)
                               << QByteArray("$S/Art\0x", 9);
    QTest::addRow("not UTF-8") << "a.cfg" << QByteArray("$S/Art \xff\xfe")
                               << QByteArray("$S/Art \xff\xfe");
    QTest::addRow("image") << "a.png" << QByteArray("\x89PNG\r\n\x1a\n\0\0$S", 13)
                           << QByteArray("\x89PNG\r\n\x1a\n\0\0$S", 13);
    // The mark's three bytes stand before the text, yet the path must still count as being at the
    // start, and the mark must survive in the copy.
    QTest::addRow("byte-order mark, relative at the start")
        << "a.cfg" << QByteArray("\xef\xbb\xbfprojects/Demo/x") << QByteArray("\xef\xbb\xbf$T/x");
    QTest::addRow("byte-order mark, absolute path")
        << "Scenes/Main.scene" << QByteArray("\xef\xbb\xbf{\"a\": \"$S/Art/a.png\"}")
        << QByteArray("\xef\xbb\xbf{\"a\": \"$T/Art/a.png\"}");
    QTest::addRow("byte-order mark in a markdown file")
        << "README.md" << QByteArray("\xef\xbb\xbfprojects/Demo/x")
        << QByteArray("\xef\xbb\xbfprojects/Demo/x");
    // A file without a suffix is rewritten too, and one text may hold both the absolute and the
    // relative form.
    QTest::addRow("both entries, no suffix")
        << "LICENSE" << QByteArray("$S/a projects/Demo/b") << QByteArray("$T/a $T/b");
}

void TestProjectFromSample::rewrite()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    const QString target = m_parent + QStringLiteral("/Game");
    // Turns the placeholders into real paths, for the input and the expected bytes alike. $S and
    // $T are replaced only with the slash that follows them. $B is the sample path with
    // backslashes and $U the same path in capitals, two spellings that must not be rewritten.
    const auto fill = [&](QByteArray text) {
        text.replace("$S/", (m_sample + QLatin1Char('/')).toUtf8());
        text.replace("$T/", (target + QLatin1Char('/')).toUtf8());
        text.replace("$B",
                     QDir::toNativeSeparators(m_sample)
                         .replace(QLatin1Char('/'), QLatin1Char('\\'))
                         .toUtf8());
        text.replace("$U", m_sample.toUpper().toUtf8());
        return text;
    };
    // A config file is rewritten too: only the verbatim types are exempt.
    if (file == QLatin1String("Config/game.ini"))
        expected = QByteArray("root=$T/Art\n");
    writeFile(m_sample + QLatin1Char('/') + file, fill(content));
    QString error;
    QVERIFY2(!create(QStringLiteral("Game"), &error).isEmpty(), qPrintable(error));
    QCOMPARE(readFile(target + QLatin1Char('/') + file), fill(expected));
}

// A second pass would find "projects/Demo/" after the slash in the new path and put the whole
// target path into the middle of it. Both forms stand in one file here, and the start scene checks
// the same for the project file.
void TestProjectFromSample::createdInsideProjectsFolder()
{
    // The new folder ends in "projects/Demo/", which is also the sample's relative form: the
    // replaced text must not be replaced again.
    m_parent = m_dir->filePath(QStringLiteral("QuorEngine/projects"));
    const QString target = m_parent + QStringLiteral("/Demo");
    writeFile(m_sample + QStringLiteral("/Scenes/Main.scene"),
              (QStringLiteral("{\"a\": \"%1/Art/a.png\", \"b\": \"projects/Demo/Art/b.png\"}")
                   .arg(m_sample))
                  .toUtf8());
    QString error;
    QVERIFY2(!create(QStringLiteral("Demo"), &error).isEmpty(), qPrintable(error));
    QCOMPARE(QString::fromUtf8(readFile(target + QStringLiteral("/Scenes/Main.scene"))),
             QStringLiteral("{\"a\": \"%1/Art/a.png\", \"b\": \"%1/Art/b.png\"}").arg(target));
    const QJsonObject project
        = QJsonDocument::fromJson(readFile(target + QStringLiteral("/Demo.quorproj"))).object();
    QCOMPARE(project.value(QLatin1String("startScene")).toString(),
             target + QStringLiteral("/Scenes/Main.scene"));
}

void TestProjectFromSample::largeFileIsCopiedAsItIs()
{
    // The text starts with a path that would be rewritten in a smaller file, so an unchanged copy
    // proves that the size alone decided.
    QByteArray big((m_sample + QStringLiteral("/Art/ ")).toUtf8());
    // Fills the array up to exactly one byte above the limit, whatever the length of the temporary
    // path.
    big.append(QByteArray(MaxRewritableFileSize + 1 - big.size(), 'a'));
    writeFile(m_sample + QStringLiteral("/Art/huge.cfg"), big);
    QString error;
    QVERIFY2(!create(QStringLiteral("Game"), &error).isEmpty(), qPrintable(error));
    QVERIFY(readFile(m_parent + QStringLiteral("/Game/Art/huge.cfg")) == big);
}

// Whoever sees the new project file (the projects list, a scan) finds the project complete.
void TestProjectFromSample::projectFileIsWrittenLast()
{
    for (const char *file : { "a.cfg", "Scenes/Main.scene", "Scenes/Deep/b.scene", "zz.cfg" })
        writeFile(m_sample + QLatin1Char('/') + QLatin1String(file), "x");
    const QString project = m_parent + QStringLiteral("/Game/Game.quorproj");
    int asked = 0;
    int sawProject = 0;
    QString error;
    // The cancel callback serves as a probe: it is asked before each file is written and notes
    // whether the project file is there yet.
    QCOMPARE(create(QStringLiteral("Game"), &error,
                    [&] {
                        ++asked;
                        sawProject += QFileInfo::exists(project) ? 1 : 0;
                        return false;
                    }),
             project);
    // Four files and the project file make five calls. As the last call comes before the project
    // file is written, sawProject must stay 0.
    QCOMPARE(asked, 5);
    QCOMPARE(sawProject, 0);
    QCOMPARE(filesUnder(m_parent + QStringLiteral("/Game")),
             QStringList({ "Game.quorproj", "Scenes/Deep/b.scene", "Scenes/Main.scene", "a.cfg",
                           "zz.cfg" }));
}

void TestProjectFromSample::linkedFileInDownloadIsNotCopied_data()
{
    // The rows are shared with other tests; they must define the QString column "kind" that the
    // test fetches.
    ql::test::addPlantedEntryRows(QStringLiteral("the sample"));
}

// The planted entry is skipped without an error: the call succeeds, the ordinary hero.cfg arrives,
// and the file outside the sample keeps its content.
void TestProjectFromSample::linkedFileInDownloadIsNotCopied()
{
    QFETCH(QString, kind);
    const QString outside = m_dir->filePath(QStringLiteral("Outside"));
    writeFile(outside + QStringLiteral("/secret.txt"), "secret");
    writeFile(m_sample + QStringLiteral("/Content/hero.cfg"), "speed=4");
    const QString planted = m_sample + QStringLiteral("/Content/secret.txt");
    QVERIFY(ql::test::plantEntry(kind, planted, outside + QStringLiteral("/secret.txt"),
                                 m_sample + QStringLiteral("/Content/hero.cfg"), outside));

    QString error;
    QVERIFY2(!create(QStringLiteral("Game"), &error).isEmpty(), qPrintable(error));
    const QString target = m_parent + QStringLiteral("/Game");
    const QFileInfo copied(target + QStringLiteral("/Content/secret.txt"));
    // exists() follows a link and is false when its target is missing, so isSymLink() is needed to
    // notice a copied link that leads nowhere.
    QVERIFY(!copied.exists() && !copied.isSymLink());
    QCOMPARE(filesUnder(target), QStringList({ "Content/hero.cfg", "Game.quorproj" }));
    QCOMPARE(readFile(outside + QStringLiteral("/secret.txt")), QByteArray("secret"));
}

void TestProjectFromSample::projectFileKeys()
{
    QString error;
    const QString project = create(QStringLiteral("Game"), &error);
    QCOMPARE(project, m_parent + QStringLiteral("/Game/Game.quorproj"));
    const QJsonObject object = QJsonDocument::fromJson(readFile(project)).object();
    QCOMPARE(object.value(QLatin1String("name")).toString(), QStringLiteral("Game"));
    QCOMPARE(object.value(QLatin1String("engineVersion")).toString(), QStringLiteral("1.4.2"));
    QCOMPARE(object.value(QLatin1String("recentScenes")).toArray(), QJsonArray());
    QCOMPARE(object.value(QLatin1String("startScene")).toString(),
             m_parent + QStringLiteral("/Game/Scenes/Main.scene"));

    // The second sample lacks the usual keys, which must not make the call fail. A key the code
    // has no use for, "extra", must come through with its value.
    writeFile(m_sample + QStringLiteral("/Demo.quorproj"), R"({"extra": 3})");
    QVERIFY(!create(QStringLiteral("Game2"), &error).isEmpty());
    const QJsonObject second
        = QJsonDocument::fromJson(readFile(m_parent + QStringLiteral("/Game2/Game2.quorproj")))
              .object();
    QCOMPARE(second.value(QLatin1String("recentScenes")).toArray(), QJsonArray());
    QCOMPARE(second.value(QLatin1String("extra")).toInt(), 3);
}

// The array is valid JSON but not an object. The zero byte follows a complete object, so a parser
// that stopped there would accept the file. The last row is a well-formed object of 4 MiB plus 9
// bytes, 4,194,313 in all, so only its size can get it rejected.
void TestProjectFromSample::invalidProjectFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addRow("array") << QByteArray("[1, 2]");
    QTest::addRow("not JSON") << QByteArray("name = Demo");
    QTest::addRow("zero byte") << QByteArray("{\"a\": 1}\0", 9);
    QTest::addRow("larger than a project file")
        << QByteArray("{\"a\": \"" + QByteArray(4 * 1024 * 1024, 'a') + "\"}");
}

void TestProjectFromSample::invalidProjectFile()
{
    QFETCH(QByteArray, content);
    writeFile(m_sample + QStringLiteral("/Demo.quorproj"), content);
    writeFile(m_sample + QStringLiteral("/Art/a.cfg"), "x");
    QString error;
    QCOMPARE(create(QStringLiteral("Game"), &error), QString());
    QCOMPARE(error, QStringLiteral("The sample's project file is not valid."));
    QVERIFY(!QFileInfo::exists(m_parent + QStringLiteral("/Game")));
    // The parent folder stays behind after this failure; only the new project's own folder must be
    // gone.
    QVERIFY(QFileInfo(m_parent).isDir());
}

void TestProjectFromSample::cancellation()
{
    for (int i = 0; i < 5; ++i)
        writeFile(m_sample + QStringLiteral("/Art/%1.cfg").arg(i), "x");
    int asked = 0;
    QString error;
    // The answers are false, false, true: the third question stops the copy, and there must be no
    // fourth. Files copied after the first two answers have to be removed again.
    QCOMPARE(create(QStringLiteral("Game"), &error, [&asked] { return ++asked > 2; }), QString());
    QCOMPARE(error, QStringLiteral("Cancelled."));
    QCOMPARE(asked, 3);
    QVERIFY(!QFileInfo::exists(m_parent + QStringLiteral("/Game")));

    // An empty function has to mean "never cancelled", since calling one throws
    // std::bad_function_call. Using the same name again also shows that the cancelled attempt does
    // not block it. The five .cfg files and the project file make six.
    QVERIFY(!create(QStringLiteral("Game"), &error, {}).isEmpty());
    QCOMPARE(filesUnder(m_parent + QStringLiteral("/Game")).size(), 6);
}

void TestProjectFromSample::unreadableFile()
{
    // Permission bits do not stop root from reading, so the call would succeed there and the test
    // would fail for no good reason.
    if (geteuid() == 0)
        QSKIP(
            "Running as root: every file is readable, so the unreadable row cannot be made here.");
    const QString locked = m_sample + QStringLiteral("/Art/locked.cfg");
    writeFile(locked, "x");
    QVERIFY(QFile::setPermissions(locked, QFileDevice::WriteOwner));
    QString error;
    QCOMPARE(create(QStringLiteral("Game"), &error), QString());
    // The message names the file relative to the sample, unlike the one for a failed write, which
    // gives the full path in the new project.
    QCOMPARE(error, QStringLiteral("Could not read Art/locked.cfg."));
    QVERIFY(!QFileInfo::exists(m_parent + QStringLiteral("/Game")));
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void TestProjectFromSample::parentCannotBeMade()
{
    // A file where a folder of the path must go stops the copy also for root.
    writeFile(m_dir->filePath(QStringLiteral("blocker")), "x");
    m_parent = m_dir->filePath(QStringLiteral("blocker/Projects"));
    QString error;
    QCOMPARE(create(QStringLiteral("Game"), &error), QString());
    QCOMPARE(error, QStringLiteral("Could not create %1.").arg(QDir::toNativeSeparators(m_parent)));
}

// The added folders take 15 * 251 = 3765 characters, and "/Game/" with the relative path adds 6 +
// 508, so the file's path is 4279 characters longer than the first m_parent. Linux allows 4096
// bytes with the closing zero. The file's folder adds only 4028, which leaves 67 characters for
// that first m_parent: a long temporary path would make the folder fail instead. Each single name
// stays at 250, below the usual limit of 255.
void TestProjectFromSample::unwritableFile()
{
    // The new project lies so deep that the file's path, but not its folder's, is longer than
    // the system takes: the write fails also for root. The user reads which file; the log says
    // why.
    for (int i = 0; i < 15; ++i)
        m_parent += u'/' + QString(250, u'p');
    QVERIFY(QDir().mkpath(m_parent));
    const QString relative = QStringLiteral("Config/") + QString(250, u'c') + u'/'
        + QString(246, u'a') + QStringLiteral(".cfg");
    writeFile(m_sample + u'/' + relative, "path projects/Demo/x");
    // This must come before the call. QTest also fails the test if no such warning arrives, and
    // the dot after the colon demands that some reason follows.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^cannot write .*/a{246}\\.cfg: .")));
    QString error;
    QCOMPARE(create(QStringLiteral("Game"), &error), QString());
    QCOMPARE(error,
             QStringLiteral("Could not write %1.")
                 .arg(QDir::toNativeSeparators(m_parent + QStringLiteral("/Game/") + relative)));
    QVERIFY(!QFileInfo::exists(m_parent + QStringLiteral("/Game")));
}

void TestProjectFromSample::replacePathsOnce_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("count");
    // One pass gives "/n/projects/P/a /n/projects/P/b" with a count of 2. Replacing one entry
    // after the other would find "projects/P/" again inside the first result and yield
    // "/n//n/projects/P/a".
    QTest::addRow("replacement holds the relative entry") << "/s/a projects/P/b"
                                                          << "/n/projects/P/a /n/projects/P/b" << 2;
    QTest::addRow("nothing") << "plain"
                             << "plain" << 0;
}

void TestProjectFromSample::replacePathsOnce()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(int, count);
    // The leading :: is needed, because inside the class the plain name means this test slot. The
    // function changes text in place and returns the number of replacements, so the count is
    // compared first and the text after it.
    QCOMPARE(::replacePathsOnce(text, { QStringLiteral("/s/"), QStringLiteral("projects/P/") },
                                QStringLiteral("/n/projects/P/")),
             count);
    QCOMPARE(text, expected);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file below has to come
// after the class, as the Q_OBJECT class is defined in this .cpp file and not in a header.
QTEST_GUILESS_MAIN(TestProjectFromSample)
#include "tst_projectfromsample.moc"
