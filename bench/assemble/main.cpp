// Output throughput of assembleFiles, rebuilding an installed tree of mixed file sizes from a
// chunk store (page cache warm), next to the bare cost of decompressing the same chunks and
// writing the bytes on one thread, both measured in this run.

#include "bench/common/benchkit.h"
#include "delivery/installfiles.h"
#include "delivery/manifest.h"
#include "delivery/updateplan.h"
#include "devservice/contentbuilder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>
#include <cstdio>
#include <memory>
#include <zstd.h>

namespace {

// Reads every chunk file whole, which brings it into the page cache, and returns their total size,
// the compressed figure of the final report. Subfolders are not entered, since the chunks lie flat
// under their hashes; a file that does not open is left out of the sum.
qint64 readStore(const QString &chunks)
{
    qint64 bytes = 0;
    for (const QString &name : QDir(chunks).entryList(QDir::Files)) {
        QFile f(QDir(chunks).filePath(name));
        if (f.open(QIODevice::ReadOnly))
            bytes += f.readAll().size();
    }
    return bytes;
}

// The floor: read each chunk, decompress it, write it to a plain file; nothing checked.
// With durable set, each file goes through a save-file as the assembly writes it, whose commit
// waits for the disk.
bool bareDecompressAndWrite(const ql::Manifest &manifest, const ql::UpdatePlan &plan,
                            const QString &chunks, const QString &out, bool durable)
{
    QDir().mkpath(out);
    QByteArray compressed;
    // One buffer serves all chunks; a chunk that unpacks to more than these 4 MiB makes
    // ZSTD_decompress return an error, and the run fails.
    QByteArray plain(4194304, Qt::Uninitialized);
    for (int index : plan.filesToWrite) {
        const ql::ManifestFile &file = manifest.files.at(index);
        // Named by content hash in one flat folder, so no subfolders have to be made.
        const QString path = QDir(out).filePath(file.sha256);
        std::unique_ptr<QFileDevice> device;
        if (durable)
            device = std::make_unique<QSaveFile>(path);
        else
            device = std::make_unique<QFile>(path);
        QFileDevice &target = *device;
        if (!target.open(QIODevice::WriteOnly))
            return false;
        for (const ql::ManifestChunk &chunk : file.chunks) {
            QFile source(QDir(chunks).filePath(chunk.hash));
            if (!source.open(QIODevice::ReadOnly))
                return false;
            compressed.resize(qsizetype(chunk.csize));
            // A short read means the chunk file is smaller than the manifest says.
            if (source.read(compressed.data(), chunk.csize) != chunk.csize)
                return false;
            const size_t n = ZSTD_decompress(plain.data(), size_t(plain.size()),
                                             compressed.constData(), size_t(compressed.size()));
            if (ZSTD_isError(n) || target.write(plain.constData(), qint64(n)) != qint64(n))
                return false;
        }
        // The cast holds only because `durable` also chose the QSaveFile above. Without commit() a
        // save-file is discarded when it is destroyed, while the plain QFile is simply closed by
        // its destructor.
        if (durable && !static_cast<QSaveFile &>(target).commit())
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bench::TreeOptions options
        = bench::parseTreeOptions(app, QStringLiteral("/tmp/ql-bench-assemble"));
    const QString data = options.data;
    const double scale = options.scale;
    const int runs = options.runs;
    QDir dataDir(data);
    ql::InstallPaths paths { dataDir.filePath(QStringLiteral("install")),
                             dataDir.filePath(QStringLiteral("staging")),
                             dataDir.filePath(QStringLiteral("chunks")) };

    // Deletes what an earlier benchmark left, so it has to run before the builder writes its
    // chunks into the folder.
    if (!bench::claimDataFolder(data))
        return 1;
    ql::dev::ContentBuilder builder;
    builder.setCompressionLevel(1);
    builder.setChunkFolder(paths.chunksDir);
    bench::addMixedTree(builder, scale, 0.5);
    std::printf("building %.2f GiB into the chunk store %s ...\n",
                double(builder.totalSize()) / (1 << 30), qPrintable(paths.chunksDir));
    std::fflush(stdout);
    QString error;
    ql::Manifest manifest;
    if (!builder.build(&error) || !ql::parseManifest(builder.manifestJson(), manifest, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // With no old manifest and no install folder yet, this is the plan of a first install.
    const ql::UpdatePlan plan = ql::planUpdate(manifest, std::nullopt, paths.installDir);
    const qint64 stored = readStore(paths.chunksDir); // warms the page cache
    // Decimal megabytes of written content; the same amount is divided by each of the three best
    // times.
    const double mb = double(plan.writeBytes) / 1e6;

    // Start values far above a real time; `runs` is at least 1, so each is replaced.
    double best = 1e9;
    double bestReference = 1e9;
    double bestDurable = 1e9;
    for (int run = 0; run < runs; ++run) {
        // Cleared outside the timed part, so that no run finds the staged output of the one
        // before.
        QDir(paths.stagingDir).removeRecursively();
        QElapsedTimer timer;
        timer.start();
        std::atomic<bool> cancel { false };
        const ql::AssembleResult result = ql::assembleFiles(manifest, plan, paths, &cancel, {});
        best = std::min(best, bench::seconds(timer));
        if (!result.ok) {
            std::fprintf(stderr, "assembly failed: %s (%lld missing)\n", qPrintable(result.error),
                         qlonglong(result.missingChunks.size()));
            return 1;
        }
        const QString reference = dataDir.filePath(QStringLiteral("reference"));
        QDir(reference).removeRecursively();
        timer.restart();
        if (!bareDecompressAndWrite(manifest, plan, paths.chunksDir, reference, false)) {
            std::fprintf(stderr, "reference run failed\n");
            return 1;
        }
        bestReference = std::min(bestReference, bench::seconds(timer));
        // The durable pass uses the same folder again; removing it before the restart keeps the
        // deletion out of the time.
        QDir(reference).removeRecursively();
        timer.restart();
        if (!bareDecompressAndWrite(manifest, plan, paths.chunksDir, reference, true)) {
            std::fprintf(stderr, "reference run failed\n");
            return 1;
        }
        bestDurable = std::min(bestDurable, bench::seconds(timer));
        QDir(reference).removeRecursively();
    }
    std::printf("files %lld (%lld to write), %.0f MB out of %.0f MB of chunks, %d threads "
                "available, best of %d\n",
                qlonglong(manifest.files.size()), qlonglong(plan.filesToWrite.size()), mb,
                double(stored) / 1e6, QThread::idealThreadCount(), runs);
    std::printf("assembleFiles                    %8.0f MB/s\n", mb / best);
    // Ratios are reference time over assembly time: 10 s against 8 s shows 1.25, and above 1 the
    // assembly is the faster one.
    std::printf("decompress and write, 1 thread   %8.0f MB/s   ratio %.2f\n", mb / bestReference,
                bestReference / best);
    std::printf("  the same through save-files    %8.0f MB/s   ratio %.2f\n", mb / bestDurable,
                bestDurable / best);
    // The returns on failure come before this point, so the data then stays in place.
    if (!options.keep)
        dataDir.removeRecursively();
    return 0;
}
