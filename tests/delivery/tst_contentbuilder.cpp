/*
 * Tests for a builder that turns generated, in-memory or on-disk files into hashed, compressed
 * chunks plus a manifest. Each test queues files on its own builder, calls build(), then reads the
 * results or has them written out as a file tree, a flat chunk store or a mirror. The results are
 * checked with the delivery code's own parser, hash and decompression functions, so the two sides
 * must agree on the format. The last test takes a signed response through verification, planning,
 * assembly, commit and reload. Temporary directories keep the written files apart between tests.
 */
#include "core/trustkeys.h"
#include "delivery/decompress.h"
#include "delivery/digest.h"
#include "delivery/installfiles.h"
#include "delivery/libraryfolder.h"
#include "delivery/manifest.h"
#include "devservice/contentbuilder.h"
#include "devservice/signingkey.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace ql;

// Qt Test runs the private slots in declaration order, with initTestCase first. A slot ending in
// _data isn't a test itself: it fills the table whose rows the slot of the same base name runs
// through, once per row.
class TestContentBuilder : public QObject
{
    Q_OBJECT

private slots:
    // Test mode points QStandardPaths at separate locations, so code that asks it for a path
    // doesn't touch the user's real settings or data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void generatedIsDeterministic();
    void compressibility_data();
    void compressibility();
    void chunkSizes_data();
    void chunkSizes();
    void identicalContentSharesChunks();
    void filesFromDisk();
    void layouts();
    void withoutChunks();
    void layoutsNeedFrames_data();
    void layoutsNeedFrames();
    void signedResponseInstallsEndToEnd();
};

void TestContentBuilder::generatedIsDeterministic()
{
    QByteArray whole(10000, Qt::Uninitialized);
    dev::ContentBuilder::generate(7, 0, 0.4, whole.data(), whole.size());
    // Any piece generated on its own equals the same range of the whole.
    QByteArray piece(1001, Qt::Uninitialized);
    // The arguments are seed, start offset, compressibility, buffer and length. Odd values for
    // offset and length make the piece start and end away from any even block boundary, where a
    // generator that restarted its pattern per call would differ from the whole.
    dev::ContentBuilder::generate(7, 4321, 0.4, piece.data(), piece.size());
    QCOMPARE(piece, whole.mid(4321, 1001));
    QByteArray other(10000, Qt::Uninitialized);
    // Only the seed changes here, so the difference must come from it.
    dev::ContentBuilder::generate(8, 0, 0.4, other.data(), other.size());
    QVERIFY(other != whole);
}

void TestContentBuilder::compressibility_data()
{
    QTest::addColumn<double>("compressibility");
    QTest::addColumn<double>("minRatio");
    QTest::addColumn<double>("maxRatio");
    // The upper bound sits just above 1 because incompressible data grows slightly once wrapped in
    // a compressed frame.
    QTest::addRow("random") << 0.0 << 0.99 << 1.01;
    QTest::addRow("half") << 0.5 << 0.4 << 0.6;
    QTest::addRow("filler") << 1.0 << 0.0 << 0.05;
}

void TestContentBuilder::compressibility()
{
    QFETCH(double, compressibility);
    QFETCH(double, minRatio);
    QFETCH(double, maxRatio);
    dev::ContentBuilder builder;
    builder.addGeneratedFile("f", 1 << 20, compressibility, 3);
    QVERIFY(builder.build());
    // The file is exactly 1 MiB, the default chunk size, so its first chunk is the whole file and
    // this ratio covers all of it.
    const double ratio = double(builder.files().first().chunks.first().csize) / double(1 << 20);
    QVERIFY2(ratio >= minRatio && ratio <= maxRatio, qPrintable(QString::number(ratio)));
}

void TestContentBuilder::chunkSizes_data()
{
    QTest::addColumn<qint64>("chunkSize");
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<int>("chunks");
    QTest::addColumn<qint64>("last");
    // A chunk size of 0 means the setter isn't called, which leaves the default in force.
    QTest::addRow("default 1 MiB") << qint64(0) << qint64(3 << 20) << 3 << qint64(1 << 20);
    QTest::addRow("4 MiB") << qint64(4194304) << qint64(9 << 20) << 3 << qint64(1 << 20);
    // Asking for 64 MiB must give the same split as the row above: 9 MiB becomes 4 + 4 + 1.
    QTest::addRow("clamped to 4 MiB")
        << qint64(64 << 20) << qint64(9 << 20) << 3 << qint64(1 << 20);
    // 2500 bytes split as 1000 + 1000 + 500; the last chunk keeps its short length and isn't
    // padded.
    QTest::addRow("uneven end") << qint64(1000) << qint64(2500) << 3 << qint64(500);
    QTest::addRow("empty file") << qint64(1000) << qint64(0) << 0 << qint64(0);
}

void TestContentBuilder::chunkSizes()
{
    QFETCH(qint64, chunkSize);
    QFETCH(qint64, fileSize);
    QFETCH(int, chunks);
    QFETCH(qint64, last);
    dev::ContentBuilder builder;
    if (chunkSize)
        builder.setChunkSize(chunkSize);
    builder.addGeneratedFile("f", fileSize, 0.9, 1);
    QVERIFY(builder.build());
    const dev::BuiltFile &f = builder.files().first();
    QCOMPARE(f.chunks.size(), chunks);
    // An empty file has no chunks, and last() must not be called on an empty list.
    if (chunks)
        QCOMPARE(f.chunks.last().size, last);
    Manifest m;
    QString error;
    // Parsing runs for each row, so the manifest of a file without chunks has to be accepted too.
    QVERIFY2(parseManifest(builder.manifestJson(), m, &error), qPrintable(error));
    QByteArray content;
    QVERIFY(builder.fileContent(f, content));
    QCOMPARE(sha256Hex(content), f.sha256);
}

void TestContentBuilder::identicalContentSharesChunks()
{
    dev::ContentBuilder builder;
    builder.setChunkSize(4);
    builder.addFile("a", "samesame");
    builder.addFile("b", "same");
    QVERIFY(builder.build());
    // Cut into 4 bytes, the two files give "same" three times, yet one chunk is kept. The files
    // still list it by hash at each position.
    QCOMPARE(builder.chunks().size(), 1);
    QCOMPARE(builder.distinctChunks().size(), 1);
    QCOMPARE(builder.files().at(0).chunks.at(1).hash, builder.files().at(1).chunks.at(0).hash);
}

void TestContentBuilder::filesFromDisk()
{
    QTemporaryDir dir;
    QFile source(dir.filePath("src.bin"));
    QVERIFY(source.open(QIODevice::WriteOnly));
    source.write(QByteArray(5000, 'k'));
    // Closing flushes the buffered bytes; the builder opens the file by path and could otherwise
    // read it short.
    source.close();
    dev::ContentBuilder builder;
    builder.setChunkSize(2048);
    builder.addFileFrom("data/k.bin", dir.filePath("src.bin"));
    QVERIFY(builder.build());
    QCOMPARE(builder.files().first().size, 5000);
    QCOMPARE(builder.files().first().sha256, sha256Hex(QByteArray(5000, 'k')));
    dev::ContentBuilder missing;
    missing.addFileFrom("x", dir.filePath("nothing"));
    // Two entries name the same absent source, so build() has to succeed with more than one empty
    // file.
    missing.addFileFrom("y", dir.filePath("nothing"));
    QVERIFY2(missing.build(), "a missing source is an empty file");
}

void TestContentBuilder::layouts()
{
    QTemporaryDir dir;
    dev::ContentBuilder builder;
    builder.setChunkSize(1000);
    builder.setChunkFolder(dir.filePath("made"));
    builder.addGeneratedFile("x/y.bin", 2500, 0.5, 9);
    QVERIFY(builder.build());
    // With a chunk folder set, frames go to disk instead of memory: 2500 bytes at 1000 per chunk
    // leave three files there and nothing in chunks().
    QVERIFY(builder.chunks().isEmpty());
    QCOMPARE(QDir(dir.filePath("made")).entryList(QDir::Files).size(), 3);
    QVERIFY(builder.writeTree(dir.filePath("tree")));
    QVERIFY(builder.writeChunkStore(dir.filePath("store")));
    QVERIFY(builder.writeMirror(dir.filePath("mirror")));
    QString digest;
    QVERIFY(sha256File(dir.filePath("tree/x/y.bin"), digest));
    QCOMPARE(digest, builder.files().first().sha256);
    for (const dev::BuiltChunk &c : builder.distinctChunks()) {
        // The mirror sorts chunks into subfolders named by the first two characters of the hash,
        // while the store is flat.
        const QString mirrored
            = dir.filePath(QStringLiteral("mirror/chunks/%1/%2").arg(c.hash.left(2), c.hash));
        QFile f(mirrored);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(mirrored));
        QByteArray plain;
        QVERIFY(zstdDecompressExact(f.readAll(), c.size, plain));
        // The hash names the uncompressed bytes, so a frame must be unpacked before it can be
        // compared; csize is the length of the frame itself.
        QCOMPARE(sha256Hex(plain), c.hash);
        QCOMPARE(QFileInfo(dir.filePath("store/" + c.hash)).size(), c.csize);
    }
}

void TestContentBuilder::withoutChunks()
{
    dev::ContentBuilder builder;
    builder.setMakeChunks(false);
    builder.addGeneratedFile("f", 3000000, 0.5, 1);
    QVERIFY(builder.build());
    QVERIFY(builder.chunks().isEmpty());
    for (const dev::BuiltChunk &c : builder.files().first().chunks)
        QCOMPARE(c.csize, c.size);
    Manifest m;
    QVERIFY(parseManifest(builder.manifestJson(), m));
}

void TestContentBuilder::layoutsNeedFrames_data()
{
    QTest::addColumn<bool>("chunksOff"); // else a frame goes missing from the chunk folder
    QTest::addColumn<bool>("mirror");
    QTest::addRow("chunks off, store") << true << false;
    QTest::addRow("chunks off, mirror") << true << true;
    QTest::addRow("frame gone, store") << false << false;
    QTest::addRow("frame gone, mirror") << false << true;
}

void TestContentBuilder::layoutsNeedFrames()
{
    // Writing empty files where chunks belong would pass for a good layout.
    QFETCH(bool, chunksOff);
    QFETCH(bool, mirror);
    QTemporaryDir dir;
    dev::ContentBuilder builder;
    builder.setChunkSize(1000);
    if (chunksOff)
        builder.setMakeChunks(false);
    else
        builder.setChunkFolder(dir.filePath("made"));
    builder.addGeneratedFile("f", 2500, 0.5, 3);
    QVERIFY(builder.build());
    // Index 1 needs at least two distinct chunks, which 2500 bytes at 1000 per chunk supply. The
    // hash doubles as the frame's file name in the chunk folder.
    const QString gone = builder.distinctChunks().at(1).hash;
    if (!chunksOff)
        QVERIFY(QFile::remove(dir.filePath("made/" + gone)));
    QString error;
    const bool written = mirror ? builder.writeMirror(dir.filePath("out"), &error)
                                : builder.writeChunkStore(dir.filePath("out"), &error);
    QVERIFY(!written);
    // Checking the start of the message shows that the write failed for the missing frame and not
    // for some other reason, such as the output folder.
    QVERIFY2(error.startsWith("no compressed chunk "), qPrintable(error));
}

void TestContentBuilder::signedResponseInstallsEndToEnd()
{
    const dev::SigningKey key = dev::SigningKey::generate();
    // The key id "ql1" has to match the one passed to signedResponse below, since the ring is what
    // the signature is checked against.
    const TrustKeyRing ring = parseTrustKeys(key.trustKeyEntry("ql1"));
    dev::ContentBuilder builder(321, 4);
    // Platform and architecture are set to the running machine's because verification below is
    // given the same pair, along with app id 321.
    builder.setPlatform(currentPlatform(), currentArch());
    builder.setChunkSize(4096);
    builder.addGeneratedFile("bin/game.exe", 20000, 0.3, 1);
    builder.addGeneratedFile("data/a.pak", 9000, 0.8, 2);
    builder.addLaunch("Play", "bin/game.exe", "-fullscreen");
    builder.setPrerequisites({ "vcredist" });
    QVERIFY(builder.build());
    const QByteArray body = builder.signedResponse(key, "ql1", "4.0", { "https://mirror.example" });
    const std::optional<SignedManifest> sm
        = parseSignedManifest(QJsonDocument::fromJson(body).object());
    // A failed QVERIFY returns from the test, so the optional is never dereferenced while empty.
    QVERIFY(sm);
    QCOMPARE(sm->versionLabel, "4.0");
    Manifest manifest;
    QString error;
    QVERIFY2(
        sm->verifySignedManifest(ring, 321, currentPlatform(), currentArch(), manifest, &error),
        qPrintable(error));
    QCOMPARE(manifest.prerequisites, QStringList { "vcredist" });

    QTemporaryDir dir;
    const LibraryFolder lib(dir.path());
    InstallRecord record;
    record.appId = 321;
    record.installDir = lib.installFolderFor(321, "Game");
    const InstallPaths paths = lib.installPaths(record);
    // Filling the install's own chunk folder up front gives assembly its chunks locally: five for
    // the 20000-byte file and three for the 9000-byte one, at 4096 each.
    QVERIFY(builder.writeChunkStore(paths.chunksDir));
    // No earlier manifest is passed, so this is planned as a first install. The order matters from
    // here: assembly stages the files, commit moves them into place, and only then can the
    // installed files be verified.
    const UpdatePlan plan = planUpdate(manifest, std::nullopt, paths.installDir);
    QVERIFY(assembleFiles(manifest, plan, paths, nullptr, {}).ok);
    QVERIFY(commitStagedFiles(manifest, plan, paths, &error));
    QVERIFY(verifyInstalledFiles(manifest, paths.installDir, nullptr, {}).isEmpty());
    QVERIFY(lib.saveSignedManifest(321, *sm));
    // Loading takes the key ring again, so the saved copy has to keep what is needed to check its
    // signature.
    QVERIFY(lib.loadSavedManifest(321, ring, &error));
}

QTEST_GUILESS_MAIN(TestContentBuilder)
#include "tst_contentbuilder.moc"
