// Throughput of verifyInstalledFiles over an installed tree of mixed file sizes with a warm page
// cache, next to a single-thread OpenSSL SHA-256 of the same bytes and `sha256sum` of the same
// files, all measured in this run.

#include "bench/common/benchkit.h"
#include "delivery/installfiles.h"
#include "delivery/manifest.h"
#include "devservice/contentbuilder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <cstdio>
#include <memory>
#include <openssl/evp.h>

namespace {

// Reads and hashes the files one after another and returns the bytes read. A file that does not
// open is skipped and missing from that sum. main uses it both to warm the page cache and as the
// timed reference.
qint64 hashSingleThread(const ql::Manifest &manifest, const QString &root)
{
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    qint64 bytes = 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    for (const ql::ManifestFile &file : manifest.files) {
        QFile f(QDir(root).filePath(file.path));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // Starting a new digest resets the context, so one allocation serves all files.
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        // read gives 0 at the end of the file and -1 on an error, and both end the loop.
        for (qint64 got; (got = f.read(buffer.get(), 1 << 20)) > 0; bytes += got)
            EVP_DigestUpdate(context, buffer.get(), size_t(got));
        // Each file overwrites the digest of the one before; nothing compares them, as only the
        // time matters here.
        EVP_DigestFinal_ex(context, digest, &length);
    }
    EVP_MD_CTX_free(context);
    return bytes;
}

bool runSha256sum(const ql::Manifest &manifest, const QString &root)
{
    // One process over batches of files, as `xargs sha256sum` would run it.
    constexpr int Batch = 2000;
    // With 4500 files, batches start at 0, 2000 and 4000, so the measured time includes starting
    // three processes.
    for (qsizetype start = 0; start < manifest.files.size(); start += Batch) {
        QStringList args;
        for (qsizetype i = start; i < std::min<qsizetype>(start + Batch, manifest.files.size());
             ++i)
            args << manifest.files.at(i).path;
        QProcess process;
        // Manifest paths are relative, so running in the root makes them resolve and keeps the
        // command line short.
        process.setWorkingDirectory(root);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(QStringLiteral("sha256sum"), args);
        // The wait has no time limit. It returns false if the tool could not be started, so a
        // system without sha256sum ends here too.
        if (!process.waitForFinished(-1) || process.exitCode() != 0)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bench::TreeOptions options
        = bench::parseTreeOptions(app, QStringLiteral("/tmp/ql-bench-verify"));
    const QString data = options.data;
    const double scale = options.scale;
    const int runs = options.runs;
    const QString root = QDir(data).filePath(QStringLiteral("install"));

    ql::dev::ContentBuilder builder;
    builder.setMakeChunks(false);
    bench::addMixedTree(builder, scale, 0.5);
    QString error;
    std::printf("generating %.2f GiB in %s ...\n", double(builder.totalSize()) / (1 << 30),
                qPrintable(root));
    std::fflush(stdout);
    // Must succeed before anything is written, since the same folder is removed with all its
    // content at the end.
    if (!bench::claimDataFolder(data))
        return 1;
    if (!builder.build(&error) || !builder.writeTree(root, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    ql::Manifest manifest;
    if (!ql::parseManifest(builder.manifestJson(), manifest, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // Decimal megabytes, unlike the GiB printed while generating.
    const double mb = double(manifest.totalSize) / 1e6;
    hashSingleThread(manifest, root); // warms the page cache

    double best = 1e9;
    double bestReference = 1e9;
    double bestTool = 1e9;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        // verifyInstalledFiles takes a cancel flag; it stays false, so each run covers the whole
        // tree.
        std::atomic<bool> cancel { false };
        const QStringList bad = ql::verifyInstalledFiles(manifest, root, &cancel, {});
        // The time is taken before the result is checked, so reporting bad files is not part of
        // it.
        best = std::min(best, bench::seconds(timer));
        if (!bad.isEmpty()) {
            std::fprintf(stderr, "verification found %lld bad files\n", qlonglong(bad.size()));
            return 1;
        }
        timer.restart();
        hashSingleThread(manifest, root);
        bestReference = std::min(bestReference, bench::seconds(timer));
        timer.restart();
        if (!runSha256sum(manifest, root)) {
            std::fprintf(stderr, "sha256sum failed\n");
            return 1;
        }
        bestTool = std::min(bestTool, bench::seconds(timer));
    }
    std::printf("files %lld, %.0f MB, %d threads available, best of %d\n",
                qlonglong(manifest.files.size()), mb, QThread::idealThreadCount(), runs);
    // Rates come from the fastest run of each method. The ratios below divide the other method's
    // time by that of verifyInstalledFiles: 6 s against 2 s prints 3.00, and a value above 1 means
    // verifyInstalledFiles was faster.
    std::printf("verifyInstalledFiles      %8.0f MB/s\n", mb / best);
    std::printf("OpenSSL SHA-256, 1 thread %8.0f MB/s   ratio %.2f\n", mb / bestReference,
                bestReference / best);
    std::printf("sha256sum                 %8.0f MB/s   ratio %.2f\n", mb / bestTool,
                bestTool / best);
    if (!options.keep)
        QDir(data).removeRecursively();
    return 0;
}
