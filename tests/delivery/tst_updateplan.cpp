#include "delivery/digest.h"
#include "delivery/manifest.h"
#include "delivery/updateplan.h"
#include "devservice/contentbuilder.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <limits>

using namespace ql;

namespace {

struct Spec
{
    QString path;
    QByteArray content;
};

Manifest manifestOf(const QList<Spec> &files, dev::ContentBuilder *keep = nullptr)
{
    dev::ContentBuilder builder;
    builder.setChunkSize(4);
    for (const Spec &f : files)
        builder.addFile(f.path, f.content);
    builder.build();
    Manifest m;
    QString error;
    if (!parseManifest(builder.manifestJson(), m, &error))
        qFatal("built manifest does not parse: %s", qPrintable(error));
    if (keep)
        *keep = builder;
    return m;
}

void writeTree(const QString &root, const QList<Spec> &files)
{
    for (const Spec &f : files) {
        const QString path = QDir(root).filePath(f.path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(f.content) != f.content.size())
            qFatal("cannot write %s", qPrintable(path));
    }
}

QStringList pathsOf(const Manifest &m, const QList<int> &indices)
{
    QStringList out;
    for (int i : indices)
        out << m.files.at(i).path;
    return out;
}

} // namespace

using Specs = QList<Spec>;
Q_DECLARE_METATYPE(Specs)

class TestUpdatePlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void plan_data();
    void plan();
    void firstInstallDeduplicatesChunks();
    void renameUsesOldChunks();
    void localSourceFirstPlaceWins();
    void interruptedCommitTrustsDigestsOnly();
    void diskSpace_data();
    void diskSpace();
    void hugeCompressedSizesDoNotWrap();
};

void TestUpdatePlan::plan_data()
{
    QTest::addColumn<Specs>("oldFiles"); // empty: first install
    QTest::addColumn<Specs>("onDisk");
    QTest::addColumn<Specs>("newFiles");
    QTest::addColumn<QStringList>("dirty");
    QTest::addColumn<QStringList>("write");
    QTest::addColumn<QStringList>("remove");
    QTest::addColumn<int>("downloads");

    const Specs v1 { { "a.txt", "aaaabbbb" }, { "dir/b.txt", "ccccdddd" }, { "c.txt", "eeee" } };
    QTest::addRow("first install")
        << Specs() << Specs() << v1 << QStringList()
        << QStringList { "a.txt", "dir/b.txt", "c.txt" } << QStringList() << 5;
    QTest::addRow("nothing changed")
        << v1 << v1 << v1 << QStringList() << QStringList() << QStringList() << 0;
    QTest::addRow("rename only") << v1 << v1
                                 << Specs { { "a.txt", "aaaabbbb" },
                                            { "dir/b2.txt", "ccccdddd" },
                                            { "c.txt", "eeee" } }
                                 << QStringList() << QStringList { "dir/b2.txt" }
                                 << QStringList { "dir/b.txt" } << 0;
    QTest::addRow("case change only")
        << v1 << v1
        << Specs { { "A.TXT", "aaaabbbb" }, { "dir/b.txt", "ccccdddd" }, { "c.txt", "eeee" } }
        << QStringList() << QStringList() << QStringList() << 0;
    QTest::addRow("dirty path rewritten from itself")
        << v1 << v1 << v1 << QStringList { "c.txt" } << QStringList { "c.txt" } << QStringList()
        << 0;
    QTest::addRow("dirty path in other case is not that path")
        << v1 << v1 << v1 << QStringList { "C.TXT" } << QStringList() << QStringList() << 0;
    QTest::addRow("missing on disk")
        << v1 << Specs { { "a.txt", "aaaabbbb" }, { "dir/b.txt", "ccccdddd" } } << v1
        << QStringList() << QStringList { "c.txt" } << QStringList() << 1;
    QTest::addRow("wrong size on disk is still a source")
        << v1
        << Specs { { "a.txt", "aaaabbbbXX" }, { "dir/b.txt", "ccccdddd" }, { "c.txt", "eeee" } }
        << v1 << QStringList() << QStringList { "a.txt" } << QStringList() << 0;
    QTest::addRow("changed content, shared chunk local")
        << v1 << v1
        << Specs { { "a.txt", "aaaazzzz" }, { "dir/b.txt", "ccccdddd" }, { "c.txt", "eeee" } }
        << QStringList() << QStringList { "a.txt" } << QStringList() << 1;
    QTest::addRow("deletions in old order")
        << v1 << v1 << Specs { { "new.txt", "qqqq" } } << QStringList() << QStringList { "new.txt" }
        << QStringList { "a.txt", "dir/b.txt", "c.txt" } << 1;
    QTest::addRow("file becomes folder")
        << Specs { { "data", "xxxx" } } << Specs { { "data", "xxxx" } }
        << Specs { { "data/readme.txt", "xxxx" } } << QStringList()
        << QStringList { "data/readme.txt" } << QStringList { "data" } << 0;
    QTest::addRow("folder becomes file")
        << Specs { { "data/readme.txt", "xxxx" } } << Specs { { "data/readme.txt", "xxxx" } }
        << Specs { { "data", "xxxxyyyy" } } << QStringList() << QStringList { "data" }
        << QStringList { "data/readme.txt" } << 1;
    QTest::addRow("same content twice downloads once")
        << Specs() << Specs() << Specs { { "one", "samesame" }, { "two", "samesame" } }
        << QStringList() << QStringList { "one", "two" } << QStringList() << 1;
    QTest::addRow("empty file") << Specs() << Specs() << Specs { { "empty", "" } } << QStringList()
                                << QStringList { "empty" } << QStringList() << 0;
}

void TestUpdatePlan::plan()
{
    QFETCH(Specs, oldFiles);
    QFETCH(Specs, onDisk);
    QFETCH(Specs, newFiles);
    QFETCH(QStringList, dirty);
    QFETCH(QStringList, write);
    QFETCH(QStringList, remove);
    QFETCH(int, downloads);

    QTemporaryDir dir;
    writeTree(dir.path(), onDisk);
    std::optional<Manifest> previous;
    if (!oldFiles.isEmpty())
        previous = manifestOf(oldFiles);
    const Manifest next = manifestOf(newFiles);
    const UpdatePlan plan
        = planUpdate(next, previous, dir.path(), QSet<QString>(dirty.begin(), dirty.end()));
    QCOMPARE(pathsOf(next, plan.filesToWrite), write);
    QCOMPARE(plan.filesToDelete, remove);
    QCOMPARE(plan.chunksToDownload.size(), downloads);
    qint64 writeBytes = 0;
    for (int i : plan.filesToWrite)
        writeBytes += next.files.at(i).size;
    QCOMPARE(plan.writeBytes, writeBytes);
    qint64 downloadBytes = 0;
    QSet<QString> seen;
    for (const ChunkRef &c : plan.chunksToDownload) {
        downloadBytes += c.csize;
        QVERIFY2(!seen.contains(c.hash), "each chunk once");
        seen.insert(c.hash);
        QVERIFY(!plan.localChunks.contains(c.hash));
    }
    QCOMPARE(plan.downloadBytes, downloadBytes);
    if (!previous)
        QVERIFY(plan.localChunks.isEmpty());
}

void TestUpdatePlan::firstInstallDeduplicatesChunks()
{
    const Manifest m = manifestOf({ { "x", "abcdabcdabcd" }, { "y", "efghabcd" } });
    const UpdatePlan plan = planUpdate(m, std::nullopt, QStringLiteral("/nonexistent-install"));
    QCOMPARE(plan.filesToWrite, QList<int>({ 0, 1 }));
    QCOMPARE(plan.chunksToDownload.size(), 2);
    QCOMPARE(plan.chunksToDownload.at(0).hash, m.files.at(0).chunks.at(0).hash);
    QCOMPARE(plan.chunksToDownload.at(1).hash, m.files.at(1).chunks.at(0).hash);
    QCOMPARE(plan.chunksToDownload.at(1).size, 4);
    QCOMPARE(plan.writeBytes, 20);
}

void TestUpdatePlan::renameUsesOldChunks()
{
    QTemporaryDir dir;
    const Specs old { { "old/name.bin", "0123456789" } };
    writeTree(dir.path(), old);
    const Manifest previous = manifestOf(old);
    const Manifest next = manifestOf({ { "new/name.bin", "0123456789" } });
    const UpdatePlan plan = planUpdate(next, previous, dir.path());
    QCOMPARE(plan.chunksToDownload.size(), 0);
    QCOMPARE(plan.downloadBytes, 0);
    QCOMPARE(plan.localChunks.size(), 3);
    const ChunkSource source = plan.localChunks.value(next.files.at(0).chunks.at(2).hash);
    QCOMPARE(source.path, "old/name.bin");
    QCOMPARE(source.offset, 8);
    QCOMPARE(source.size, 2);
}

void TestUpdatePlan::localSourceFirstPlaceWins()
{
    QTemporaryDir dir;
    const Specs old { { "missing", "wxyz" }, { "first", "abcdwxyz" }, { "second", "wxyz" } };
    writeTree(dir.path(), { { "first", "abcdwxyz" }, { "second", "wxyz" } });
    const UpdatePlan plan
        = planUpdate(manifestOf({ { "n", "wxyz" } }), manifestOf(old), dir.path());
    const Manifest m = manifestOf(old);
    const ChunkSource source = plan.localChunks.value(m.files.at(0).chunks.at(0).hash);
    QCOMPARE(source.path, "first");
    QCOMPARE(source.offset, 4);
}

// The folder after an update from build 1 to build 2 stopped part-way: f holds build 2's bytes,
// g still build 1's, h is the same in every build; build 3 (f as in build 1) is now planned.
void TestUpdatePlan::interruptedCommitTrustsDigestsOnly()
{
    QTemporaryDir dir;
    const Specs one { { "f", "AAAAbbbb" }, { "g", "cccc" }, { "h", "dddd" } };
    const Specs three { { "f", "AAAAbbbb" }, { "g", "eeee" }, { "h", "dddd" }, { "n", "AAAA" } };
    writeTree(dir.path(), { { "f", "ZZZZyyyy" }, { "g", "cccc" }, { "h", "dddd" } });
    const Manifest previous = manifestOf(one);
    const Manifest next = manifestOf(three);
    InstalledDigests digests;
    digests.insert("f", sha256Hex(QByteArrayView("ZZZZyyyy")));
    digests.insert("g", sha256Hex(QByteArrayView("cccc")));
    digests.insert("h", sha256Hex(QByteArrayView("dddd")));

    // On sizes alone f would be kept, and offered as a source of its build 1 chunks.
    const UpdatePlan bySize = planUpdate(next, previous, dir.path());
    QCOMPARE(pathsOf(next, bySize.filesToWrite), (QStringList { "g", "n" }));

    const UpdatePlan plan = planUpdate(next, previous, dir.path(), {}, &digests);
    QCOMPARE(pathsOf(next, plan.filesToWrite), (QStringList { "f", "g", "n" }));
    // f's chunks must come from the mirror; g (build 1's bytes, as its digest shows) and h (in
    // place) are sources.
    QVERIFY(!plan.localChunks.contains(next.files.at(0).chunks.at(0).hash));
    QStringList fetched;
    for (const ChunkRef &chunk : plan.chunksToDownload)
        fetched << chunk.hash;
    QCOMPARE(fetched,
             (QStringList { next.files.at(0).chunks.at(0).hash, next.files.at(0).chunks.at(1).hash,
                            next.files.at(1).chunks.at(0).hash }));
    QCOMPARE(plan.localChunks.value(previous.files.at(1).chunks.at(0).hash).path, "g");
    QCOMPARE(plan.localChunks.value(next.files.at(2).chunks.at(0).hash).path, "h");

    // A first install resumed: what is in place already is kept and lends its chunks.
    QTemporaryDir first;
    writeTree(first.path(), { { "f", "AAAAbbbb" }, { "g", "eeeX" } });
    InstalledDigests firstDigests;
    firstDigests.insert("f", sha256Hex(QByteArrayView("AAAAbbbb")));
    firstDigests.insert("g", sha256Hex(QByteArrayView("eeeX")));
    const UpdatePlan resumed = planUpdate(next, std::nullopt, first.path(), {}, &firstDigests);
    QCOMPARE(pathsOf(next, resumed.filesToWrite), (QStringList { "g", "h", "n" }));
    QCOMPARE(resumed.localChunks.value(next.files.at(3).chunks.at(0).hash).path, "f");
    QCOMPARE(resumed.chunksToDownload.size(), 2);
}

void TestUpdatePlan::diskSpace_data()
{
    QTest::addColumn<qint64>("writeBytes");
    QTest::addColumn<qint64>("downloadBytes");
    QTest::addColumn<qint64>("required");
    const qint64 MiB = 1048576;
    const qint64 GiB = 1024 * MiB;
    QTest::addRow("no work") << qint64(0) << qint64(0) << 256 * MiB;
    QTest::addRow("1 GiB") << GiB << qint64(0) << GiB + 256 * MiB;
    QTest::addRow("10 GiB") << 6 * GiB << 4 * GiB << 10 * GiB + 512 * MiB;
    QTest::addRow("5 GiB edge") << 5 * GiB << qint64(0) << 5 * GiB + 256 * MiB;
    QTest::addRow("odd bytes") << qint64(6 * GiB + 19) << qint64(0)
                               << qint64(6 * GiB + 19 + (6 * GiB + 19) / 20);
    const qint64 Max = std::numeric_limits<qint64>::max();
    QTest::addRow("work beyond any disk") << Max / 2 << Max / 2 + 1 << Max;
    QTest::addRow("margin beyond any disk") << Max - 1 << qint64(0) << Max;
}

void TestUpdatePlan::diskSpace()
{
    QFETCH(qint64, writeBytes);
    QFETCH(qint64, downloadBytes);
    QFETCH(qint64, required);
    UpdatePlan plan;
    plan.writeBytes = writeBytes;
    plan.downloadBytes = downloadBytes;
    QCOMPARE(plan.requiredDiskSpace(), required);
}

void TestUpdatePlan::hugeCompressedSizesDoNotWrap()
{
    // Three chunks that claim 2^62 compressed bytes each: their sum does not fit in 64 bits.
    dev::ContentBuilder builder;
    builder.setChunkSize(4);
    builder.addFile(QStringLiteral("a"), "aaaabbbbcccc");
    QVERIFY(builder.build());
    QJsonObject top = builder.manifestObject();
    QJsonArray files = top.value(QLatin1StringView("files")).toArray();
    QJsonObject file = files.at(0).toObject();
    QJsonArray chunks = file.value(QLatin1StringView("chunks")).toArray();
    QCOMPARE(chunks.size(), 3);
    for (int i = 0; i < chunks.size(); ++i) {
        QJsonObject chunk = chunks.at(i).toObject();
        chunk.insert(QLatin1StringView("csize"), qint64(1) << 62);
        chunks.replace(i, chunk);
    }
    file.insert(QLatin1StringView("chunks"), chunks);
    files.replace(0, file);
    top.insert(QLatin1StringView("files"), files);
    Manifest manifest;
    QString error;
    QVERIFY2(parseManifest(QJsonDocument(top).toJson(QJsonDocument::Compact), manifest, &error),
             qPrintable(error));
    QTemporaryDir dir;
    const UpdatePlan plan = planUpdate(manifest, std::nullopt, dir.path());
    QCOMPARE(plan.chunksToDownload.size(), 3);
    QCOMPARE(plan.downloadBytes, std::numeric_limits<qint64>::max());
    QCOMPARE(plan.requiredDiskSpace(), std::numeric_limits<qint64>::max());
}

QTEST_GUILESS_MAIN(TestUpdatePlan)
#include "tst_updateplan.moc"
