/*
 * Runs writeFileAtomic on real temporary folders, for two successful writes and for two ways a
 * target can be blocked. Each failing case checks three things together: the false result, the
 * error text with the path in it, and that what was on disk is still there.
 */
#include "core/savefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using ql::writeFileAtomic;

class TestSaveFile : public QObject
{
    Q_OBJECT

private slots:
    void writeAtomic();
    void folderCannotBeMade();
};

void TestSaveFile::writeAtomic()
{
    QTemporaryDir dir;
    // Neither a nor a/b exists yet, so the first write has to make both; the second has to replace
    // "one" completely.
    const QString path = dir.filePath("a/b/c.json");
    QString error;
    QVERIFY(writeFileAtomic(path, "one", &error));
    QVERIFY(writeFileAtomic(path, "two", &error));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), "two");
    // A folder where the file should be: an error, and nothing else written.
    QVERIFY(QDir().mkpath(dir.filePath("folder.json")));
    QVERIFY(!writeFileAtomic(dir.filePath("folder.json"), "x", &error));
    QVERIFY2(error.startsWith("cannot write " + dir.filePath("folder.json") + ": "),
             qPrintable(error));
    QVERIFY(QFileInfo(dir.filePath("folder.json")).isDir());
    // Hidden files are counted so that a leftover temporary file would show. The count covers the
    // top folder alone, so c.json in a/b does not add to it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

void TestSaveFile::folderCannotBeMade()
{
    // A file where the parent folder belongs: the folder's error, and the file stays as it was.
    QTemporaryDir dir;
    QFile blocker(dir.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    QCOMPARE(blocker.write("x"), 1);
    blocker.close();
    QString error;
    QVERIFY(!writeFileAtomic(dir.filePath("blocker/sub/c.json"), "new", &error));
    // The message names the folder that could not be made, not the file that was asked for.
    QCOMPARE(error, QStringLiteral("cannot create folder %1").arg(dir.filePath("blocker/sub")));
    QVERIFY(blocker.open(QIODevice::ReadOnly));
    QCOMPARE(blocker.readAll(), QByteArray("x"));
}

QTEST_GUILESS_MAIN(TestSaveFile)
#include "tst_savefile.moc"
