/*
 * Tests planUpdate, which compares a new manifest with the previous one and the folder on disk and
 * decides what to write, delete, download and reuse. Small tables with 4-byte chunks give plans
 * that can be checked by hand. For larger or odd inputs plainPlan works out the result and the two
 * plans are compared, so a change of the planning rules has to be made in plainPlan too. The disk
 * space tests cover the margin and the limit of 64-bit sums. Nothing is downloaded or replaced;
 * the tests lay files out and read the plan.
 */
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
#include <algorithm>
#include <limits>
#include <random>

using namespace ql;

namespace {

struct Spec
{
    QString path;
    QByteArray content;
};

// Goes through the JSON and the real parser, with 4-byte chunks: "aaaabbbb" becomes the chunks
// "aaaa" and "bbbb", and a file of 10 bytes ends with a chunk of 2. Equal pieces of text get equal
// hashes, which is how the tables arrange for shared chunks.
Manifest manifestOf(const QList<Spec> &files, dev::ContentBuilder *keep = nullptr)
{
    dev::ContentBuilder builder;
    builder.setChunkSize(4);
    for (const Spec &f : files)
        builder.addFile(f.path, f.content);
    builder.build();
    Manifest m;
    QString error;
    // qFatal because the QtTest macros return without a value and cannot be used in a function
    // that returns one.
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

// A manifest built by hand, so that it may hold what the parser refuses (paths that differ only
// in letter case): the planner must decide the same for it as for any other.
struct RawFile
{
    QString path;
    QString sha256;
    QStringList chunks; // hashes; each chunk is 4 bytes long
};

Manifest rawManifest(const QList<RawFile> &files)
{
    Manifest m;
    for (const RawFile &f : files) {
        ManifestFile file;
        file.path = f.path;
        file.sha256 = f.sha256;
        for (const QString &hash : f.chunks) {
            // The offset is the size reached so far, so chunks lie end to end at 0, 4, 8 and so
            // on. The compressed size is made up from the hash length: 64 hex digits give 3 + 64 %
            // 5 = 7 bytes.
            file.chunks.append(ManifestChunk { hash, file.size, 4, 3 + hash.size() % 5 });
            file.size += 4;
        }
        m.files.append(file);
    }
    return m;
}

// The plan worked out one file after the other, in the plainest way: what planUpdate must
// produce, however it gets there.
UpdatePlan plainPlan(const Manifest &manifest, const std::optional<Manifest> &previous,
                     const QString &installDir, const QSet<QString> &dirtyPaths,
                     const InstalledDigests *digests)
{
    // Called only where digests is not null. Paths are looked up in lower case; a path without an
    // entry has no matching digest and so counts as not held.
    const auto holds = [digests](const QString &path, const QString &sha256) {
        return digests->value(path.toLower()) == sha256;
    };
    const QDir dir(installDir);
    UpdatePlan plan;
    // Keyed by lower-case path. insert replaces, so of two old paths that differ only in case, the
    // later one is what a new file is compared with.
    QHash<QString, int> oldByPath;
    if (previous) {
        for (int i = 0; i < previous->files.size(); ++i) {
            const ManifestFile &file = previous->files.at(i);
            oldByPath.insert(file.path.toLower(), i);
            // A missing old file lends no chunks, nor, when digests are given, does one whose
            // bytes are no longer those of the old build. A wrong size alone does not rule a file
            // out here.
            if (!QFileInfo(dir.filePath(file.path)).isFile()
                || (digests && !holds(file.path, file.sha256)))
                continue;
            for (const ManifestChunk &chunk : file.chunks) {
                if (!plan.localChunks.contains(chunk.hash))
                    plan.localChunks.insert(chunk.hash,
                                            ChunkSource { file.path, chunk.offset, chunk.size });
            }
        }
    }
    // With digests, a file that already has its new content is a source too, even without a
    // previous manifest, as in a first install that is taken up again.
    if (digests) {
        for (const ManifestFile &file : manifest.files) {
            if (!holds(file.path, file.sha256))
                continue;
            // The source path is spelled as the old manifest has it, since on a case-sensitive
            // disk the file is found under that name.
            const QString onDisk = oldByPath.contains(file.path.toLower())
                ? previous->files.at(oldByPath.value(file.path.toLower())).path
                : file.path;
            for (const ManifestChunk &chunk : file.chunks) {
                if (!plan.localChunks.contains(chunk.hash))
                    plan.localChunks.insert(chunk.hash,
                                            ChunkSource { onDisk, chunk.offset, chunk.size });
            }
        }
    }
    QSet<QString> newPaths;
    QSet<QString> queued;
    for (int i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile &file = manifest.files.at(i);
        newPaths.insert(file.path.toLower());
        bool keep = false;
        // With digests the content on disk decides, and the previous manifest is not asked. The
        // dirty set is matched by exact spelling, unlike the other path lookups.
        if (digests) {
            keep = holds(file.path, file.sha256) && !dirtyPaths.contains(file.path);
        } else if (oldByPath.contains(file.path.toLower())) {
            const ManifestFile &old = previous->files.at(oldByPath.value(file.path.toLower()));
            const QFileInfo info(dir.filePath(old.path));
            // Without digests a file is kept on the word of the two manifests: the same hash in
            // both, and the old file present with the new file's size. Changed bytes of equal
            // length do not show on this branch.
            keep = info.isFile() && info.size() == file.size && old.sha256 == file.sha256
                && !dirtyPaths.contains(file.path);
        }
        if (keep)
            continue;
        plan.filesToWrite.append(i);
        plan.writeBytes += file.size;
        for (const ManifestChunk &chunk : file.chunks) {
            // A chunk is fetched once, however many files use it, and not at all if a local source
            // exists. writeBytes counts whole files, downloadBytes compressed chunks.
            if (plan.localChunks.contains(chunk.hash) || queued.contains(chunk.hash))
                continue;
            queued.insert(chunk.hash);
            plan.chunksToDownload.append(ChunkRef { chunk.hash, chunk.size, chunk.csize });
            plan.downloadBytes += chunk.csize;
        }
    }
    if (previous) {
        // newPaths holds the kept files as well, so a file that changed only in letter case is not
        // deleted. The order is that of the old manifest.
        for (const ManifestFile &file : previous->files) {
            if (!newPaths.contains(file.path.toLower()))
                plan.filesToDelete.append(file.path);
        }
    }
    return plan;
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
    void samePlanAsOneByOne_data();
    void samePlanAsOneByOne();
};

// onDisk is separate from oldFiles, so a row can let the disk differ from what the old manifest
// says. downloads counts distinct chunks, not bytes: v1 has aaaa, bbbb, cccc, dddd and eeee, which
// makes 5 for a first install.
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
    // Paths compare without regard to case, so A.TXT is a.txt kept in place: neither a write nor a
    // deletion.
    QTest::addRow("case change only")
        << v1 << v1
        << Specs { { "A.TXT", "aaaabbbb" }, { "dir/b.txt", "ccccdddd" }, { "c.txt", "eeee" } }
        << QStringList() << QStringList() << QStringList() << 0;
    // c.txt is listed for writing, yet its old chunk eeee still counts as local, so nothing is
    // downloaded.
    QTest::addRow("dirty path rewritten from itself")
        << v1 << v1 << v1 << QStringList { "c.txt" } << QStringList { "c.txt" } << QStringList()
        << 0;
    QTest::addRow("dirty path in other case is not that path")
        << v1 << v1 << v1 << QStringList { "C.TXT" } << QStringList() << QStringList() << 0;
    QTest::addRow("missing on disk")
        << v1 << Specs { { "a.txt", "aaaabbbb" }, { "dir/b.txt", "ccccdddd" } } << v1
        << QStringList() << QStringList { "c.txt" } << QStringList() << 1;
    // The file is 10 bytes instead of 8, so it is written again, but its chunks at offsets 0 and 4
    // are still offered as sources.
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
    // The file data has to go for the folder data to exist, and is at the same time the source of
    // the new file's only chunk.
    QTest::addRow("file becomes folder")
        << Specs { { "data", "xxxx" } } << Specs { { "data", "xxxx" } }
        << Specs { { "data/readme.txt", "xxxx" } } << QStringList()
        << QStringList { "data/readme.txt" } << QStringList { "data" } << 0;
    QTest::addRow("folder becomes file")
        << Specs { { "data/readme.txt", "xxxx" } } << Specs { { "data/readme.txt", "xxxx" } }
        << Specs { { "data", "xxxxyyyy" } } << QStringList() << QStringList { "data" }
        << QStringList { "data/readme.txt" } << 1;
    // samesame splits into the chunk same twice, so four uses in two files come to one download.
    QTest::addRow("same content twice downloads once")
        << Specs() << Specs() << Specs { { "one", "samesame" }, { "two", "samesame" } }
        << QStringList() << QStringList { "one", "two" } << QStringList() << 1;
    QTest::addRow("empty file") << Specs() << Specs() << Specs { { "empty", "" } } << QStringList()
                                << QStringList { "empty" } << QStringList() << 0;
}

// Runs one row without digests. Besides comparing the table's lists it recomputes the byte totals
// from the plan itself and checks that no chunk is downloaded twice or is both downloaded and
// local.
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

// x uses abcd three times, and y uses efgh and abcd: five uses, two downloads, in the order of
// first use. Sharing does not reduce writeBytes: 12 + 8 = 20. The folder need not exist for the
// plan to be made.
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

// The ten bytes split into 0123, 4567 and 89. The last chunk is therefore found in the old file at
// offset 8 with size 2.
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

// wxyz occurs in three old files. missing is listed first but is not on disk, so first wins, where
// the chunk starts at offset 4 after abcd; second comes too late.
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
    // f has the same size, 8 bytes, as in builds 1 and 3, so only its digest shows that the
    // content is another.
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
    // Each hash once, in file order: AAAA and bbbb for f, eeee for g. n needs AAAA as well, which
    // is already on the list.
    QCOMPARE(fetched,
             (QStringList { next.files.at(0).chunks.at(0).hash, next.files.at(0).chunks.at(1).hash,
                            next.files.at(1).chunks.at(0).hash }));
    QCOMPARE(plan.localChunks.value(previous.files.at(1).chunks.at(0).hash).path, "g");
    QCOMPARE(plan.localChunks.value(next.files.at(2).chunks.at(0).hash).path, "h");

    // A first install resumed: what is in place already is kept and lends its chunks.
    QTemporaryDir first;
    // g has the right size but one wrong byte, and h and n are missing.
    writeTree(first.path(), { { "f", "AAAAbbbb" }, { "g", "eeeX" } });
    InstalledDigests firstDigests;
    firstDigests.insert("f", sha256Hex(QByteArrayView("AAAAbbbb")));
    firstDigests.insert("g", sha256Hex(QByteArrayView("eeeX")));
    const UpdatePlan resumed = planUpdate(next, std::nullopt, first.path(), {}, &firstDigests);
    QCOMPARE(pathsOf(next, resumed.filesToWrite), (QStringList { "g", "h", "n" }));
    // n consists of f's first chunk, so it costs no download; the two that remain are eeee for g
    // and dddd for h.
    QCOMPARE(resumed.localChunks.value(next.files.at(3).chunks.at(0).hash).path, "f");
    QCOMPARE(resumed.chunksToDownload.size(), 2);
}

// The rows expect the work, which is the sum of both byte counts, plus a margin of a twentieth of
// it but at least 256 MiB. For 10 GiB the twentieth is 512 MiB; at 5 GiB it is exactly 256 MiB,
// where the two margins meet.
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
    // The division rounds down: 6442450963 / 20 gives 322122548.
    QTest::addRow("odd bytes") << qint64(6 * GiB + 19) << qint64(0)
                               << qint64(6 * GiB + 19 + (6 * GiB + 19) / 20);
    const qint64 Max = std::numeric_limits<qint64>::max();
    // Max / 2 is 2^62 - 1, so the two counts add up to 2^63 - 1, exactly Max, and the margin on
    // top would overflow. The result must stay at Max.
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
    // The builder is given content, not compressed sizes, so the claimed sizes are put into its
    // JSON afterwards.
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
    // The Qt JSON containers are values, so the changed array has to be put back level by level,
    // from the inside out.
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
    // Two of the chunks would already reach 2^63, one more than qint64 holds; the total must stop
    // at the maximum instead of turning negative.
    QCOMPARE(plan.downloadBytes, std::numeric_limits<qint64>::max());
    QCOMPARE(plan.requiredDiskSpace(), std::numeric_limits<qint64>::max());
}

using RawFiles = QList<RawFile>;
Q_DECLARE_METATYPE(RawFiles)

void TestUpdatePlan::samePlanAsOneByOne_data()
{
    QTest::addColumn<RawFiles>("oldFiles"); // empty: first install
    QTest::addColumn<QStringList>("onDisk"); // paths of the old build written with its sizes
    QTest::addColumn<RawFiles>("newFiles");
    QTest::addColumn<QStringList>("dirty");
    QTest::addColumn<bool>("withDigests"); // the disk holds the old build's digests

    // Content is only a number here: equal numbers give equal file and chunk hashes, so a.txt and
    // d.txt in v1, both 1, are duplicates.
    const auto file = [](const QString &path, int content, int chunks = 2) {
        RawFile f { path, sha256Hex(QByteArray::number(content)), {} };
        for (int k = 0; k < chunks; ++k)
            f.chunks << sha256Hex(QByteArray::number(content) + '/' + QByteArray::number(k));
        return f;
    };
    const RawFiles v1 { file("a.txt", 1), file("Dir/B.txt", 2), file("c.txt", 3),
                        file("d.txt", 1) };
    QTest::addRow("renamed, moved and re-cased")
        << v1 << QStringList { "a.txt", "Dir/B.txt", "c.txt", "d.txt" }
        << RawFiles { file("A.TXT", 1), file("dir/b.txt", 2), file("e/c.txt", 3), file("D.txt", 4) }
        << QStringList() << false;
    QTest::addRow("old paths equal but for case, both on disk")
        << RawFiles { file("x.dat", 1), file("X.dat", 2), file("y.dat", 3) }
        << QStringList { "x.dat", "X.dat", "y.dat" }
        << RawFiles { file("X.DAT", 2), file("y.dat", 3) } << QStringList() << false;
    QTest::addRow("old paths equal but for case, first missing")
        << RawFiles { file("x.dat", 1), file("X.dat", 2), file("y.dat", 5) }
        << QStringList { "X.dat", "y.dat" } << RawFiles { file("x.dat", 1), file("z.dat", 5) }
        << QStringList() << false;
    QTest::addRow("new paths equal but for case")
        << v1 << QStringList { "a.txt", "Dir/B.txt", "c.txt" }
        << RawFiles { file("c.txt", 3), file("C.TXT", 3), file("a.txt", 9), file("A.txt", 1) }
        << QStringList { "C.TXT" } << false;
    QTest::addRow("duplicated content everywhere")
        << RawFiles { file("p", 7, 3), file("q", 7, 3), file("r", 8, 1) }
        << QStringList { "q", "r" }
        << RawFiles { file("s", 7, 3), file("p", 7, 3), file("t", 8, 1), file("u", 9, 2),
                      file("v", 9, 2) }
        << QStringList { "p" } << false;
    QTest::addRow("reversed order")
        << v1 << QStringList { "a.txt", "Dir/B.txt", "c.txt", "d.txt" }
        << RawFiles { file("d.txt", 1), file("c.txt", 3), file("dir/b.txt", 2), file("a.txt", 1) }
        << QStringList() << false;
    QTest::addRow("digests, re-cased and duplicated")
        << RawFiles { file("x.dat", 1), file("X.dat", 2), file("y.dat", 3), file("w", 4) }
        << QStringList { "x.dat", "X.dat", "y.dat" }
        << RawFiles { file("Y.dat", 3), file("x.DAT", 2), file("n", 1), file("w", 4) }
        << QStringList { "x.DAT" } << true;

    // Many files, shuffled, over more than one batch of status queries.
    std::mt19937 random(7);
    RawFiles many;
    QStringList manyOnDisk;
    for (int i = 0; i < 1500; ++i) {
        // Content numbers repeat after 900, which gives duplicates; 900 is divisible by 3, so
        // files with the same number also have the same count of chunks.
        many << file(QStringLiteral("f%1/g%2").arg(i % 13).arg(i), i % 900, 1 + i % 3);
        if (i % 17 != 0)
            manyOnDisk << many.last().path;
    }
    RawFiles next;
    for (int i = 0; i < many.size(); ++i) {
        RawFile f = many.at(i);
        // The first matching test wins: file 35 is upper-cased and not moved. Numbers from 2000 on
        // do not occur in the old build, so those files are really changed. Each 19th file is left
        // out of the new build and so becomes a deletion.
        if (i % 5 == 0)
            f.path = f.path.toUpper();
        else if (i % 7 == 0)
            f.path += QStringLiteral(".moved");
        else if (i % 11 == 0)
            f = file(f.path, 2000 + i);
        if (i % 19 != 0)
            next << f;
    }
    QTest::addRow("many, in order") << many << manyOnDisk << next << QStringList() << false;
    std::shuffle(next.begin(), next.end(), random);
    QTest::addRow("many, shuffled")
        << many << manyOnDisk << next << QStringList { next.at(3).path } << false;
    QTest::addRow("many, shuffled, digests") << many << manyOnDisk << next << QStringList() << true;
}

// Compares the whole plan with plainPlan's, including the order of writes, deletions and
// downloads, for a disk laid out from the old build.
void TestUpdatePlan::samePlanAsOneByOne()
{
    QFETCH(RawFiles, oldFiles);
    QFETCH(QStringList, onDisk);
    QFETCH(RawFiles, newFiles);
    QFETCH(QStringList, dirty);
    QFETCH(bool, withDigests);

    QTemporaryDir dir;
    std::optional<Manifest> previous;
    if (!oldFiles.isEmpty())
        previous = rawManifest(oldFiles);
    InstalledDigests digests;
    for (const QString &path : onDisk) {
        const auto it = std::find_if(oldFiles.cbegin(), oldFiles.cend(),
                                     [&](const RawFile &f) { return f.path == path; });
        QVERIFY(it != oldFiles.cend());
        QFile out(dir.filePath(path));
        QVERIFY(QDir().mkpath(QFileInfo(out).absolutePath()));
        // The files get the right size but no matching bytes; that is enough, since the plan goes
        // by existence, size and the digests passed in.
        QVERIFY(out.open(QIODevice::WriteOnly) && out.resize(4 * it->chunks.size()));
        // Two paths equal but for case share one key, so the later one in onDisk sets the digest:
        // after x.dat and X.dat the key x.dat has the hash of content 2.
        digests.insert(path.toLower(), it->sha256);
    }
    const Manifest manifest = rawManifest(newFiles);
    const QSet<QString> dirtySet(dirty.cbegin(), dirty.cend());
    const InstalledDigests *given = withDigests ? &digests : nullptr;

    const UpdatePlan plan = planUpdate(manifest, previous, dir.path(), dirtySet, given);
    const UpdatePlan expected = plainPlan(manifest, previous, dir.path(), dirtySet, given);
    QCOMPARE(pathsOf(manifest, plan.filesToWrite), pathsOf(manifest, expected.filesToWrite));
    QCOMPARE(plan.filesToDelete, expected.filesToDelete);
    QCOMPARE(plan.localChunks.size(), expected.localChunks.size());
    // Equal sizes plus a match for each expected key make the two maps equal; a missing key would
    // yield a default source, which fails the path comparison.
    for (auto it = expected.localChunks.cbegin(); it != expected.localChunks.cend(); ++it) {
        const ChunkSource source = plan.localChunks.value(it.key());
        QCOMPARE(source.path, it->path);
        QCOMPARE(source.offset, it->offset);
        QCOMPARE(source.size, it->size);
    }
    QStringList fetched;
    QStringList expectedFetched;
    for (const ChunkRef &c : plan.chunksToDownload)
        fetched << QStringLiteral("%1 %2 %3").arg(c.hash).arg(c.size).arg(c.csize);
    for (const ChunkRef &c : expected.chunksToDownload)
        expectedFetched << QStringLiteral("%1 %2 %3").arg(c.hash).arg(c.size).arg(c.csize);
    QCOMPARE(fetched, expectedFetched);
    QCOMPARE(plan.downloadBytes, expected.downloadBytes);
    QCOMPARE(plan.writeBytes, expected.writeBytes);
}

QTEST_GUILESS_MAIN(TestUpdatePlan)
#include "tst_updateplan.moc"
