/*
 * Tests the steps that turn a parsed manifest into installed files and take them away again, on
 * real temporary folders. Many tests follow one path: makeBuild makes a manifest with its chunks,
 * the chunks go into the store folder, planUpdate compares the build with what is installed,
 * assembleFiles builds staged files from the store or from installed files, and commitStagedFiles
 * moves them into the install folder. The order matters, since each step reads what the one before
 * left on disk. Other tests check one piece alone, such as verification, the reading of a single
 * chunk, or removal.
 */
#include "delivery/digest.h"
#include "delivery/installfiles.h"
#include "delivery/manifest.h"
#include "delivery/updateplan.h"
#include "devservice/contentbuilder.h"
#include "tests/support/faultyfilesystem.h"
#include "tests/support/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace ql;

using ql::test::FaultyFileSystem;
using ql::test::readFile;
using ql::test::writeFile;

namespace {

// One file of a test build: its path relative to the build's root and its whole content. The same
// type describes what a test puts on disk, so a row can set a build against a folder that differs
// from it.
struct Spec
{
    QString path;
    QByteArray content;
};
using Specs = QList<Spec>;

// A build, its parsed manifest and its chunks.
struct Build
{
    // Kept beside the manifest because the chunk bytes come from it: writeChunkStore, writeTree
    // and chunkBytes are called on it after the manifest has been parsed. Tests that alter a
    // digest in the manifest later leave the chunks as they were built.
    dev::ContentBuilder builder;
    Manifest manifest;
};

// Runs the files through the builder and the manifest parser, so tests work on a manifest that was
// written out and read back. The default chunk size of 4 keeps the chunks readable: "aaaabbbb"
// becomes "aaaa" and "bbbb", and a file of ten bytes becomes 4 + 4 + 2.
Build makeBuild(const Specs &files, qint64 chunkSize = 4)
{
    Build b;
    b.builder.setChunkSize(chunkSize);
    for (const Spec &f : files)
        b.builder.addFile(f.path, f.content);
    // qFatal ends the whole run here. QVERIFY returns without a value on failure, so it cannot be
    // used in a function that returns a Build.
    if (!b.builder.build())
        qFatal("build failed");
    QString error;
    if (!parseManifest(b.builder.manifestJson(), b.manifest, &error))
        qFatal("manifest does not parse: %s", qPrintable(error));
    return b;
}

// Every file under root, relative, sorted.
QStringList treeOf(const QString &root)
{
    QStringList out;
    // Hidden is needed so that a leftover with a leading dot would show up too. Without
    // FollowSymlinks a linked folder is not entered, so files behind such a link do not count as
    // part of the tree.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    // The iterator gives no fixed order, so sorting is what lets tests compare the result with a
    // literal list.
    out.sort();
    return out;
}

// The folders below root, relative and sorted: the counterpart of treeOf, used to check which
// empty parents were pruned. A file at a/b/c.txt gives both "a" and "a/b". Hidden folders are not
// listed.
QStringList dirsOf(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

// Sets or clears the immutable attribute of a folder, which stops even root from removing the
// files inside. False where the file system has no such attribute.
bool setImmutable(const QString &path, bool on)
{
    // The attribute is reached through an open descriptor of the folder itself. O_DIRECTORY makes
    // the open fail for a path that is not a folder.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    // The present flags are read first and one bit is changed in them, so other attributes of the
    // folder are written back as they were. A failed read skips the write, because flags would
    // then not hold the folder's attributes.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    // Also false when the process lacks the privilege to change the attribute, so a caller has to
    // be ready to skip what depends on it.
    return ok;
}

// Every entry below root with what it is, and each file's bytes: a folder that nothing may
// write into must keep this exactly.
QMap<QString, QByteArray> snapshotOf(const QString &root)
{
    QMap<QString, QByteArray> out;
    // System is what makes the listing include links whose target is gone. Without it a dangling
    // link would drop out of the snapshot, and its coming or going would not be noticed.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString name = QDir(root).relativeFilePath(path);
        // The link test comes first because isDir and size look through a link at its target. In
        // the other order a folder replaced by a link to a folder would still be recorded as
        // "folder".
        if (info.isSymLink())
            out.insert(name, "link to " + info.symLinkTarget().toUtf8());
        else if (info.isDir())
            out.insert(name, "folder");
        else
            out.insert(name,
                       "file of " + QByteArray::number(info.size()) + " bytes, "
                           + sha256Hex(readFile(path)).toUtf8());
    }
    // Maps compare by key and value, so one QCOMPARE of two snapshots catches an entry that was
    // added, removed, rewritten or turned into another kind.
    return out;
}

// The folders of one install inside a temporary folder that is deleted with the object. The
// constructor sets the paths and creates none of them, and tests count on that: an install folder
// still missing after assembly shows that assembly made nothing there.
struct Folders
{
    QTemporaryDir temp;
    InstallPaths paths;
    Folders()
    {
        // The install folder and the library folder are separate branches of the temporary folder,
        // so treeOf on one cannot pick up files of the other.
        paths.installDir = temp.filePath("install");
        paths.stagingDir = temp.filePath("lib/.quorlaunch/staging/1");
        paths.chunksDir = temp.filePath("lib/.quorlaunch/chunks/1");
    }
};

} // namespace

// Lets a Specs list travel through QVariant, which is how QFETCH hands a column's value to the
// test.
Q_DECLARE_METATYPE(Specs)

class TestInstallFiles : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests and points QStandardPaths at its test locations, so code that
    // asks it for a writable folder does not get the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void verify_data();
    void verify();
    void verifyManyFilesInOrder();
    void verifyCancelled();
    void verifyCancelledMidRunReportsNoGoodFile();

    void readChunkStore_data();
    void readChunkStore();
    void readChunkLongStoreFile_data();
    void readChunkLongStoreFile();
    void readChunkLocalSource();

    void assembleFromStore();
    void assembleSharedContent();
    void assembleMissingChunks();
    void assembleDamagedStoreUsesLocal();
    void assembleChecksumMismatch();
    void assembleTrustsCheckedChunks_data();
    void assembleTrustsCheckedChunks();
    void assembleFirstFailureInManifestOrder();
    void assembleCancelledThenResumed();
    void assembleHardFailures_data();
    void assembleHardFailures();
    void assembleEmptyFile();
    void removeFolderTakesEverythingButWhatLinksPointAt_data();
    void removeFolderTakesEverythingButWhatLinksPointAt();
    void discardFolderFreesItsNameAtOnce_data();
    void discardFolderFreesItsNameAtOnce();
    void assembleReplacesForeignStagedFiles_data();
    void assembleReplacesForeignStagedFiles();
    void assembleIgnoresLinkedStoreChunk();
    void manyFilesOfOneContent();

    void commitMovesAndCopies();
    void executeBitsOfMode_data();
    void executeBitsOfMode();
    void commitGivesExecuteBits();
    void commitLockedTarget_data();
    void commitLockedTarget();
    void commitCannotCreateInstallFolder();
    void commitCannotRemove();
    void commitDoesNotWriteThroughLinkedFolder_data();
    void commitDoesNotWriteThroughLinkedFolder();
    void commitStopsAtLinkHoldingKeptFiles();

    void update_data();
    void update();

    void removeInstalledFileCases_data();
    void removeInstalledFileCases();
    void removeManifestFilesKeepsUserFiles();
    void removeThroughLinks_data();
    void removeThroughLinks();
    void removeManifestFilesRemovesFolder();
    void removeManifestFilesMissingFolder_data();
    void removeManifestFilesMissingFolder();

    void freeSpace();
};

// Each row puts a different set of files on disk against the same build of three files and names
// the ones that must come back as bad, in manifest order. The last row shows that this is not
// alphabetical order: "sub/b.txt" stands before "c.txt", as in the build.
void TestInstallFiles::verify_data()
{
    QTest::addColumn<Specs>("onDisk");
    QTest::addColumn<QStringList>("bad");
    const Specs good { { "a.txt", "alpha" }, { "sub/b.txt", "bravo!" }, { "c.txt", "" } };
    QTest::addRow("all good") << good << QStringList();
    QTest::addRow("missing file") << Specs { { "a.txt", "alpha" }, { "c.txt", "" } }
                                  << QStringList { "sub/b.txt" };
    // Six bytes where the manifest says five, so the size alone gives this file away.
    QTest::addRow("wrong size") << Specs {
        { "a.txt", "alphaX" }, { "sub/b.txt", "bravo!" }, { "c.txt", "" }
    } << QStringList { "a.txt" };
    // The size is right at six bytes, so this row passes only if the content is compared as well.
    QTest::addRow("same size, other bytes")
        << Specs { { "a.txt", "alpha" }, { "sub/b.txt", "bravo?" }, { "c.txt", "" } }
        << QStringList { "sub/b.txt" };
    // Writing "a.txt/inner" makes a.txt a folder. The name exists, so a mere check for existence
    // would accept it.
    QTest::addRow("folder where a file belongs")
        << Specs { { "a.txt/inner", "x" }, { "sub/b.txt", "bravo!" }, { "c.txt", "" } }
        << QStringList { "a.txt" };
    QTest::addRow("nothing installed") << Specs() << QStringList { "a.txt", "sub/b.txt", "c.txt" };
}

void TestInstallFiles::verify()
{
    QFETCH(Specs, onDisk);
    QFETCH(QStringList, bad);
    const Build b = makeBuild({ { "a.txt", "alpha" }, { "sub/b.txt", "bravo!" }, { "c.txt", "" } });
    QTemporaryDir dir;
    for (const Spec &f : onDisk)
        QVERIFY(writeFile(dir.filePath(f.path), f.content));
    // The total is atomic so that the callback may be called from several threads at once.
    std::atomic<qint64> bytes { 0 };
    std::atomic<bool> cancel { false };
    const QStringList result
        = verifyInstalledFiles(b.manifest, dir.path(), &cancel, [&](qint64 n) { bytes += n; });
    QCOMPARE(result, bad);
    // The progress has to add up to the manifest's 5 + 6 + 0 = 11 bytes in each row, also when
    // files are missing or have another size. A display fed by it then reaches its end whatever is
    // on disk.
    QCOMPARE(bytes.load(), b.manifest.totalSize);
}

// Sixty files of 100 to 2283 bytes, nine of them damaged. The bad ones must come back in manifest
// order, however the work was spread.
void TestInstallFiles::verifyManyFilesInOrder()
{
    Specs files;
    for (int i = 0; i < 60; ++i)
        files.append({ QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0')),
                       QByteArray(100 + i * 37, char('a' + i % 26)) });
    const Build b = makeBuild(files, 256);
    QTemporaryDir dir;
    QVERIFY(b.builder.writeTree(dir.path()));
    QStringList expected;
    // Counts down from 59 in steps of 7 to 3 and prepends, so expected ends up rising: f03, f10,
    // f17 and on to f59. "damaged" is 7 bytes long, shorter than the smallest file, so each of
    // these also differs in size.
    for (int i = 59; i >= 0; i -= 7) {
        QVERIFY(writeFile(dir.filePath(files.at(i).path), "damaged"));
        expected.prepend(files.at(i).path);
    }
    // Also covers a call without a cancel flag and with an empty progress callback, a form that
    // later tests use.
    QCOMPARE(verifyInstalledFiles(b.manifest, dir.path(), nullptr, {}), expected);
}

// With the flag set before the call, both files are missing from the empty folder and yet neither
// is listed, and no progress is reported. An empty result therefore means that nothing is bad only
// if the caller has looked at its cancel flag too.
void TestInstallFiles::verifyCancelled()
{
    const Build b = makeBuild({ { "a", "1" }, { "b", "2" } });
    QTemporaryDir dir;
    std::atomic<bool> cancel { true };
    int calls = 0;
    QCOMPARE(verifyInstalledFiles(b.manifest, dir.path(), &cancel, [&](qint64) { ++calls; }),
             QStringList());
    QCOMPARE(calls, 0);
}

void TestInstallFiles::verifyCancelledMidRunReportsNoGoodFile()
{
    // Files of several reads each, cancelled while they are hashed: a digest cut short by the
    // cancel says nothing about the file, so no good file may come back as bad.
    dev::ContentBuilder builder;
    // The test puts whole files on disk with writeTree and reads no chunks, so the builder is told
    // not to make them.
    builder.setMakeChunks(false);
    // 3 MiB each, plus the index so that the sizes differ. Hashing one file takes long enough for
    // a cancel from another thread to arrive in the middle of it.
    for (int i = 0; i < 24; ++i)
        builder.addGeneratedFile(QStringLiteral("f%1.bin").arg(i), 3 * 1048576 + i, 0.0,
                                 quint64(i));
    QVERIFY(builder.build());
    Manifest manifest;
    QVERIFY(parseManifest(builder.manifestJson(), manifest));
    QTemporaryDir dir;
    QVERIFY(builder.writeTree(dir.path()));
    std::atomic<bool> cancel { false };
    std::atomic<int> calls { 0 };
    // The first progress report sets the flag while other files may still be in the middle of
    // hashing. Each file on disk is right, so a name in the result could only come from a digest
    // that was cut short.
    const QStringList bad = verifyInstalledFiles(manifest, dir.path(), &cancel, [&](qint64) {
        ++calls;
        cancel = true;
    });
    QCOMPARE(bad, QStringList());
    // At least one report must have come, or the cancel did not happen during the run. Fewer than
    // 24 shows that the run stopped before it had reported once for each file.
    QVERIFY(calls.load() >= 1);
    QVERIFY(calls.load() < 24);
}

// The rows track two separate outcomes: whether the chunk can be had, and whether its store file
// survives. A bad store file does not, even when a local source supplies the bytes.
void TestInstallFiles::readChunkStore_data()
{
    QTest::addColumn<int>(
        "damage"); // 0 none, 1 longer file, 2 shorter file, 3 not zstd, 4 other content, 5 huge
    QTest::addColumn<bool>("withLocal");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("storeFileKept");
    QTest::addRow("good") << 0 << false << true << true;
    QTest::addRow("file larger than csize") << 1 << false << false << false;
    QTest::addRow("huge file is never read") << 5 << false << false << false;
    QTest::addRow("file shorter than csize") << 2 << false << false << false;
    QTest::addRow("not a zstd frame") << 3 << false << false << false;
    QTest::addRow("decompresses to other bytes") << 4 << false << false << false;
    QTest::addRow("larger file, local source") << 1 << true << true << false;
    QTest::addRow("other bytes, local source") << 4 << true << true << false;
}

// Stores one chunk of 64 bytes, damages its store file as the row says and reads it back through
// readChunk. A good store file is used and kept. A bad one is deleted, and then the plan's local
// source is tried if there is one.
void TestInstallFiles::readChunkStore()
{
    QFETCH(int, damage);
    QFETCH(bool, withLocal);
    QFETCH(bool, ok);
    QFETCH(bool, storeFileKept);

    // Incompressible bytes, so that both frames have the same length.
    QByteArray content(64, Qt::Uninitialized);
    QByteArray other(64, Qt::Uninitialized);
    dev::ContentBuilder::generate(1, 0, 0.0, content.data(), content.size());
    dev::ContentBuilder::generate(2, 0, 0.0, other.data(), other.size());
    // The chunk size equals the length of the content, so the file is a single chunk and
    // chunks.at(0) covers it whole.
    const Build b = makeBuild({ { "f", content } }, content.size());
    const ManifestChunk chunk = b.manifest.files.at(0).chunks.at(0);
    Folders f;
    const QString store = QDir(f.paths.chunksDir).filePath(chunk.hash);
    QByteArray frame = b.builder.chunkBytes(chunk.hash);
    // Each code aims at a different check. 1 and 2 make the file one MiB longer or one byte
    // shorter than csize. 3 keeps the length but is no zstd frame. 4 is a valid frame of the right
    // length that yields other bytes, which the hash has to catch.
    if (damage == 1)
        frame.append(QByteArray(1 << 20, 'x'));
    else if (damage == 2)
        frame.chop(1);
    else if (damage == 3)
        frame = QByteArray(frame.size(), 'j');
    else if (damage == 4) {
        frame = dev::ContentBuilder::compress(other);
        // Guards the test itself: if the two frames differed in length, the row would be refused
        // for its size and the hash check would go untested.
        QCOMPARE(frame.size(), chunk.csize);
    }
    QVERIFY(writeFile(store, frame));
    if (damage == 5) {
        // 64 GiB (sparse): reading it whole would exhaust memory long before a check.
        QFile huge(store);
        QVERIFY(huge.resize(qint64(64) << 30));
    }
    UpdatePlan plan;
    if (withLocal) {
        // Three bytes stand before the chunk in the installed file, hence the offset of 3. A
        // reader that ignored the offset would return "pre" and the first 61 bytes of the content.
        QVERIFY(writeFile(QDir(f.paths.installDir).filePath("old.bin"), "pre" + content));
        plan.localChunks.insert(chunk.hash, ChunkSource { "old.bin", 3, chunk.size });
    }
    LocalChunkReader reader(f.paths.installDir);
    QByteArray out;
    QCOMPARE(chunk.readChunk(plan, f.paths, reader, out), ok);
    if (ok)
        QCOMPARE(out, content);
    // Checked for the rows with a local source too: the bad store file has to go although the read
    // itself succeeded.
    QCOMPARE(QFileInfo::exists(store), storeFileKept);
    // Shows where the bytes came from: the reader holds the installed file, named as the plan
    // names it, relative to the install folder.
    if (withLocal)
        QCOMPARE(reader.openPath, "old.bin");
}

void TestInstallFiles::readChunkLongStoreFile_data()
{
    QTest::addColumn<int>("kind"); // 0 frame and skippable frame, 1 huge sparse file, 2 other bytes
    QTest::addColumn<bool>("withLocal");
    QTest::addColumn<bool>("ok");
    QTest::addRow("frame with a long skippable frame") << 0 << false << true;
    QTest::addRow("huge file of its stated size") << 1 << false << false;
    QTest::addRow("huge file, local source") << 1 << true << true;
    QTest::addRow("long frame of other bytes") << 2 << false << false;
}

// Makes csize as large as the store file, so the length check passes and the reader has to judge
// the content. Kind 0 is a long but good file, kind 1 a good frame followed by a huge hole, and
// kind 2 a well-formed file with the wrong content.
void TestInstallFiles::readChunkLongStoreFile()
{
    // The manifest allows any csize: a store file that long is checked without being held in
    // memory whole.
    QFETCH(int, kind);
    QFETCH(bool, withLocal);
    QFETCH(bool, ok);
    QByteArray content(5000, Qt::Uninitialized);
    QByteArray other(5000, Qt::Uninitialized);
    dev::ContentBuilder::generate(3, 0, 0.5, content.data(), content.size());
    dev::ContentBuilder::generate(4, 0, 0.5, other.data(), other.size());
    const Build b = makeBuild({ { "f", content } }, content.size());
    ManifestChunk chunk = b.manifest.files.at(0).chunks.at(0);
    Folders f;
    const QString store = QDir(f.paths.chunksDir).filePath(chunk.hash);
    // Builds a zstd skippable frame: the marker, the length as four bytes with the lowest first,
    // then that many filler bytes. For 1 << 20 the length bytes are 00 00 10 00. A decoder steps
    // over such a frame without output, so the file grows by 1048584 bytes and still decompresses
    // to the same content.
    const auto skippable = [](quint32 length) {
        QByteArray frame("\x50\x2a\x4d\x18", 4);
        for (int i = 0; i < 4; ++i)
            frame.append(char((length >> (8 * i)) & 0xff));
        return frame + QByteArray(qsizetype(length), 's');
    };
    if (kind == 1) {
        // 64 GiB (sparse) after a good frame: allocating it would fail long before a check.
        QVERIFY(writeFile(store, b.builder.chunkBytes(chunk.hash)));
        QFile huge(store);
        // The hole reads as zeros, which form no zstd frame, so the file is bad although its
        // beginning is right.
        QVERIFY(huge.resize(qint64(64) << 30));
    } else {
        const QByteArray frame = dev::ContentBuilder::compress(kind == 0 ? content : other);
        QVERIFY(writeFile(store, frame + skippable(1 << 20)));
    }
    // With the csize from the build these files would be refused for their length at once. chunk
    // is a copy, so b.manifest keeps the original value.
    chunk.csize = QFileInfo(store).size();
    UpdatePlan plan;
    if (withLocal) {
        QVERIFY(writeFile(QDir(f.paths.installDir).filePath("old.bin"), content));
        plan.localChunks.insert(chunk.hash, ChunkSource { "old.bin", 0, chunk.size });
    }
    LocalChunkReader reader(f.paths.installDir);
    QByteArray out;
    QCOMPARE(chunk.readChunk(plan, f.paths, reader, out), ok);
    if (ok)
        QCOMPARE(out, content);
    // Kind 0 is good and stays in the store. The other two are deleted, also in the row that then
    // succeeds from old.bin.
    QCOMPARE(QFileInfo::exists(store), kind == 0);
}

// Nothing is written to the store folder here, so each read has to fall through to the plan's
// local source. One reader serves the whole test, which shows how its open file carries over from
// one chunk to the next.
void TestInstallFiles::readChunkLocalSource()
{
    const Build b = makeBuild({ { "f", "aaaabbbbcccc" } });
    const QList<ManifestChunk> chunks = b.manifest.files.at(0).chunks;
    Folders f;
    QVERIFY(writeFile(QDir(f.paths.installDir).filePath("src"), "aaaabbbbcccc"));
    QVERIFY(writeFile(QDir(f.paths.installDir).filePath("changed"), "xxxxxxxxxxxx"));
    UpdatePlan plan;
    // The offsets follow the chunk size of 4: "bbbb" is the second chunk and starts at byte 4 of
    // src. The third source points at byte 8 of a file that now holds "xxxx" there.
    plan.localChunks.insert(chunks.at(0).hash, { "src", 0, 4 });
    plan.localChunks.insert(chunks.at(1).hash, { "src", 4, 4 });
    plan.localChunks.insert(chunks.at(2).hash, { "changed", 8, 4 });
    LocalChunkReader reader(f.paths.installDir);
    QByteArray out;
    QVERIFY(chunks.at(0).readChunk(plan, f.paths, reader, out));
    QCOMPARE(out, "aaaa");
    QFile *first = reader.file.get();
    QVERIFY(chunks.at(1).readChunk(plan, f.paths, reader, out));
    QCOMPARE(out, "bbbb");
    QCOMPARE(reader.file.get(), first); // one open file across consecutive chunks
    // The four bytes can be read in full and are still refused, because their hash is not the
    // chunk's. A plan may be older than the installed file it points at, so the reader checks the
    // bytes each time.
    QVERIFY2(!chunks.at(2).readChunk(plan, f.paths, reader, out),
             "a changed installed file costs a download");
    QCOMPARE(reader.openPath, "changed");
    // A source whose file is gone fails, and the next chunk of it fails too.
    plan.localChunks[chunks.at(0).hash] = { "gone", 0, 4 };
    plan.localChunks[chunks.at(1).hash] = { "gone", 4, 4 };
    QVERIFY(!chunks.at(0).readChunk(plan, f.paths, reader, out));
    QVERIFY(!chunks.at(1).readChunk(plan, f.paths, reader, out));
    // A source past the end of its file.
    plan.localChunks[chunks.at(0).hash] = { "src", 10, 4 };
    // src is 12 bytes long, so from offset 10 only 2 of the 4 wanted bytes exist. A short read has
    // to count as a failure.
    QVERIFY(!chunks.at(0).readChunk(plan, f.paths, reader, out));
    // Unknown everywhere.
    QVERIFY(!chunks.at(0).readChunk(UpdatePlan(), f.paths, reader, out));
}

// The plain case with nothing installed: each file comes from the chunk store alone. The 1000
// equal bytes make fifteen chunks of 64 and one of 40, so one stored chunk has to serve fifteen
// places in the file.
void TestInstallFiles::assembleFromStore()
{
    const Build b = makeBuild(
        { { "a.txt", "hello world" }, { "d/b.bin", QByteArray(1000, 'q') }, { "c", "x" } }, 64);
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    // No old manifest is given and the install folder does not exist, so this is the plan of a
    // first install, with no installed bytes to reuse.
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    std::atomic<qint64> bytes { 0 };
    const AssembleResult r
        = assembleFiles(b.manifest, plan, f.paths, nullptr, [&](qint64 n) { bytes += n; });
    QVERIFY2(r.ok, qPrintable(r.error));
    QVERIFY(r.error.isEmpty());
    QVERIFY(r.missingChunks.isEmpty());
    QCOMPARE(bytes.load(), plan.writeBytes);
    for (const ManifestFile &file : b.manifest.files) {
        const QString staged = stagedFilePath(f.paths, file);
        // Staged files are named by the digest of their content and not by their path. Files of
        // equal content thus share one staged file, and a later run can tell by the name what a
        // staged file holds.
        QCOMPARE(staged, QDir(f.paths.stagingDir).filePath(file.sha256 + ".staged"));
        QString digest;
        QVERIFY(sha256File(staged, digest));
        QCOMPARE(digest, file.sha256);
    }
    // Three different contents give three staged files. The exact count also shows that no part
    // file stayed behind.
    QCOMPARE(treeOf(f.paths.stagingDir).size(), 3);
    QVERIFY2(!QFileInfo::exists(f.paths.installDir), "assembly never touches the install folder");
}

void TestInstallFiles::assembleReplacesForeignStagedFiles_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addRow("link to an outside file of the right size") << "link";
    QTest::addRow("dangling link") << "dangling";
    QTest::addRow("file of the wrong size") << "short";
    // What a stopped run leaves under the part name is not the staged file, whatever its size.
    QTest::addRow("part file of the right size") << "part";
    QTest::addRow("link under the part name") << "part link";
}

// Whatever sits under a staged file's name that the assembly did not make is not installed as
// the game's file: the file is built anew and the commit installs the build's own bytes.
void TestInstallFiles::assembleReplacesForeignStagedFiles()
{
    QFETCH(QString, planted);
    const QByteArray content(1000, 'g');
    const Build b = makeBuild({ { "bin/game.exe", content } }, 64);
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    const QString staged = stagedFilePath(f.paths, b.manifest.files.first());
    // QFile::link does not create parent folders, so the staging folder has to exist before
    // anything can be planted in it.
    QVERIFY(QDir().mkpath(f.paths.stagingDir));
    const QString outside = f.temp.filePath("outside/secret.txt");
    // Has the same length of 1000 bytes as the game's file, so a check of the size alone, made
    // through the link, would take it for the finished staged file.
    const QByteArray secret(content.size(), 's');
    QVERIFY(writeFile(outside, secret));
    if (planted == "link")
        QVERIFY(QFile::link(outside, staged));
    else if (planted == "dangling")
        QVERIFY(QFile::link(f.temp.filePath("nowhere"), staged));
    else if (planted == "part")
        QVERIFY(writeFile(staged + ".part", secret));
    else if (planted == "part link")
        QVERIFY(QFile::link(outside, staged + ".part"));
    else
        QVERIFY(writeFile(staged, "xx"));

    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    const AssembleResult r = assembleFiles(b.manifest, plan, f.paths, nullptr, {});
    QVERIFY2(r.ok, qPrintable(r.error));
    const QFileInfo info(staged);
    // isFile looks through links, so the second test is needed to tell a real file from a link to
    // one.
    QVERIFY(info.isFile() && !info.isSymLink());
    QCOMPARE(readFile(staged), content);
    const QFileInfo part(staged + ".part");
    // exists is false for a dangling link, so both tests are needed to be sure that the part name
    // is free.
    QVERIFY(!part.exists() && !part.isSymLink());
    QString error;
    QVERIFY2(commitStagedFiles(b.manifest, plan, f.paths, &error), qPrintable(error));
    const QString installed = QDir(f.paths.installDir).filePath("bin/game.exe");
    QVERIFY(!QFileInfo(installed).isSymLink());
    QCOMPARE(readFile(installed), content);
    // Had the assembly opened a planted link for writing, the outside file would now hold the
    // game's bytes.
    QCOMPARE(readFile(outside), secret);
}

void TestInstallFiles::assembleIgnoresLinkedStoreChunk()
{
    // 100 equal bytes in chunks of 64 give a chunk of 64 and one of 36, with different hashes.
    // Only the first is turned into a link, so the set of missing chunks has one entry.
    const Build b = makeBuild({ { "a.bin", QByteArray(100, 'a') } }, 64);
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    // The store's chunk is moved out and a link to it is left under its name: the link is not
    // a stored chunk, and removing it leaves the outside file alone.
    const ManifestChunk &chunk = b.manifest.files.first().chunks.first();
    const QString stored = QDir(f.paths.chunksDir).filePath(chunk.hash);
    const QString outside = f.temp.filePath("outside-chunk");
    QVERIFY(QFile::rename(stored, outside));
    QVERIFY(QFile::link(outside, stored));
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    const AssembleResult r = assembleFiles(b.manifest, plan, f.paths, nullptr, {});
    // Not ok with an empty error is how assembleFiles says that chunks have to be fetched first. A
    // filled error stands for some other end of the run, such as a wrong file digest or a cancel.
    QVERIFY(!r.ok);
    QVERIFY(r.error.isEmpty());
    QCOMPARE(r.missingChunks, QSet<QString> { chunk.hash });
    QVERIFY(QFile::exists(outside));
}

// Three files of ten equal bytes are built once, but the progress counts each of them: 3 x 10 =
// 30. At commit the one staged file has to be turned into three installed ones.
void TestInstallFiles::assembleSharedContent()
{
    const Build b = makeBuild(
        { { "one", "same bytes" }, { "two", "same bytes" }, { "three/x", "same bytes" } });
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    std::atomic<qint64> bytes { 0 };
    const AssembleResult r
        = assembleFiles(b.manifest, plan, f.paths, nullptr, [&](qint64 n) { bytes += n; });
    QVERIFY(r.ok);
    QCOMPARE(treeOf(f.paths.stagingDir), QStringList { b.manifest.files.at(0).sha256 + ".staged" });
    QCOMPARE(bytes.load(), 30);

    // No fault is set on it. It is used for its record of the source from which each target was
    // replaced.
    FaultyFileSystem fs;
    QString error;
    QVERIFY2(commitStagedFiles(b.manifest, plan, f.paths, &error, &fs), qPrintable(error));
    for (const ManifestFile &file : b.manifest.files)
        QCOMPARE(readFile(QDir(f.paths.installDir).filePath(file.path)), "same bytes");
    // The sources are compared as text, so the expected path is normalised first.
    const QString staged = QDir::cleanPath(stagedFilePath(f.paths, b.manifest.files.at(0)));
    // Copies for all users but the last, which gets the staged file itself.
    QCOMPARE(fs.replacedFrom(QDir(f.paths.installDir).filePath("one")), staged + ".copy");
    QCOMPARE(fs.replacedFrom(QDir(f.paths.installDir).filePath("two")), staged + ".copy");
    // The last user can take the staged file itself because nothing needs it afterwards. Moving it
    // any earlier would leave nothing to copy from.
    QCOMPARE(fs.replacedFrom(QDir(f.paths.installDir).filePath("three/x")), staged);
    QCOMPARE(treeOf(f.paths.stagingDir), QStringList());
}

// The middle file has three chunks and lacks the first and the last. Both have to be reported by
// one run, so the assembly must go on past the first gap, and the files on either side of the
// broken one must still be staged.
void TestInstallFiles::assembleMissingChunks()
{
    const Build b
        = makeBuild({ { "whole", "aaaabbbb" }, { "broken", "ccccddddeeee" }, { "fine", "ffff" } });
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    const QList<ManifestChunk> broken = b.manifest.files.at(1).chunks;
    QVERIFY(QFile::remove(QDir(f.paths.chunksDir).filePath(broken.at(0).hash)));
    QVERIFY(QFile::remove(QDir(f.paths.chunksDir).filePath(broken.at(2).hash)));
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    const AssembleResult r = assembleFiles(b.manifest, plan, f.paths, nullptr, {});
    QVERIFY(!r.ok);
    QVERIFY(r.error.isEmpty());
    QCOMPARE(r.missingChunks, QSet<QString>({ broken.at(0).hash, broken.at(2).hash }));
    QVERIFY(QFileInfo::exists(stagedFilePath(f.paths, b.manifest.files.at(0))));
    QVERIFY(!QFileInfo::exists(stagedFilePath(f.paths, b.manifest.files.at(1))));
    QVERIFY(QFileInfo::exists(stagedFilePath(f.paths, b.manifest.files.at(2))));
    QCOMPARE(treeOf(f.paths.stagingDir).size(), 2); // no half-written file left behind

    // Once the chunks are back, the next round stages the rest.
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    // The same plan is used again. The two files staged before are kept, which leaves the broken
    // one to build.
    const AssembleResult again = assembleFiles(b.manifest, plan, f.paths, nullptr, {});
    QVERIFY(again.ok);
    QCOMPARE(treeOf(f.paths.stagingDir).size(), 3);
}

void TestInstallFiles::assembleDamagedStoreUsesLocal()
{
    const Specs v1 { { "old.bin", "0000111122223333" } };
    const Build old = makeBuild(v1);
    // The old file with its halves swapped: the chunks 2222, 3333, 0000 and 1111 all occur in
    // old.bin, so the plan has nothing to download.
    const Build next = makeBuild({ { "new.bin", "2222333300001111" } });
    Folders f;
    QVERIFY(old.builder.writeTree(f.paths.installDir));
    const UpdatePlan plan = planUpdate(next.manifest, old.manifest, f.paths.installDir);
    QCOMPARE(plan.chunksToDownload.size(), 0);
    // A damaged copy of one of the chunks sits in the store: it is thrown away and the installed
    // file supplies the chunk instead.
    const QString hash = next.manifest.files.at(0).chunks.at(0).hash;
    QVERIFY(writeFile(QDir(f.paths.chunksDir).filePath(hash), "garbage"));
    const AssembleResult r = assembleFiles(next.manifest, plan, f.paths, nullptr, {});
    QVERIFY2(r.ok, qPrintable(r.error));
    // The damaged copy is deleted even though the file could be completed without it.
    QVERIFY(!QFileInfo::exists(QDir(f.paths.chunksDir).filePath(hash)));
    QCOMPARE(readFile(stagedFilePath(f.paths, next.manifest.files.at(0))), "2222333300001111");
}

void TestInstallFiles::assembleChecksumMismatch()
{
    Build b = makeBuild({ { "good", "good" }, { "liar", "true bytes" }, { "after", "after" } });
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    // Changed after the chunks were stored: each chunk still matches its own hash, but the file
    // they form does not match the manifest. Fetching chunks again would not help, so the run ends
    // with an error that names the file.
    b.manifest.files[1].sha256 = sha256Hex("other bytes");
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    const AssembleResult r = assembleFiles(b.manifest, plan, f.paths, nullptr, {});
    QVERIFY(!r.ok);
    QCOMPARE(r.error, "liar does not match its checksum");
    QVERIFY(QFileInfo::exists(stagedFilePath(f.paths, b.manifest.files.at(0))));
    // stagedFilePath uses the altered digest, so this checks that the wrong bytes were not given
    // the name of the content the manifest asks for.
    QVERIFY(!QFileInfo::exists(stagedFilePath(f.paths, b.manifest.files.at(1))));
    // A name with another ending would be a half-built file that the failure left behind.
    for (const QString &name : treeOf(f.paths.stagingDir))
        QVERIFY2(name.endsWith(".staged"), qPrintable(name));
}

void TestInstallFiles::assembleTrustsCheckedChunks_data()
{
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<bool>("wrongDigest");
    QTest::addRow("as checked") << false << false;
    // The first chunk's store file now holds the second chunk's frame: the same length, the
    // right size once decompressed, other bytes.
    QTest::addRow("damaged since the check") << true << false;
    QTest::addRow("file digest wrong") << false << true;
}

// Chunks the caller has just checked are taken without hashing them again, and the whole
// file's digest still decides: on a mismatch each chunk is checked, so a damaged one is found,
// deleted and reported missing; a file that is wrong with every chunk right fails as before.
void TestInstallFiles::assembleTrustsCheckedChunks()
{
    QFETCH(bool, damaged);
    QFETCH(bool, wrongDigest);
    Build b = makeBuild({ { "pair.bin", "abcdwxyz" } });
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    const QList<ManifestChunk> chunks = b.manifest.files.at(0).chunks;
    QCOMPARE(chunks.size(), 2);
    // The swap below has to get past a comparison with csize, which works only while both frames
    // are equally long.
    QCOMPARE(chunks.at(0).csize, chunks.at(1).csize);
    const QDir store(f.paths.chunksDir);
    if (damaged) {
        QVERIFY(QFile::remove(store.filePath(chunks.at(0).hash)));
        // The first chunk's name now leads to "wxyz", so the file comes out as "wxyzwxyz": eight
        // bytes as expected, but with another digest. The check of each chunk that follows must
        // find the first one bad and leave the second in the store.
        QVERIFY(QFile::copy(store.filePath(chunks.at(1).hash), store.filePath(chunks.at(0).hash)));
    }
    // Differs from the real content in its last letter, so the file's digest cannot match while
    // both chunks are right. The result must be an error, with the chunk's store file still there.
    if (wrongDigest)
        b.manifest.files[0].sha256 = sha256Hex("abcdwxyZ");
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    const QSet<QString> checked { chunks.at(0).hash, chunks.at(1).hash };
    std::atomic<qint64> bytes { 0 };
    // The last argument names the chunks that may be taken without being hashed again. It is
    // passed by pointer, and the other tests leave it out.
    const AssembleResult r = assembleFiles(
        b.manifest, plan, f.paths, nullptr, [&](qint64 n) { bytes += n; }, &checked);
    const QString staged = stagedFilePath(f.paths, b.manifest.files.at(0));
    if (wrongDigest) {
        QVERIFY(!r.ok);
        QCOMPARE(r.error, "pair.bin does not match its checksum");
        QVERIFY(QFileInfo::exists(store.filePath(chunks.at(0).hash)));
    } else if (damaged) {
        QVERIFY(!r.ok);
        QCOMPARE(r.error, QString());
        QCOMPARE(r.missingChunks, QSet<QString> { chunks.at(0).hash });
        QVERIFY(!QFileInfo::exists(store.filePath(chunks.at(0).hash)));
        QVERIFY(QFileInfo::exists(store.filePath(chunks.at(1).hash)));
    } else {
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(readFile(staged), "abcdwxyz");
    }
    if (!r.ok)
        QVERIFY(!QFileInfo::exists(staged));
    // A file built twice is counted once.
    QVERIFY(bytes.load() <= plan.writeBytes);
    for (const QString &name : treeOf(f.paths.stagingDir))
        QVERIFY2(name.endsWith(".staged"), qPrintable(name));
}

void TestInstallFiles::assembleFirstFailureInManifestOrder()
{
    // Files are built on several threads; of two bad files the one listed first is reported,
    // as a run file by file would, and the good files listed before it are staged.
    Specs files;
    // Each file repeats its own four digits fifty times, which makes 200 bytes. The contents
    // differ, so each file has a digest and a staged file of its own.
    for (int i = 0; i < 64; ++i)
        files.append({ QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0')),
                       QByteArray::number(1000 + i).repeated(50) });
    Build b = makeBuild(files, 16);
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    // The later of the two may well finish first on its thread. Its error then has to give way to
    // that of f20.
    b.manifest.files[20].sha256 = sha256Hex("not f20");
    b.manifest.files[50].sha256 = sha256Hex("not f50");
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    const AssembleResult r = assembleFiles(b.manifest, plan, f.paths, nullptr, {});
    QVERIFY(!r.ok);
    QCOMPARE(r.error, "f20 does not match its checksum");
    // Checks the twenty files listed before the failure, f00 to f19. The test makes no demand on
    // the files after f20, since how far they got depends on the threads.
    for (int i = 0; i < 20; ++i)
        QVERIFY2(QFileInfo::exists(stagedFilePath(f.paths, b.manifest.files.at(i))),
                 qPrintable(b.manifest.files.at(i).path));
    for (const QString &name : treeOf(f.paths.stagingDir))
        QVERIFY2(name.endsWith(".staged"), qPrintable(name));
}

void TestInstallFiles::assembleCancelledThenResumed()
{
    Specs files;
    // i = 7 gives "777" and i = 12 gives "1212": forty different contents of at most 4 bytes, so
    // each file has one staged file of its own.
    for (int i = 0; i < 40; ++i)
        files.append({ QStringLiteral("f%1").arg(i), QByteArray::number(i).repeated(3).left(4) });
    const Build b = makeBuild(files); // one chunk per file
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    std::atomic<bool> cancel { false };
    // The first progress report cancels the run. At least one file must be complete by the end,
    // and files in progress on other threads may or may not finish, so the number of staged files
    // is bounded below and not exact.
    const AssembleResult r
        = assembleFiles(b.manifest, plan, f.paths, &cancel, [&](qint64) { cancel = true; });
    QVERIFY(!r.ok);
    QCOMPARE(r.error, "cancelled");
    const QStringList staged = treeOf(f.paths.stagingDir);
    QVERIFY(!staged.isEmpty());
    QVERIFY(staged.size() < 40);
    for (const QString &name : staged)
        QVERIFY2(name.endsWith(".staged"), "the file in progress is discarded");

    // The next run takes the staged files as they are: with the store gone, only the others miss.
    QVERIFY(QDir(f.paths.chunksDir).removeRecursively());
    const AssembleResult next = assembleFiles(b.manifest, plan, f.paths, nullptr, {});
    QVERIFY(!next.ok);
    QVERIFY(next.error.isEmpty());
    // Each file has one chunk that no other file shares, so the number of missing chunks equals
    // the number of files not yet staged. With 5 staged it would be 35.
    QCOMPARE(next.missingChunks.size(), 40 - staged.size());
    for (const ManifestFile &file : b.manifest.files) {
        const bool isStaged = staged.contains(file.sha256 + ".staged");
        QCOMPARE(next.missingChunks.contains(file.chunks.at(0).hash), !isStaged);
    }
}

void TestInstallFiles::assembleHardFailures_data()
{
    QTest::addColumn<int>("kind"); // 0 staging folder is a file, 1 staged path is a folder
    QTest::addRow("staging folder cannot be created") << 0;
    QTest::addRow("staged file cannot be written") << 1;
}

// Both cases have a full chunk store, so the failure lies in the staging folder and must come back
// as an error text, not as missing chunks.
void TestInstallFiles::assembleHardFailures()
{
    QFETCH(int, kind);
    const Build b = makeBuild({ { "a", "aaaa" }, { "b", "bbbb" } });
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    QString expected;
    if (kind == 0) {
        // absolutePath of the staging folder's name is its parent, so a plain file now sits where
        // "staging" should be a folder, and "1" cannot be made below it.
        QVERIFY(writeFile(QFileInfo(f.paths.stagingDir).absolutePath(), "a file"));
        expected = QStringLiteral("cannot create %1").arg(f.paths.stagingDir);
    } else {
        const QString staged = stagedFilePath(f.paths, b.manifest.files.at(1));
        // A folder under the staged file's name is not cleared away as a link or a stray file is.
        // It makes the write fail.
        QVERIFY(QDir().mkpath(staged));
        expected = QStringLiteral("cannot write %1: ").arg(staged);
    }
    const AssembleResult r = assembleFiles(b.manifest, plan, f.paths, nullptr, {});
    QVERIFY(!r.ok);
    // Compared by its beginning, because in the second case a reason that the test does not fix
    // follows the colon.
    QVERIFY2(r.error.startsWith(expected), qPrintable(r.error));
}

// files is the number of plain files to create. -1 leaves the folder out, and -2 puts a link to an
// outside folder under its name.
void TestInstallFiles::removeFolderTakesEverythingButWhatLinksPointAt_data()
{
    QTest::addColumn<int>("files");
    QTest::addRow("missing folder") << -1;
    QTest::addRow("a few files, one by one") << 3;
    QTest::addRow("a chunk folder's worth, on several threads") << 500;
    QTest::addRow("the folder's name a link to a folder") << -2;
}

void TestInstallFiles::removeFolderTakesEverythingButWhatLinksPointAt()
{
    QFETCH(int, files);
    QTemporaryDir temp;
    const QString folder = temp.filePath("chunks");
    const QString outsideFile = temp.filePath("outside/kept.txt");
    const QString outsideFolder = temp.filePath("outside/folder");
    QVERIFY(writeFile(outsideFile, "kept"));
    QVERIFY(writeFile(outsideFolder + "/inner.txt", "inner"));
    if (files >= 0) {
        for (int i = 0; i < files; ++i)
            QVERIFY(writeFile(QDir(folder).filePath(QString::number(i) + ".part"), "x"));
        // Besides the numbered files the folder gets a nested folder, a hidden file and links to a
        // file, to a folder and to nothing, so that the deletion meets each of these kinds.
        QVERIFY(writeFile(folder + "/sub/deep/file", "y"));
        QVERIFY(writeFile(folder + "/.hidden", "z"));
        QVERIFY(QFile::link(outsideFile, folder + "/file link"));
        QVERIFY(QFile::link(outsideFolder, folder + "/folder link"));
        QVERIFY(QFile::link(temp.filePath("nowhere"), folder + "/dangling"));
    }
    if (files == -2) {
        for (int i = 0; i < 100; ++i)
            QVERIFY(writeFile(outsideFolder + "/" + QString::number(i), "outside"));
        QVERIFY(QFile::link(outsideFolder, folder));
    }
    // A missing folder counts as success too, since the wanted state is already there.
    QVERIFY(removeFolder(folder));
    const QFileInfo gone(folder);
    QVERIFY(!gone.exists() && !gone.isSymLink());
    QCOMPARE(readFile(outsideFile), "kept");
    QCOMPARE(readFile(outsideFolder + "/inner.txt"), "inner");
    // The 100 files written above and inner.txt make 101. When the folder's own name is a link,
    // the link goes and the content behind it stays.
    if (files == -2)
        QCOMPARE(QDir(outsideFolder).entryList(QDir::Files).size(), 101);
}

void TestInstallFiles::discardFolderFreesItsNameAtOnce_data()
{
    QTest::addColumn<QString>("at");
    QTest::addColumn<bool>("leftovers");
    QTest::addRow("a chunk folder's worth") << "folder" << false;
    QTest::addRow("with what an earlier exit left") << "folder" << true;
    QTest::addRow("missing, with what an earlier exit left") << "missing" << true;
    QTest::addRow("a link to an outside folder") << "link" << false;
}

// Checks two promises with different timing: the folder's name is free when discardFolder returns,
// while the deletion of its content may still be going on. What earlier calls left under the
// discarded names has to go as well, and neighbours with similar names must stay.
void TestInstallFiles::discardFolderFreesItsNameAtOnce()
{
    QFETCH(QString, at);
    QFETCH(bool, leftovers);
    QTemporaryDir temp;
    const QString folder = temp.filePath("chunks/12@sample");
    const QString outside = temp.filePath("outside");
    QVERIFY(writeFile(outside + "/kept.txt", "kept"));
    if (at == "folder") {
        for (int i = 0; i < 500; ++i)
            QVERIFY(writeFile(QDir(folder).filePath(QString::number(i) + ".part"), "x"));
        QVERIFY(writeFile(folder + "/sub/file", "y"));
        QVERIFY(QFile::link(outside, folder + "/folder link"));
    } else if (at == "link") {
        // QFile::link does not make the parent folder, which the first branch gets from writeFile.
        QVERIFY(QDir().mkpath(temp.filePath("chunks")));
        QVERIFY(QFile::link(outside, folder));
    } else {
        QVERIFY(QDir().mkpath(temp.filePath("chunks")));
    }
    // Another slot's folder and a link under the leftovers' name are not the folder's to delete.
    QVERIFY(writeFile(temp.filePath("chunks/12@other.discarded-1/file"), "other"));
    QVERIFY(QFile::link(outside, folder + ".discarded-link"));
    // Stands for a deletion that an earlier run did not finish. It has to be cleared even when the
    // folder itself is missing.
    if (leftovers)
        QVERIFY(writeFile(folder + ".discarded-9f/old.part", "old"));

    discardFolder(folder);
    const QFileInfo gone(folder);
    QVERIFY(!gone.exists() && !gone.isSymLink());
    // A job that starts right away has the name to itself.
    QVERIFY(writeFile(folder + "/new.part", "new"));
    const QDir chunks(temp.filePath("chunks"));
    // Lists the real folders that still carry this folder's discarded prefix. The planted link
    // matches the prefix too, and entryList counts a link to a folder as a folder, so it is left
    // out here. Otherwise the wait below would run out.
    const auto discarded = [&] {
        QStringList names;
        for (const QString &name : chunks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (name.startsWith("12@sample.discarded-")
                && !QFileInfo(chunks.filePath(name)).isSymLink())
                names << name;
        }
        return names;
    };
    // The deletion may outlast the call, so the list is polled for up to 20 seconds until it is
    // empty.
    QTRY_COMPARE_WITH_TIMEOUT(discarded(), QStringList(), 20000);
    // The new file stands under the old name, so it survives only if the deletion works on the
    // renamed folder and not on the path it was called with.
    QCOMPARE(readFile(folder + "/new.part"), "new");
    QCOMPARE(readFile(outside + "/kept.txt"), "kept");
    QVERIFY(QFileInfo(folder + ".discarded-link").isSymLink());
    QCOMPARE(readFile(temp.filePath("chunks/12@other.discarded-1/file")), "other");
}

// An empty file has no bytes to fetch, so no chunk store is written here. It still has to be
// staged and committed like other files, or it would be missing from the install.
void TestInstallFiles::assembleEmptyFile()
{
    const Build b = makeBuild({ { "empty", "" } });
    Folders f;
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    QVERIFY(assembleFiles(b.manifest, plan, f.paths, nullptr, {}).ok);
    QVERIFY(commitStagedFiles(b.manifest, plan, f.paths));
    QCOMPARE(QFileInfo(QDir(f.paths.installDir).filePath("empty")).size(), 0);
}

void TestInstallFiles::manyFilesOfOneContent()
{
    // Empty files all share one digest: one staged file, copied to all but the last.
    Specs files;
    // The index in the name keeps the 3000 paths apart while d0 to d9 hold 300 each. At commit the
    // one staged empty file serves them with 2999 copies and one move.
    for (int i = 0; i < 3000; ++i)
        files.append({ QStringLiteral("d%1/empty%2").arg(i % 10).arg(i), QByteArray() });
    files.append(Spec { QStringLiteral("real"), QByteArray("real") });
    const Build b = makeBuild(files);
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    std::atomic<qint64> bytes { 0 };
    const AssembleResult r
        = assembleFiles(b.manifest, plan, f.paths, nullptr, [&](qint64 n) { bytes += n; });
    QVERIFY(r.ok);
    // The four bytes of "real" are the whole progress, as the empty files add nothing to it.
    QCOMPARE(bytes.load(), 4);
    QCOMPARE(treeOf(f.paths.stagingDir).size(), 2);
    QString error;
    QVERIFY2(commitStagedFiles(b.manifest, plan, f.paths, &error), qPrintable(error));
    QCOMPARE(treeOf(f.paths.installDir).size(), 3001);
    QCOMPARE(verifyInstalledFiles(b.manifest, f.paths.installDir, nullptr, {}), QStringList());
    QCOMPARE(treeOf(f.paths.stagingDir), QStringList());
}

// The two data files share the content "pak", so three installed files come from two staged ones,
// with one copy and two moves. After a complete commit the staging folder has to be empty.
void TestInstallFiles::commitMovesAndCopies()
{
    const Build b = makeBuild(
        { { "bin/game.exe", "MZ......" }, { "data/a.pak", "pak" }, { "data/b.pak", "pak" } });
    Folders f;
    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    QVERIFY(assembleFiles(b.manifest, plan, f.paths, nullptr, {}).ok);
    QString error;
    QVERIFY2(commitStagedFiles(b.manifest, plan, f.paths, &error), qPrintable(error));
    QCOMPARE(treeOf(f.paths.installDir),
             QStringList({ "bin/game.exe", "data/a.pak", "data/b.pak" }));
    QCOMPARE(readFile(QDir(f.paths.installDir).filePath("data/a.pak")), "pak");
    QCOMPARE(treeOf(f.paths.stagingDir), QStringList());
    QVERIFY(verifyInstalledFiles(b.manifest, f.paths.installDir, nullptr, {}).isEmpty());
}

void TestInstallFiles::commitDoesNotWriteThroughLinkedFolder_data()
{
    QTest::addColumn<QString>("link"); // inside the install folder
    QTest::addColumn<QString>("target"); // inside the canary folder, "" for the folder itself
    QTest::addColumn<QString>("path"); // what the build lists
    QTest::addRow("linked first-level folder") << "data"
                                               << ""
                                               << "data/x.bin";
    QTest::addRow("linked deep folder") << "a/b"
                                        << ""
                                        << "a/b/c/x.bin";
    QTest::addRow("link to a file where the build has a folder") << "data"
                                                                 << "keep.txt"
                                                                 << "data/x.bin";
    QTest::addRow("the file's own name a link to a file") << "data/x.bin"
                                                          << "keep.txt"
                                                          << "data/x.bin";
    QTest::addRow("the file's own name a link to a folder") << "data/x.bin"
                                                            << ""
                                                            << "data/x.bin";
}

void TestInstallFiles::commitDoesNotWriteThroughLinkedFolder()
{
    // A link planted in the install folder (by anyone who can write into the library folder)
    // must not carry the build's files, or the folders made for them, to where it points.
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, path);
    QByteArray content(10000, '\0');
    // Neighbouring bytes differ (3, 10, 17 and so on), so content written at a shifted place would
    // show.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + 3);
    const Build b = makeBuild({ { "game.exe", "MZ" }, { path, content } }, 4096);
    Folders f;
    const QString canary = f.temp.filePath("canary");
    QVERIFY(writeFile(QDir(canary).filePath("keep.txt"), "the user's"));
    QVERIFY(writeFile(QDir(canary).filePath("inner/deep.bin"), QByteArray("\0\1\2", 3)));
    // Taken before anything runs and compared after the commit. It records names, kinds and bytes,
    // so a folder made behind the link would show as well as a changed file.
    const QMap<QString, QByteArray> before = snapshotOf(canary);
    const QString linkPath = QDir(f.paths.installDir).filePath(link);
    // For the link a/b the real folder a has to exist first. For a link at the top level this
    // makes the install folder itself.
    QVERIFY(QDir().mkpath(QFileInfo(linkPath).absolutePath()));
    QVERIFY(QFile::link(target.isEmpty() ? canary : QDir(canary).filePath(target), linkPath));

    QVERIFY(b.builder.writeChunkStore(f.paths.chunksDir));
    const UpdatePlan plan = planUpdate(b.manifest, std::nullopt, f.paths.installDir);
    QVERIFY(assembleFiles(b.manifest, plan, f.paths, nullptr, {}).ok);
    QString error;
    QVERIFY2(commitStagedFiles(b.manifest, plan, f.paths, &error), qPrintable(error));

    QCOMPARE(snapshotOf(canary), before);
    // The link went, not what it pointed at; real folders hold the build.
    QVERIFY(!QFileInfo(linkPath).isSymLink());
    // For a/b/c/x.bin this checks a/b/c, a/b and a. It stops at the single dot that path returns
    // for a name without a folder.
    for (QString folder = QFileInfo(path).path(); folder != QLatin1String(".");
         folder = QFileInfo(folder).path()) {
        const QFileInfo info(QDir(f.paths.installDir).filePath(folder));
        QVERIFY2(info.isDir() && !info.isSymLink(), qPrintable(folder));
    }
    // The literal order matches the sorted tree because each path in the rows starts with a or d
    // and so comes before game.exe.
    QCOMPARE(treeOf(f.paths.installDir), QStringList({ path, "game.exe" }));
    QCOMPARE(readFile(QDir(f.paths.installDir).filePath(path)), content);
    QVERIFY(verifyInstalledFiles(b.manifest, f.paths.installDir, nullptr, {}).isEmpty());
}

void TestInstallFiles::commitStopsAtLinkHoldingKeptFiles()
{
    // The user moved data elsewhere and linked it; an update keeps data/kept.pak as it is (the
    // planner finds it through the link) and writes data/new.pak. Replacing the link would lose
    // the kept file from the install, so the commit stops before its first move, and nothing
    // behind the link changes.
    const Build one = makeBuild({ { "game.exe", "MZ" }, { "data/kept.pak", "kept" } });
    const Build two = makeBuild(
        { { "game.exe", "MZ2" }, { "data/kept.pak", "kept" }, { "data/new.pak", "new" } });
    Folders f;
    const QString elsewhere = f.temp.filePath("elsewhere");
    QVERIFY(writeFile(QDir(f.paths.installDir).filePath("game.exe"), "MZ"));
    QVERIFY(writeFile(QDir(elsewhere).filePath("kept.pak"), "kept"));
    QVERIFY(QFile::link(elsewhere, QDir(f.paths.installDir).filePath("data")));
    const QMap<QString, QByteArray> before = snapshotOf(elsewhere);

    QVERIFY(two.builder.writeChunkStore(f.paths.chunksDir));
    // kept.pak is unchanged, so it is neither planned for writing nor staged. If the commit
    // replaced the link by a real folder, it would have no copy to put there.
    const UpdatePlan plan = planUpdate(two.manifest, one.manifest, f.paths.installDir);
    QCOMPARE(plan.filesToWrite.size(), 2); // game.exe and data/new.pak
    QVERIFY(assembleFiles(two.manifest, plan, f.paths, nullptr, {}).ok);
    QString error;
    QVERIFY(!commitStagedFiles(two.manifest, plan, f.paths, &error));
    QCOMPARE(
        error,
        QStringLiteral(
            "cannot create data: a link stands there, and files the build keeps are behind it"));
    QCOMPARE(snapshotOf(elsewhere), before);
    QVERIFY(QFileInfo(QDir(f.paths.installDir).filePath("data")).isSymLink());
    // game.exe is not behind the link and yet it is still the old one: the refusal comes before
    // the first move, so the install is not left as a mix of two builds.
    QCOMPARE(readFile(QDir(f.paths.installDir).filePath("game.exe")), "MZ");
    // Nothing moved: both staged files wait for the next run.
    QCOMPARE(treeOf(f.paths.stagingDir).size(), 2);
}

// Accepted are three octal digits, or four with one in front, and a text that does not fit gives
// no execute bits at all. The numbers in the bits column are octal too: 0755 & 0111 is 0111, and
// 0700 & 0111 is 0100.
void TestInstallFiles::executeBitsOfMode_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("bits");
    QTest::addRow("0755") << "0755" << 0111;
    QTest::addRow("755") << "755" << 0111;
    QTest::addRow("0700") << "0700" << 0100;
    QTest::addRow("0644") << "0644" << 0;
    // The 4 in front is accepted as a digit but adds nothing, because the result holds execute
    // bits alone.
    QTest::addRow("set-user-id dropped") << "4755" << 0111;
    QTest::addRow("empty") << "" << 0;
    QTest::addRow("not octal") << "0789" << 0;
    QTest::addRow("hexadecimal") << "0x755" << 0;
    QTest::addRow("too long") << "00755" << 0;
    QTest::addRow("too short") << "75" << 0;
    QTest::addRow("letters") << "rwx" << 0;
    QTest::addRow("sign") << "+755" << 0;
}

void TestInstallFiles::executeBitsOfMode()
{
    QFETCH(QString, mode);
    QFETCH(int, bits);
    // The qualified name is needed: inside the class, the test slot of the same name hides the
    // function.
    QCOMPARE(int(ql::executeBitsOfMode(mode)), bits);
}

void TestInstallFiles::commitGivesExecuteBits()
{
    // Two files of one content with different modes: the copy and the moved staged file each
    // get their own bits, whichever order they come in.
    dev::ContentBuilder builder;
    builder.setChunkSize(4);
    // game.sh and copy.sh have equal content and so share one staged file, though just one of them
    // is to be executable. Bits set on the staged file before it was copied would end up on both.
    builder.addFile("bin/game.sh", "#!/bin/sh\nexit 0\n", "0755");
    builder.addFile("bin/copy.sh", "#!/bin/sh\nexit 0\n", "0644");
    builder.addFile("bin/tool.sh", "#!/bin/sh\nexit 1\n", "0700");
    builder.addFile("data/readme.txt", "read me", "");
    // A mode written in letters is not octal, so it counts as no execute bits, like the empty one
    // above.
    builder.addFile("data/odd.txt", "odd", "rwxr-xr-x");
    QVERIFY(builder.build());
    Manifest manifest;
    QString error;
    QVERIFY2(parseManifest(builder.manifestJson(), manifest, &error), qPrintable(error));
    Folders f;
    QVERIFY(builder.writeChunkStore(f.paths.chunksDir));
    const UpdatePlan plan = planUpdate(manifest, std::nullopt, f.paths.installDir);
    QVERIFY(assembleFiles(manifest, plan, f.paths, nullptr, {}).ok);
    FaultyFileSystem fs;
    QVERIFY2(commitStagedFiles(manifest, plan, f.paths, &error, &fs), qPrintable(error));

    const auto executeBits = [&](const char *path) {
        return int(QFile::permissions(QDir(f.paths.installDir).filePath(path))
                   & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
    };
    const int all = int(QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    // This file asks for no execute bits, so its permissions show which read bits the process's
    // mask leaves on a new file.
    const int readable
        = int(QFile::permissions(QDir(f.paths.installDir).filePath("data/readme.txt")));
    // Execute bits follow the read bits the user's mask left.
    const int expectedAll = all
        & (((readable & QFile::ReadOwner) ? int(QFile::ExeOwner) : 0)
           | ((readable & QFile::ReadGroup) ? int(QFile::ExeGroup) : 0)
           | ((readable & QFile::ReadOther) ? int(QFile::ExeOther) : 0));
    // With a mask of 022 new files are readable by owner, group and others, and all three execute
    // bits are expected. With 077 only the owner can read, so 0755 yields the owner's bit alone.
    QCOMPARE(executeBits("bin/game.sh"), expectedAll);
    QCOMPARE(executeBits("bin/copy.sh"), 0);
    QCOMPARE(executeBits("bin/tool.sh"), int(QFile::ExeOwner));
    QCOMPARE(executeBits("data/readme.txt"), 0);
    QCOMPARE(executeBits("data/odd.txt"), 0);
    QVERIFY(verifyInstalledFiles(manifest, f.paths.installDir, nullptr, {}).isEmpty());
}

// failures is the number of replace calls that fail before one succeeds. A commit tries a target
// five times, so 4 failures still end well and 5 do not.
void TestInstallFiles::commitLockedTarget_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<bool>("ok");
    QTest::addRow("free at once") << 0 << true;
    QTest::addRow("freed on the second attempt") << 1 << true;
    QTest::addRow("freed on the fifth attempt") << 4 << true;
    QTest::addRow("stays locked") << 5 << false;
    QTest::addRow("locked for good") << 100 << false;
}

// Updates three files while the middle one cannot be replaced for a while. Shows how often the
// commit retries, what state a failed commit leaves behind, and that a later job can finish from
// that state.
void TestInstallFiles::commitLockedTarget()
{
    QFETCH(int, failures);
    QFETCH(bool, ok);
    const Specs v1 { { "a.txt", "old a" }, { "locked.dll", "old dll" }, { "z.txt", "old z" } };
    const Specs v2 { { "a.txt", "new a" }, { "locked.dll", "new dll" }, { "z.txt", "new z" } };
    const Build old = makeBuild(v1);
    const Build next = makeBuild(v2);
    Folders f;
    QVERIFY(old.builder.writeTree(f.paths.installDir));
    QVERIFY(next.builder.writeChunkStore(f.paths.chunksDir));
    const UpdatePlan plan = planUpdate(next.manifest, old.manifest, f.paths.installDir);
    QCOMPARE(plan.filesToWrite.size(), 3);
    QVERIFY(assembleFiles(next.manifest, plan, f.paths, nullptr, {}).ok);

    FaultyFileSystem fs;
    const QString locked = QDir(f.paths.installDir).filePath("locked.dll");
    fs.failReplace(locked, failures, "in use by another process");
    QString error;
    QCOMPARE(commitStagedFiles(next.manifest, plan, f.paths, &error, &fs), ok);
    // One attempt more than there are failures, with five as the limit: 1 failure takes 2
    // attempts, 4 take 5, and both 5 and 100 stop at 5.
    QCOMPARE(fs.replaceAttempts(locked), std::min(failures + 1, 5));
    // a.txt comes before the locked file and is new in each row. A failed commit keeps the moves
    // it has already made, and z.txt, which comes after the locked file, stays old.
    QCOMPARE(readFile(QDir(f.paths.installDir).filePath("a.txt")), "new a");
    if (ok) {
        QVERIFY(error.isEmpty());
        QCOMPARE(readFile(locked), "new dll");
        QCOMPARE(readFile(QDir(f.paths.installDir).filePath("z.txt")), "new z");
        QCOMPARE(treeOf(f.paths.stagingDir), QStringList());
    } else {
        QCOMPARE(error, "cannot replace locked.dll: in use by another process");
        QCOMPARE(readFile(locked), "old dll");
        QCOMPARE(readFile(QDir(f.paths.installDir).filePath("z.txt")), "old z");
        // What was not moved stays staged for the next try.
        QVERIFY(QFileInfo::exists(stagedFilePath(f.paths, next.manifest.files.at(1))));
        QVERIFY(QFileInfo::exists(stagedFilePath(f.paths, next.manifest.files.at(2))));
        // The next job plans, assembles and commits again and finishes the update.
        const UpdatePlan replan = planUpdate(next.manifest, old.manifest, f.paths.installDir);
        QVERIFY(assembleFiles(next.manifest, replan, f.paths, nullptr, {}).ok);
        QString again;
        // The failures are counted across commits. With 5 the first commit has used them up and
        // the second succeeds at its first attempt. With 100 five more attempts fail, which makes
        // the 10 checked below.
        const bool freed = failures <= 5;
        QCOMPARE(commitStagedFiles(next.manifest, replan, f.paths, &again, &fs), freed);
        if (freed) {
            QCOMPARE(readFile(locked), "new dll");
            QCOMPARE(verifyInstalledFiles(next.manifest, f.paths.installDir, nullptr, {}),
                     QStringList());
        } else {
            QCOMPARE(again, error);
            QCOMPARE(fs.replaceAttempts(locked), 10);
            QCOMPARE(readFile(locked), "old dll");
        }
    }
}

// The parent of the install folder is a plain file, so the folder cannot be made. No assembly ran
// before this commit, yet the error names the folder and not a missing staged file, so the folder
// has to come before the first staged file is used.
void TestInstallFiles::commitCannotCreateInstallFolder()
{
    const Build b = makeBuild({ { "a", "a" } });
    Folders f;
    QVERIFY(writeFile(f.temp.filePath("blocker"), "file"));
    f.paths.installDir = f.temp.filePath("blocker/install");
    QString error;
    QVERIFY(!commitStagedFiles(b.manifest, planUpdate(b.manifest, std::nullopt, f.paths.installDir),
                               f.paths, &error));
    QCOMPARE(error, QStringLiteral("cannot create %1").arg(f.paths.installDir));
    // Without a path there is no folder to create, which has to fail as well. The message then
    // ends after "cannot create ".
    f.paths.installDir.clear();
    QVERIFY(!commitStagedFiles(b.manifest, UpdatePlan(), f.paths, &error));
    QCOMPARE(error, "cannot create ");
}

// The update drops ro/gone.txt and leaves keep as it is, so the commit has nothing to write and
// fails in its removal step. The same obstacle is then put in the way of an uninstall.
void TestInstallFiles::commitCannotRemove()
{
    const Build old = makeBuild({ { "ro/gone.txt", "x" }, { "keep", "k" } });
    const Build next = makeBuild({ { "keep", "k" } });
    Folders f;
    QVERIFY(old.builder.writeTree(f.paths.installDir));
    const QString ro = QDir(f.paths.installDir).filePath("ro");
    // Read and search rights without the right to write: the file inside can be found, but its
    // name cannot be taken out of the folder.
    QVERIFY(QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // Runs on each way out of the test, also after QSKIP or a failed check, so that the temporary
    // folder can be deleted afterwards.
    const auto restore = qScopeGuard([&] {
        QFile::setPermissions(
            ro, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });
    // A read-only folder does not stop root (as the CI machine runs); an immutable one does.
    const bool immutable = ::geteuid() == 0;
    if (immutable && !setImmutable(ro, true))
        QSKIP("this file system has no immutable folders");
    // Declared after restore and therefore run before it: the attribute has to go first, because
    // the permissions of an immutable folder cannot be changed. Folders was declared earlier
    // still, so its temporary folder is deleted last.
    const auto mutableAgain = qScopeGuard([&] {
        if (immutable)
            setImmutable(ro, false);
    });
    const UpdatePlan plan = planUpdate(next.manifest, old.manifest, f.paths.installDir);
    QString error;
    QVERIFY(!commitStagedFiles(next.manifest, plan, f.paths, &error));
    QCOMPARE(error, "cannot remove ro/gone.txt");
    error.clear();
    // The old manifest lists ro/gone.txt first, so the removal fails before it comes to keep.
    QVERIFY(!old.manifest.removeManifestFiles(f.paths.installDir, &error));
    QCOMPARE(error, "cannot remove ro/gone.txt");
    // The removal stops there: files not reached yet stay, and so does the install folder.
    QCOMPARE(treeOf(f.paths.installDir), QStringList({ "keep", "ro/gone.txt" }));
}

// tree is the expected install folder without the save file that the test adds itself. downloads
// counts the chunks of up to 4 bytes that the old build's files do not contain.
void TestInstallFiles::update_data()
{
    QTest::addColumn<Specs>("v1");
    QTest::addColumn<Specs>("v2");
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<int>("downloads");

    const Specs base { { "game.exe", "MZ-game-1" },
                       { "data/levels/1.lvl", "level one" },
                       { "readme.txt", "read me" } };
    QTest::addRow("unchanged") << base << base
                               << QStringList { "data/levels/1.lvl", "game.exe", "readme.txt" }
                               << 0;
    // The level's content is already installed under its old name, so the renamed file is built
    // from there and nothing is downloaded.
    QTest::addRow("rename only") << base
                                 << Specs { { "game.exe", "MZ-game-1" },
                                            { "data/levels/one.lvl", "level one" },
                                            { "readme.txt", "read me" } }
                                 << QStringList { "data/levels/one.lvl", "game.exe", "readme.txt" }
                                 << 0;
    // Names that differ only in letter case are taken as the same file, so the installed one stays
    // under its old name.
    QTest::addRow("letter case only keeps the old name")
        << base
        << Specs { { "Game.EXE", "MZ-game-1" },
                   { "data/levels/1.lvl", "level one" },
                   { "readme.txt", "read me" } }
        << QStringList { "data/levels/1.lvl", "game.exe", "readme.txt" } << 0;
    // "now a folder" splits into "now ", "a fo" and "lder", none of which occurs in the old files.
    // The old file data has to make way before a folder of that name can exist.
    QTest::addRow("file becomes folder")
        << Specs { { "data", "old data file" }, { "game.exe", "MZ" } }
        << Specs { { "data/readme.txt", "now a folder" }, { "game.exe", "MZ" } }
        << QStringList { "data/readme.txt", "game.exe" } << 3;
    // "now a file" also makes three new chunks: "now ", "a fi" and "le". Here a folder, with the
    // folder deep inside it, has to make way for a file of the same name.
    QTest::addRow("folder becomes file") << Specs { { "data/readme.txt", "in a folder" },
                                                    { "data/deep/x", "x" },
                                                    { "game.exe", "MZ" } }
                                         << Specs { { "data", "now a file" }, { "game.exe", "MZ" } }
                                         << QStringList { "data", "game.exe" } << 3;
    // "MZ-game-2" differs from the old file in its last chunk, "2". new/extra.bin has the content
    // of the old level file, so a single chunk is left to download.
    QTest::addRow("content changes and deletions")
        << base << Specs { { "game.exe", "MZ-game-2" }, { "new/extra.bin", "level one" } }
        << QStringList { "game.exe", "new/extra.bin" } << 1;
    // "same-same" splits into "same", "-sam" and "e". Three files need these chunks, but each one
    // is fetched once at most.
    QTest::addRow("identical new files")
        << base
        << Specs { { "game.exe", "MZ-game-1" },
                   { "a/copy1", "same-same" },
                   { "b/copy2", "same-same" },
                   { "copy3", "same-same" } }
        << QStringList { "a/copy1", "b/copy2", "copy3", "game.exe" }
        << 2; // "e" is in the old level file
}

// Runs a whole update from v1 to v2: installs v1, plans, fetches the planned chunks, assembles,
// commits and verifies the result against the new manifest.
void TestInstallFiles::update()
{
    QFETCH(Specs, v1);
    QFETCH(Specs, v2);
    QFETCH(QStringList, tree);
    QFETCH(int, downloads);

    const Build old = makeBuild(v1);
    const Build next = makeBuild(v2);
    Folders f;
    QVERIFY(old.builder.writeTree(f.paths.installDir));
    // Stands in neither build, so the update has to leave it and its folder alone, also where
    // build files around it are removed.
    QVERIFY(writeFile(QDir(f.paths.installDir).filePath("saves/slot1.sav"), "user data"));
    const UpdatePlan plan
        = planUpdate(next.manifest, old.manifest, f.paths.installDir, QStringList());
    QCOMPARE(plan.chunksToDownload.size(), downloads);
    // Only what the plan asks for is fetched.
    QDir().mkpath(f.paths.chunksDir);
    // If the plan left out a chunk, the assembly would find it neither in the store nor in an
    // installed file and would report it as missing. Writing the whole store here would hide such
    // a gap.
    for (const ChunkRef &c : plan.chunksToDownload)
        QVERIFY(
            writeFile(QDir(f.paths.chunksDir).filePath(c.hash), next.builder.chunkBytes(c.hash)));
    const AssembleResult r = assembleFiles(next.manifest, plan, f.paths, nullptr, {});
    QVERIFY2(r.ok, qPrintable(r.error + QString::number(r.missingChunks.size())));
    QString error;
    QVERIFY2(commitStagedFiles(next.manifest, plan, f.paths, &error), qPrintable(error));
    tree.append("saves/slot1.sav");
    tree.sort();
    QCOMPARE(treeOf(f.paths.installDir), tree);
    // The name kept in its old letter case is found again only where names ignore case.
    if (QString::fromUtf8(QTest::currentDataTag())
        != QLatin1String("letter case only keeps the old name"))
        QCOMPARE(verifyInstalledFiles(next.manifest, f.paths.installDir, nullptr, {}),
                 QStringList());
    QCOMPARE(treeOf(f.paths.stagingDir), QStringList());
}

// Each row removes one path from the same folder of three files and lists what must remain. The
// last three rows change nothing, and the call has to succeed for them too.
void TestInstallFiles::removeInstalledFileCases_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("filesLeft");
    QTest::addColumn<QStringList>("dirsLeft");
    // Without c.txt the folder b is empty, and without b so is a, so both go. The pruning works
    // its way up from the removed file.
    QTest::addRow("prunes empty parents")
        << "a/b/c.txt" << QStringList { "keep/k.txt", "top.txt" } << QStringList { "keep" };
    QTest::addRow("leaves the folder of other files")
        << "keep/k.txt" << QStringList { "a/b/c.txt", "top.txt" } << QStringList { "a", "a/b" };
    QTest::addRow("top-level file") << "top.txt" << QStringList { "a/b/c.txt", "keep/k.txt" }
                                    << QStringList { "a", "a/b", "keep" };
    QTest::addRow("missing file") << "a/nothing.txt"
                                  << QStringList { "a/b/c.txt", "keep/k.txt", "top.txt" }
                                  << QStringList { "a", "a/b", "keep" };
    QTest::addRow("a folder is not touched")
        << "a/b" << QStringList { "a/b/c.txt", "keep/k.txt", "top.txt" }
        << QStringList { "a", "a/b", "keep" };
    // The path leads to a real file beside the install folder, which has to survive. The call
    // skips it without an error.
    QTest::addRow("leaving the install folder")
        << "../outside.txt" << QStringList { "a/b/c.txt", "keep/k.txt", "top.txt" }
        << QStringList { "a", "a/b", "keep" };
}

void TestInstallFiles::removeInstalledFileCases()
{
    QFETCH(QString, path);
    QFETCH(QStringList, filesLeft);
    QFETCH(QStringList, dirsLeft);
    QTemporaryDir temp;
    const QString install = temp.filePath("install");
    for (const char *p : { "a/b/c.txt", "keep/k.txt", "top.txt" })
        QVERIFY(writeFile(QDir(install).filePath(QString::fromLatin1(p)), "x"));
    QVERIFY(writeFile(temp.filePath("outside.txt"), "outside"));
    QString error;
    QVERIFY(removeInstalledFile(QDir(install), &error, path));
    QVERIFY(error.isEmpty());
    QCOMPARE(treeOf(install), filesLeft);
    QCOMPARE(dirsOf(install), dirsLeft);
    QVERIFY(QFileInfo::exists(temp.filePath("outside.txt")));
    // Removing the last file never removes the install folder itself.
    for (const QString &p : filesLeft)
        QVERIFY(removeInstalledFile(QDir(install), &error, p));
    // The install folder is empty by now, so the pruning of empty parents must have stopped below
    // it.
    QVERIFY(QFileInfo(install).isDir());
}

// data holds nothing but build files and goes with them. saves stays for mine.sav and logs for
// today.log, and so the install folder stays as well. Files that remain do not make the call fail.
void TestInstallFiles::removeManifestFilesKeepsUserFiles()
{
    const Build b = makeBuild(
        { { "game.exe", "MZ" }, { "data/a.pak", "a" }, { "saves/auto.sav", "game writes here" } });
    QTemporaryDir temp;
    const QString install = temp.filePath("Game");
    QVERIFY(b.builder.writeTree(install));
    QVERIFY(writeFile(QDir(install).filePath("saves/mine.sav"), "user"));
    QVERIFY(writeFile(QDir(install).filePath("logs/today.log"), "log"));
    QString error;
    QVERIFY(removeManifestFiles(b.manifest, install, &error));
    QCOMPARE(treeOf(install), QStringList({ "logs/today.log", "saves/mine.sav" }));
    QCOMPARE(dirsOf(install), QStringList({ "logs", "saves" }));
}

void TestInstallFiles::removeThroughLinks_data()
{
    QTest::addColumn<QString>("link"); // inside the install folder
    QTest::addColumn<QString>("target"); // relative to the temporary folder
    QTest::addColumn<QString>("path"); // what the manifest lists
    QTest::addColumn<bool>("linkStays");
    QTest::addRow("linked folder") << "data"
                                   << "elsewhere"
                                   << "data/x.pak" << true;
    QTest::addRow("linked folder deeper") << "a/b"
                                          << "elsewhere"
                                          << "a/b/x.pak" << true;
    // sub is a real folder, but it is reached through the link above it. Looking at the file's
    // direct parent would not be enough, so the links further up the path count as well.
    QTest::addRow("linked folder above the file") << "data"
                                                  << "elsewhere"
                                                  << "data/sub/x.pak" << true;
    // The link itself lies in the install folder under a listed name, so it is removed as the
    // build's file would be. What it points at stays.
    QTest::addRow("linked file") << "x.pak"
                                 << "elsewhere/x.pak"
                                 << "x.pak" << false;
}

void TestInstallFiles::removeThroughLinks()
{
    // A folder the user (or the game) linked to another place holds files of that place: an
    // uninstall deletes only what lies inside the install folder.
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, path);
    QFETCH(bool, linkStays);
    QTemporaryDir temp;
    const QString install = temp.filePath("Game");
    QVERIFY(writeFile(QDir(install).filePath("game.exe"), "MZ"));
    QVERIFY(writeFile(temp.filePath("elsewhere/x.pak"), "not the build's"));
    QVERIFY(writeFile(temp.filePath("elsewhere/sub/x.pak"), "not the build's"));
    const QString linkPath = QDir(install).filePath(link);
    QVERIFY(QDir().mkpath(QFileInfo(linkPath).absolutePath()));
    QVERIFY(QFile::link(temp.filePath(target), linkPath));
    // Put together by hand, with the path and size of each file and the rest left empty. 15 is the
    // length of "not the build's", so the files behind the links even have the size the manifest
    // states, and a comparison of sizes would not spare them.
    Manifest manifest;
    manifest.files.append(ManifestFile { QStringLiteral("game.exe"), 2, {}, {}, {} });
    manifest.files.append(ManifestFile { path, 15, {}, {}, {} });
    QString error;
    QVERIFY2(manifest.removeManifestFiles(install, &error), qPrintable(error));
    QCOMPARE(readFile(temp.filePath("elsewhere/x.pak")), "not the build's");
    QCOMPARE(readFile(temp.filePath("elsewhere/sub/x.pak")), "not the build's");
    // A linked folder stays as the user made it, while a link in the place of a listed file is
    // gone.
    QCOMPARE(QFileInfo(linkPath).isSymLink(), linkStays);
    QCOMPARE(QFileInfo::exists(QDir(install).filePath("game.exe")), false);
}

// With no foreign files the install folder itself goes too, whereas removeInstalledFile leaves it
// standing even when empty. The folder above it is empty afterwards and still has to stay.
void TestInstallFiles::removeManifestFilesRemovesFolder()
{
    const Build b = makeBuild({ { "game.exe", "MZ" }, { "data/x/y.pak", "a" } });
    QTemporaryDir temp;
    const QString install = temp.filePath("Game");
    QVERIFY(b.builder.writeTree(install));
    QVERIFY(b.manifest.removeManifestFiles(install));
    QVERIFY(!QFileInfo::exists(install));
    QVERIFY(QFileInfo(temp.path()).isDir());
}

void TestInstallFiles::removeManifestFilesMissingFolder_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addRow("install folder gone") << "Game";
    QTest::addRow("parent gone too") << "gone/deeper/Game";
    // Nothing can exist below a plain file, so this path has to count as a missing folder and not
    // as an error.
    QTest::addRow("parent is a file") << "blocker/Game";
}

void TestInstallFiles::removeManifestFilesMissingFolder()
{
    QFETCH(QString, relative);
    const Build b = makeBuild({ { "game.exe", "MZ" } });
    QTemporaryDir temp;
    QVERIFY(writeFile(temp.filePath("blocker"), "a file"));
    // Holds the one entry "blocker". Together with the empty list of folders at the end it shows
    // that the call added neither a file nor a folder.
    const QStringList before = treeOf(temp.path());
    QString error;
    // Nothing to delete is a finished uninstall, and nothing gets created on the way.
    QVERIFY(b.manifest.removeManifestFiles(temp.filePath(relative), &error));
    QVERIFY(error.isEmpty());
    QCOMPARE(treeOf(temp.path()), before);
    QCOMPARE(dirsOf(temp.path()), QStringList());
}

// Before a figure is set, the answer for an existing folder has to be above zero. After that the
// figure given to FaultyFileSystem has to come through unchanged.
void TestInstallFiles::freeSpace()
{
    QTemporaryDir temp;
    FaultyFileSystem fs;
    QVERIFY(availableDiskSpace(temp.path(), &fs).value_or(-1) > 0);
    fs.setFreeSpace(12345);
    // The path does not exist yet, like an install folder before the first install. It must still
    // get a figure, so that space can be checked before anything is created.
    QCOMPARE(availableDiskSpace(temp.filePath("not/yet/there"), &fs), std::optional<qint64>(12345));
    fs.setFreeSpace(std::nullopt, true);
    // An unknown amount comes back as no value and not as 0, so a caller can tell it from a full
    // disk.
    QCOMPARE(availableDiskSpace(temp.path(), &fs), std::nullopt);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestInstallFiles)
#include "tst_installfiles.moc"
