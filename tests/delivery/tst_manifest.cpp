/*
 * Tests for reading a build manifest and checking the content it names: path and hash rules, the
 * JSON parser, zstd decompression and SHA-256. Small builders assemble a valid manifest as JSON,
 * and the tests bend one part of it, then compare the parser's exact message or the fields it
 * filled in. Other tests let the content builder make real chunks, files and frames, and run these
 * through the parser, the decompressor and the hasher. Much of what is checked is the contract on
 * failure: which message comes first, and whether the output is cleared or left as it was.
 */
#include "delivery/decompress.h"
#include "delivery/digest.h"
#include "delivery/manifest.h"
#include "devservice/contentbuilder.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace ql;

namespace {

// Repeating one character 64 times gives a string of the right length for a SHA-256, so the
// character alone decides whether it passes: 'b' is valid hex, 'B' is refused for its case.
QString hashOf(char c)
{
    return QString(64, QLatin1Char(c));
}

QJsonObject chunk(const QString &hash, qint64 offset, qint64 size, qint64 csize)
{
    return QJsonObject {
        { "hash", hash }, { "offset", offset }, { "size", size }, { "csize", csize }
    };
}

// Size and chunks are passed separately and not reconciled here, so a test can make them disagree.
// A size of 0 with an empty chunk list is a valid entry.
QJsonObject file(const QString &path, qint64 size, const QJsonArray &chunks,
                 const QString &sha = hashOf('a'))
{
    return QJsonObject { { "path", path },
                         { "size", size },
                         { "mode", "644" },
                         { "sha256", sha },
                         { "chunks", chunks } };
}

// The total is given by the caller rather than summed from the files, which lets a test state a
// wrong one, such as 1 for no files.
QJsonObject base(const QJsonArray &files, qint64 totalSize)
{
    return QJsonObject { { "manifestVersion", 1 },   { "chunkHashAlgo", "sha256" },
                         { "compression", "zstd" },  { "appId", 42 },
                         { "buildId", 7 },           { "depot", "main" },
                         { "platform", "windows" },  { "arch", "x64" },
                         { "totalSize", totalSize }, { "files", files } };
}

// The smallest manifest with more than one chunk: bytes 0 to 10 and 10 to 30 meet without a gap
// and end at the file size of 30, which is also the total. Changing one of these numbers alone
// makes it invalid.
QJsonObject oneFile(const QString &path = QStringLiteral("bin/game.exe"))
{
    return base(
        QJsonArray { file(
            path, 30, QJsonArray { chunk(hashOf('b'), 0, 10, 5), chunk(hashOf('c'), 10, 20, 9) }) },
        30);
}

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The object is taken by value, so the caller's manifest stays as it was and can serve for the
// next row. An existing key is replaced and a new one is added.
QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

// The file size and the total get the same number, so the total agrees with the file and only the
// chunk list can be at fault.
QJsonObject withChunks(const QJsonArray &chunks, qint64 size)
{
    return base(QJsonArray { file(QStringLiteral("f"), size, chunks) }, size);
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table first, and the
// slot of the same name without the ending then runs once for each row, so the two names must stay
// paired.
class TestManifest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests. Test mode points the standard paths at separate folders, so a
    // run does not touch the user's own data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void safePaths_data();
    void safePaths();
    void sha256HexRule_data();
    void sha256HexRule();
    void parseFailures_data();
    void parseFailures();
    void parseAccepts_data();
    void parseAccepts();
    void parseReadsEveryField();
    void failedParseLeavesOutUntouched();
    void builtManifestParses();
    void zstd_data();
    void zstd();
    void zstdStreamed_data();
    void zstdStreamed();
    void sha256Bytes();
    void sha256FileCases_data();
    void sha256FileCases();
    void sha256FileCancelled();
    void sha256Incremental();
};

void TestManifest::safePaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");
    QTest::addRow("plain") << "bin/game.exe" << true;
    QTest::addRow("dot folder") << ".config/x" << true;
    // A device name followed by more characters is an ordinary name. "con10" and "console.txt"
    // begin with "con", yet the part before the dot is not "con" itself.
    QTest::addRow("con10") << "con10" << true;
    QTest::addRow("console.txt") << "console.txt" << true;
    QTest::addRow("space inside") << "a b/c" << true;
    QTest::addRow("unicode") << QString::fromUtf8("données/ü.txt") << true;
    // 255 + 1 + 254 + 2 = 512 characters, the longest path accepted. The next row adds one 'y' for
    // 513. No part is over 255 units in either row, so only the whole length tells them apart.
    QTest::addRow("512 characters") << QString(255, QLatin1Char('x')) + u'/'
            + QString(254, QLatin1Char('y'))
            + QStringLiteral("/z") << true;
    QTest::addRow("513 characters") << QString(255, QLatin1Char('x')) + u'/'
            + QString(255, QLatin1Char('y'))
            + QStringLiteral("/z") << false;
    // The limit for one part is 255 units, and it holds for folders as well as for the last part,
    // as the two rows after this show.
    QTest::addRow("part of 255 units") << QString(255, QLatin1Char('x')) << true;
    QTest::addRow("part of 256 units") << QString(256, QLatin1Char('x')) << false;
    QTest::addRow("folder of 256 units")
        << QString(256, QLatin1Char('x')) + QStringLiteral("/a") << false;
    // Units, not characters: 128 characters outside the basic plane are 256 units.
    QTest::addRow("256 units in 128 characters")
        << QString::fromUcs4(std::u32string(128, U'\U0001F600').c_str(), 128) << false;
    // Number 0 counts as a device just like 1 to 9, and an extension does not make the name
    // acceptable.
    QTest::addRow("lpt0") << "lpt0" << false;
    QTest::addRow("COM0 with extension") << "COM0.txt" << false;
    // The superscripts one, two and three count as device digits. Superscript four does not, so
    // that row is accepted.
    QTest::addRow("COM superscript one") << QStringLiteral("COM\u00b9") << false;
    QTest::addRow("com superscript two with extension") << QStringLiteral("com\u00b2.log") << false;
    QTest::addRow("LPT superscript three in folder") << QStringLiteral("LPT\u00b3/x") << false;
    QTest::addRow("COM superscript four") << QStringLiteral("COM\u2074") << true;
    QTest::addRow("empty") << "" << false;
    // This path and the next two each have an empty part when split at the slashes: before the
    // first, after the last, or between two.
    QTest::addRow("leading slash") << "/a" << false;
    QTest::addRow("trailing slash") << "a/" << false;
    QTest::addRow("double slash") << "a//b" << false;
    QTest::addRow("backslash") << "a\\b" << false;
    // On Windows a letter and a colon select a drive, so such a path could leave the install
    // folder.
    QTest::addRow("drive") << "c:x" << false;
    QTest::addRow("dot dot") << "a/../b" << false;
    QTest::addRow("dot") << "a/./b" << false;
    QTest::addRow("dot dot alone") << ".." << false;
    QTest::addRow("three dots") << "a/..." << false;
    // Windows drops dots and spaces at the end of a name, so "b." or "b " would land on the same
    // file as "b".
    QTest::addRow("part ends in dot") << "a/b." << false;
    QTest::addRow("part ends in space") << "a/b " << false;
    QTest::addRow("question mark") << "a/b?c" << false;
    QTest::addRow("star") << "a*" << false;
    QTest::addRow("angle") << "a<b" << false;
    QTest::addRow("pipe") << "a|b" << false;
    QTest::addRow("quote") << "a\"b" << false;
    QTest::addRow("control character") << QStringLiteral("a\tb") << false;
    QTest::addRow("NUL") << "NUL" << false;
    // Only the text before the first dot is compared with the device names: "nul.tar.gz" counts as
    // "nul", whereas cutting just the last suffix would leave "nul.tar".
    QTest::addRow("nul with suffixes") << "nul.tar.gz" << false;
    QTest::addRow("Com1 in folder") << "x/Com1.log" << false;
    QTest::addRow("LPT9") << "LPT9" << false;
    QTest::addRow("device as folder") << "aux/readme" << false;
}

void TestManifest::safePaths()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(isSafeManifestPath(path), safe);
}

void TestManifest::sha256HexRule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addRow("64 lower hex") << QString(64, QLatin1Char('f')) << true;
    QTest::addRow("digits") << QString(64, QLatin1Char('0')) << true;
    // Upper case is refused although it is the same number, so hashes can be compared as plain
    // text.
    QTest::addRow("upper hex") << QString(64, QLatin1Char('F')) << false;
    QTest::addRow("63") << QString(63, QLatin1Char('a')) << false;
    QTest::addRow("65") << QString(65, QLatin1Char('a')) << false;
    QTest::addRow("g") << QString(63, QLatin1Char('a')) + QLatin1Char('g') << false;
    QTest::addRow("empty") << QString() << false;
}

void TestManifest::sha256HexRule()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(isSha256Hex(text), valid);
}

void TestManifest::parseFailures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");

    // Starting from a manifest that parses means the changed key alone explains the failure in the
    // rows below that use it.
    const QJsonObject good = oneFile();
    // The text after the colon comes from the JSON parser and may vary, so for these rows only the
    // beginning is given. parseFailures() treats them apart.
    QTest::addRow("not json") << QByteArray("{nope") << "manifest is not valid JSON: ";
    QTest::addRow("top-level array") << QByteArray("[1,2]") << "manifest is not valid JSON: ";
    QTest::addRow("empty bytes") << QByteArray() << "manifest is not valid JSON: ";
    QTest::addRow("version 2") << json(with(good, "manifestVersion", 2))
                               << "unsupported manifest version";
    QTest::addRow("version as string")
        << json(with(good, "manifestVersion", "1")) << "unsupported manifest version";
    // The version must be a whole number: 1.5 is not rounded down to 1, while 1.0 is accepted in
    // parseAccepts_data().
    QTest::addRow("version 1.5") << json(with(good, "manifestVersion", 1.5))
                                 << "unsupported manifest version";
    // The key is removed from a copy, because later rows still need the good manifest whole.
    QTest::addRow("version missing") << json([&] {
        QJsonObject o = good;
        o.remove("manifestVersion");
        return o;
    }()) << "unsupported manifest version";
    QTest::addRow("hash algo") << json(with(good, "chunkHashAlgo", "SHA256"))
                               << "unsupported chunk hash algorithm";
    QTest::addRow("compression") << json(with(good, "compression", "gzip"))
                                 << "unsupported compression";
    // Version and compression are both wrong here. The version is reported, since the other keys
    // can only be judged once the version is known to be supported.
    QTest::addRow("version before algo")
        << json(with(with(good, "manifestVersion", 3), "compression", "x"))
        << "unsupported manifest version";
    QTest::addRow("unsafe path") << json(oneFile("a/../b")) << "unsafe path in manifest: a/../b";
    // Paths are compared without regard to case, because both names would be one file on Windows.
    // The message quotes the second spelling, the one that collided.
    QTest::addRow("duplicate in other case")
        << json(base(QJsonArray { file("Game.exe", 0, {}), file("game.EXE", 0, {}) }, 0))
        << "duplicate path in manifest: game.EXE";
    QTest::addRow("file and folder")
        << json(base(QJsonArray { file("a", 0, {}), file("a/b", 0, {}) }, 0))
        << "path is both a file and a folder in manifest: a";
    // The clash has to be found in either order. Here "x/a" is first known as the folder of
    // "x/a/b" and only then listed as a file.
    QTest::addRow("folder listed before the file")
        << json(base(QJsonArray { file("x/a/b", 0, {}), file("x/a", 0, {}) }, 0))
        << "path is both a file and a folder in manifest: x/a";
    // The message names the folder as spelled in "a/b", not the file "A".
    QTest::addRow("file and folder in other case")
        << json(base(QJsonArray { file("A", 0, {}), file("a/b", 0, {}) }, 0))
        << "path is both a file and a folder in manifest: a";
    QTest::addRow("part of 256 units")
        << json(base(QJsonArray { file(QString(256, QLatin1Char('n')), 0, {}) }, 0))
        << "unsafe path in manifest: " + QString(256, QLatin1Char('n'));
    // The total is -2 as well, so it agrees with the file and the negative size is the only thing
    // wrong.
    QTest::addRow("negative size")
        << json(base(QJsonArray { file("f", -2, {}) }, -2)) << "bad file entry: f";
    QTest::addRow("size missing") << json(
        base(QJsonArray { QJsonObject { { "path", "f" }, { "sha256", hashOf('a') } } }, 0))
                                  << "bad file entry: f";
    QTest::addRow("upper-case file hash")
        << json(base(QJsonArray { file("f", 0, {}, hashOf('A')) }, 0)) << "bad file entry: f";
    QTest::addRow("upper-case chunk hash")
        << json(withChunks({ chunk(hashOf('B'), 0, 1, 1) }, 1)) << "bad chunk entry in f";
    QTest::addRow("chunk size 0") << json(withChunks({ chunk(hashOf('b'), 0, 0, 1) }, 0))
                                  << "bad chunk entry in f";
    // One byte above the limit of 4194304, which is 4 MiB. The limit itself is accepted in
    // parseAccepts_data().
    QTest::addRow("chunk size 4194305")
        << json(withChunks({ chunk(hashOf('b'), 0, 4194305, 1) }, 4194305))
        << "bad chunk entry in f";
    QTest::addRow("csize 0") << json(withChunks({ chunk(hashOf('b'), 0, 1, 0) }, 1))
                             << "bad chunk entry in f";
    // Both chunks together would fill all 10 bytes, but they must be listed by offset, starting at
    // 0.
    QTest::addRow("out of order") << json(
        withChunks({ chunk(hashOf('b'), 5, 5, 1), chunk(hashOf('c'), 0, 5, 1) }, 10))
                                  << "bad chunk entry in f";
    // The first chunk ends at 5 and the second starts at 4, yet the last one ends at 4 + 6 = 10,
    // the file size. Looking at the end alone would miss the overlap. The gap row is built the
    // same way: 6 + 4 = 10.
    QTest::addRow("overlap") << json(
        withChunks({ chunk(hashOf('b'), 0, 5, 1), chunk(hashOf('c'), 4, 6, 1) }, 10))
                             << "bad chunk entry in f";
    QTest::addRow("gap") << json(
        withChunks({ chunk(hashOf('b'), 0, 5, 1), chunk(hashOf('c'), 6, 4, 1) }, 10))
                         << "bad chunk entry in f";
    QTest::addRow("chunk not an object")
        << json(base(QJsonArray { file("f", 1, QJsonArray { 1 }) }, 1)) << "bad chunk entry in f";
    // These chunks join up correctly, so the entries themselves are fine and a different message
    // applies: they end at 5, or in the next row at 5 + 6 = 11, instead of at 10.
    QTest::addRow("short of the size")
        << json(withChunks({ chunk(hashOf('b'), 0, 5, 1) }, 10)) << "chunks do not cover f";
    QTest::addRow("beyond the size")
        << json(withChunks({ chunk(hashOf('b'), 0, 5, 1), chunk(hashOf('c'), 5, 6, 1) }, 10))
        << "chunks do not cover f";
    QTest::addRow("total too big")
        << json(with(good, "totalSize", 31)) << "totalSize does not match the files";
    QTest::addRow("no files, total 1") << json(base({}, 1)) << "totalSize does not match the files";
    QTest::addRow("launch not in build")
        << json(with(good, "launch",
                     QJsonArray { QJsonObject { { "name", "Play" }, { "exe", "bin/other.exe" } } }))
        << "launch entry is not in the build: bin/other.exe";
    QTest::addRow("launch in empty build")
        << json(with(base({}, 0), "launch", QJsonArray { QJsonObject { { "exe", "x" } } }))
        << "launch entry is not in the build: x";
    // A launch entry that is not an object has no exe to quote, so the message ends right after
    // the colon and the space. This row is matched in full, unlike the JSON ones.
    QTest::addRow("launch not an object")
        << json(with(good, "launch", QJsonArray { 3 })) << "launch entry is not in the build: ";
    // The second file has an unsafe path, but the first lacks a chunk for its one byte. Each file
    // is checked through to its chunks before the next one is looked at.
    QTest::addRow("first failing file wins")
        << json(base(QJsonArray { file("a", 1, {}), file("b/../c", 0, {}) }, 1))
        << "chunks do not cover a";
}

void TestManifest::parseFailures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    Manifest out;
    QString text;
    QVERIFY(!parseManifest(bytes, out, &text));
    // Testing for the ending alone would also catch the launch message with an empty name, so the
    // beginning is tested too. For a JSON failure some detail must follow the fixed text.
    if (error.endsWith(QLatin1String(": "))
        && error.startsWith(QLatin1String("manifest is not valid JSON")))
        QVERIFY2(text.startsWith(error) && text.size() > error.size(), qPrintable(text));
    else
        QCOMPARE(text, error);
    // The error text is optional: without a place to put it, the same bytes must still be refused.
    QVERIFY(!parseManifest(bytes, out, nullptr));
}

void TestManifest::parseAccepts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("files");

    const QJsonObject good = oneFile();
    QTest::addRow("one file") << json(good) << 1;
    QTest::addRow("no files") << json(base({}, 0)) << 0;
    QTest::addRow("file of size 0") << json(base(QJsonArray { file("empty", 0, {}) }, 0)) << 1;
    QTest::addRow("chunk size 1") << json(withChunks({ chunk(hashOf('b'), 0, 1, 1) }, 1)) << 1;
    QTest::addRow("chunk size 4194304")
        << json(withChunks({ chunk(hashOf('b'), 0, 4194304, 1) }, 4194304)) << 1;
    // The compressed size may exceed the plain size, because a frame has its own overhead and tiny
    // data does not shrink.
    QTest::addRow("csize above size")
        << json(withChunks({ chunk(hashOf('b'), 0, 1, 100) }, 1)) << 1;
    QTest::addRow("version 1.0") << json(with(good, "manifestVersion", 1.0)) << 1;
    // Equal content has an equal hash, so a hash may repeat within a file as long as the offsets
    // still join: 0 to 5, then 5 to 10.
    QTest::addRow("same chunk twice in a file")
        << json(withChunks({ chunk(hashOf('b'), 0, 5, 2), chunk(hashOf('b'), 5, 5, 2) }, 10)) << 1;
    QTest::addRow("launch exe in other case")
        << json(with(oneFile("Game.exe"), "launch",
                     QJsonArray { QJsonObject { { "name", "Play" }, { "exe", "GAME.EXE" } } }))
        << 1;
    QTest::addRow("unknown keys ignored")
        << json(with(good, "extra", QJsonObject { { "a", 1 } })) << 1;
}

void TestManifest::parseAccepts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, files);
    Manifest out;
    QString error;
    QVERIFY2(parseManifest(bytes, out, &error), qPrintable(error));
    QCOMPARE(out.files.size(), files);
    QVERIFY(error.isEmpty());
}

void TestManifest::parseReadsEveryField()
{
    QJsonObject object = oneFile("Bin/Game.exe");
    object.insert("launch",
                  QJsonArray { QJsonObject {
                      { "name", "Play" }, { "exe", "bin/game.exe" }, { "args", "-x" } } });
    object.insert("prerequisites", QJsonArray { "vcredist", 5, "dx" });
    // A number that does not fit in 32 bits shows that the id is read as a 64-bit value.
    object.insert("appId", qint64(1234567890123));
    Manifest m;
    QVERIFY(parseManifest(json(object), m));
    QCOMPARE(m.appId, 1234567890123);
    QCOMPARE(m.buildId, 7);
    QCOMPARE(m.depot, "main");
    QCOMPARE(m.platform, "windows");
    QCOMPARE(m.arch, "x64");
    QCOMPARE(m.totalSize, 30);
    QCOMPARE(m.files.size(), 1);
    const ManifestFile &f = m.files.first();
    QCOMPARE(f.path, "Bin/Game.exe");
    QCOMPARE(f.mode, "644");
    QCOMPARE(f.size, 30);
    QCOMPARE(f.sha256, hashOf('a'));
    QCOMPARE(f.chunks.size(), 2);
    QCOMPARE(f.chunks.at(1).hash, hashOf('c'));
    QCOMPARE(f.chunks.at(1).offset, 10);
    QCOMPARE(f.chunks.at(1).size, 20);
    QCOMPARE(f.chunks.at(1).csize, 9);
    QCOMPARE(m.launch.size(), 1);
    QCOMPARE(m.launch.first().name, "Play");
    // Although the file was matched without regard to case, both spellings are kept as written:
    // "Bin/Game.exe" for the file and "bin/game.exe" here.
    QCOMPARE(m.launch.first().exe, "bin/game.exe");
    QCOMPARE(m.launch.first().args, "-x");
    // An item that is not a string becomes an empty string instead of being dropped, so the list
    // keeps its length and order.
    QCOMPARE(m.prerequisites, QStringList({ "vcredist", "", "dx" }));
}

void TestManifest::failedParseLeavesOutUntouched()
{
    // First filled by a good parse, so that a later failure has something to damage. The second
    // manifest differs only in its total: a parser that wrote straight into the output would leave
    // 1 there instead of 30.
    Manifest out;
    QVERIFY(parseManifest(json(oneFile()), out));
    QString error;
    QVERIFY(!parseManifest(json(with(oneFile(), "totalSize", 1)), out, &error));
    QCOMPARE(error, "totalSize does not match the files");
    QCOMPARE(out.files.size(), 1);
    QCOMPARE(out.totalSize, 30);
}

void TestManifest::builtManifestParses()
{
    dev::ContentBuilder builder(5, 6);
    // With chunks of 1000 bytes, the file of 4500 bytes becomes four full chunks and one of 500,
    // hence the five chunks and the last size checked below. The total is 4500 + 5 + 0 = 4505.
    builder.setChunkSize(1000);
    builder.addGeneratedFile("data/big.bin", 4500, 0.5, 1);
    builder.addFile("readme.txt", "hello");
    builder.addFile("empty.txt", {});
    builder.addLaunch("Play", "data/big.bin");
    QVERIFY(builder.build());
    Manifest m;
    QString error;
    QVERIFY2(parseManifest(builder.manifestJson(), m, &error), qPrintable(error));
    QCOMPARE(m.files.size(), 3);
    QCOMPARE(m.files.at(0).chunks.size(), 5);
    QCOMPARE(m.files.at(0).chunks.last().size, 500);
    // An empty file has an entry but no chunks, since a chunk of size 0 would be refused by the
    // parser.
    QCOMPARE(m.files.at(2).chunks.size(), 0);
    QCOMPARE(m.totalSize, 4505);
    // Every chunk decompresses to its bytes and matches its name.
    for (const ManifestFile &file : m.files) {
        for (const ManifestChunk &c : file.chunks) {
            QByteArray bytes;
            QVERIFY(zstdDecompressExact(builder.chunkBytes(c.hash), c.size, bytes));
            // A chunk is named by the hash of its plain bytes, not of the compressed ones, so it
            // can only be verified after decompression. The compressed length is compared
            // separately with csize.
            QCOMPARE(sha256Hex(bytes), c.hash);
            QCOMPARE(builder.chunkBytes(c.hash).size(), c.csize);
        }
    }
}

void TestManifest::zstd_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<bool>("ok");
    const QByteArray text("abcdefghij abcdefghij abcdefghij");
    // The text has 32 bytes. The rows after this one expect 31 and 33, and both must fail: the
    // size has to match exactly, it is not an upper limit.
    QTest::addRow("exact") << text << qint64(text.size()) << true;
    QTest::addRow("one byte longer than expected") << text << qint64(text.size() - 1) << false;
    QTest::addRow("one byte shorter than expected") << text << qint64(text.size() + 1) << false;
    QTest::addRow("empty frame") << QByteArray() << qint64(0) << true;
    // The same size as the largest chunk a manifest may hold.
    QTest::addRow("4 MiB") << QByteArray(4194304, 'z') << qint64(4194304) << true;
}

void TestManifest::zstd()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, expected);
    QFETCH(bool, ok);
    const QByteArray frame = dev::ContentBuilder::compress(content);
    // Old content shows that the output is replaced on success and emptied on failure. This
    // differs from parseManifest() and sha256File(), which leave their output alone when they
    // fail.
    QByteArray out("stale");
    QCOMPARE(zstdDecompressExact(frame, expected, out), ok);
    if (ok)
        QCOMPARE(out, content);
    else
        QVERIFY(out.isEmpty());

    // Read from a device in pieces, the same frame gives the same answer.
    QBuffer device;
    device.setData(frame);
    QVERIFY(device.open(QIODevice::ReadOnly));
    QByteArray streamed("stale");
    QCOMPARE(zstdDecompressExact(device, expected, streamed), ok);
    if (ok)
        QCOMPARE(streamed, content);
    else
        QVERIFY(streamed.isEmpty());
}

namespace {

// A zstd skippable frame: valid data that decompresses to nothing.
QByteArray skippableFrame(quint32 length)
{
    // A skippable frame is four magic bytes, the length of the data as four bytes with the lowest
    // first, then the data. A length of 1000 is written as e8 03 00 00, and the whole frame takes
    // 1008 bytes.
    QByteArray frame("\x50\x2a\x4d\x18", 4);
    for (int i = 0; i < 4; ++i)
        frame.append(char((length >> (8 * i)) & 0xff));
    frame.append(QByteArray(qsizetype(length), 's'));
    return frame;
}

} // namespace

void TestManifest::zstdStreamed_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<bool>("ok");
    QByteArray content(300000, Qt::Uninitialized);
    dev::ContentBuilder::generate(7, 0, 0.3, content.data(), content.size());
    const QByteArray frame = dev::ContentBuilder::compress(content);
    const qint64 size = content.size();
    // The rows join frames in several ways, since zstd data may be several frames in a row whose
    // outputs are simply put together.
    QTest::addRow("frame") << frame << size << true;
    // The expected bytes are complete long before the input ends. The remaining 1 MiB must still
    // be read and accepted, because it adds no output.
    QTest::addRow("frame and a long skippable frame")
        << frame + skippableFrame(1 << 20) << size << true;
    QTest::addRow("skippable frame first") << skippableFrame(1000) + frame << size << true;
    // The first 100000 bytes and the other 200000 are compressed apart and together give the
    // expected 300000.
    QTest::addRow("two frames of the halves") << dev::ContentBuilder::compress(content.left(100000))
            + dev::ContentBuilder::compress(content.mid(100000))
                                              << size << true;
    QTest::addRow("two frames, longer than expected") << frame + frame << size << false;
    // With one byte missing the frame is not finished, which must count as a failure even if the
    // output already has the right length.
    QTest::addRow("cut short") << frame.left(frame.size() - 1) << size << false;
    // Zero bytes do not start a frame, so the data after the good frame is an error and not
    // something to ignore.
    QTest::addRow("trailing garbage") << frame + QByteArray(5000, '\0') << size << false;
    QTest::addRow("nothing") << QByteArray() << qint64(0) << true;
    QTest::addRow("nothing where bytes are expected") << QByteArray() << qint64(1) << false;
    QTest::addRow("only a skippable frame") << skippableFrame(10) << qint64(0) << true;
    // 2 to the power of 40 bytes is one tebibyte, while the frame yields 300000. The call has to
    // answer false rather than end the program over such a size.
    QTest::addRow("expected size too large") << frame << (qint64(1) << 40) << false;
}

void TestManifest::zstdStreamed()
{
    QFETCH(QByteArray, data);
    QFETCH(qint64, expected);
    QFETCH(bool, ok);
    QBuffer device;
    device.setData(data);
    QVERIFY(device.open(QIODevice::ReadOnly));
    QByteArray out("stale");
    QCOMPARE(zstdDecompressExact(device, expected, out), ok);
    // Failure leaves nothing behind, not even the part that had already been decompressed.
    QCOMPARE(out.size(), ok ? expected : 0);
    // The one-shot form agrees.
    QByteArray whole;
    QCOMPARE(zstdDecompressExact(data, expected, whole), ok);
    QCOMPARE(whole, out);
}

void TestManifest::sha256Bytes()
{
    // The well-known digest of empty input, written out so that the check does not depend on
    // another hash function. The larger input is compared with Qt's own result.
    QCOMPARE(sha256Hex(QByteArray()),
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const QByteArray data(100000, 'q');
    QCOMPARE(
        sha256Hex(data),
        QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
    QByteArray garbage;
    // Bytes that are not zstd at all must fail and leave the output empty, even though a size of 5
    // was asked for.
    QVERIFY(!zstdDecompressExact(QByteArray("not a frame"), 5, garbage));
    QVERIFY(garbage.isEmpty());
}

void TestManifest::sha256FileCases_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addRow("empty") << qint64(0);
    QTest::addRow("one byte") << qint64(1);
    // Sizes at 1 MiB, one byte past it and at three and a half times it would reveal a reader that
    // loses or repeats bytes at the edge of a block.
    QTest::addRow("exactly 1 MiB") << qint64(1048576);
    QTest::addRow("1 MiB and one") << qint64(1048577);
    QTest::addRow("3.5 MiB") << qint64(3670016);
}

void TestManifest::sha256FileCases()
{
    QFETCH(qint64, size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray data(size, Qt::Uninitialized);
    dev::ContentBuilder::generate(3, 0, 0.3, data.data(), size);
    QFile f(dir.filePath("f"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), size);
    // Closing writes out what the file object still buffers. Without it, sha256File() could read a
    // shorter file than the data it is compared with.
    f.close();
    QString hex = "unchanged";
    QString error;
    QVERIFY(sha256File(dir.filePath("f"), hex, &error));
    QCOMPARE(
        hex,
        QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
    QVERIFY(error.isEmpty());
}

void TestManifest::sha256FileCancelled()
{
    QTemporaryDir dir;
    QFile f(dir.filePath("f"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("abc");
    f.close();
    // The flag is set before the call, so the result does not depend on timing.
    std::atomic<bool> cancel { true };
    QString hex = "unchanged";
    QString error;
    QVERIFY(!sha256File(dir.filePath("f"), hex, &error, &cancel));
    QCOMPARE(error, "cancelled");
    // A cancelled call must not hand out a hash of only part of the file, so the previous value
    // stays.
    QCOMPARE(hex, "unchanged");
    // A file that cannot be opened says so even when cancelled.
    QVERIFY(!sha256File(dir.filePath("missing"), hex, &error, &cancel));
    QVERIFY2(error.startsWith("cannot read " + dir.filePath("missing") + ": "), qPrintable(error));
    QCOMPARE(hex, "unchanged");
    // A folder opens but cannot be read.
    QVERIFY(!sha256File(dir.path(), hex, &error));
    QVERIFY2(error.startsWith("cannot read "), qPrintable(error));
}

void TestManifest::sha256Incremental()
{
    Sha256 hash;
    // Hashing in pieces, one of them empty, must give the same result as hashing "abc" at once.
    hash.addData("ab");
    hash.addData("");
    hash.addData("c");
    QCOMPARE(hash.finalHex(), sha256Hex("abc"));
    // Taking the result also starts the object afresh. If it did not, this would continue after
    // the first "abc" and give the hash of "abcabc".
    hash.addData("abc");
    QCOMPARE(hash.finalHex(), sha256Hex("abc"));
}

// Creates a main function with a core application only, so the tests run without a display. The
// moc include after it is needed because the class with Q_OBJECT is declared in a source file and
// not in a header.
QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
