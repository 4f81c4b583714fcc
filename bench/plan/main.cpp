// Time and peak memory of planUpdate for a manifest of 100,000 files of 4 chunks each against
// an old manifest that differs in 10 % of its files (content changed, renamed, replaced), with
// the old build on disk. The references, measured in the same run: the time to parse the new
// manifest, and the memory the two parsed manifests take.

#include "bench/common/benchkit.h"
#include "delivery/digest.h"
#include "delivery/manifest.h"
#include "delivery/updateplan.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <malloc.h>

namespace {

constexpr qint64 ChunkSize = 1024;
constexpr int ChunksPerFile = 4;

struct FileSpec
{
    QString path;
    int contentId; // same id, same chunks
};

QString chunkHash(int contentId, int k)
{
    return ql::sha256Hex(QByteArray::number(contentId) + '/' + QByteArray::number(k));
}

QByteArray manifestJson(const QList<FileSpec> &files, qint64 buildId)
{
    QJsonArray array;
    for (const FileSpec &f : files) {
        QJsonArray chunks;
        for (int k = 0; k < ChunksPerFile; ++k)
            chunks.append(QJsonObject { { "hash", chunkHash(f.contentId, k) },
                                        { "offset", k * ChunkSize },
                                        { "size", ChunkSize },
                                        { "csize", 700 } });
        array.append(QJsonObject { { "path", f.path },
                                   { "size", ChunkSize * ChunksPerFile },
                                   { "sha256", ql::sha256Hex(QByteArray::number(f.contentId)) },
                                   { "chunks", chunks } });
    }
    const QJsonObject top {
        { "manifestVersion", 1 },  { "chunkHashAlgo", "sha256" },
        { "compression", "zstd" }, { "appId", 1 },
        { "buildId", buildId },    { "platform", "windows" },
        { "arch", "x64" },         { "totalSize", ChunkSize * ChunksPerFile * files.size() },
        { "files", array }
    };
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

qint64 statusValue(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').first().toLongLong()
                * 1024;
    }
    return -1;
}

bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

double ms(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("data"),
                       QStringLiteral("Folder for the old build on disk (deleted afterwards)."),
                       QStringLiteral("folder"), QStringLiteral("/tmp/ql-bench-plan") });
    parser.addOption({ QStringLiteral("files"), QStringLiteral("Files per manifest."),
                       QStringLiteral("n"), QStringLiteral("100000") });
    parser.addOption({ QStringLiteral("runs"), QStringLiteral("Timed runs; the best counts."),
                       QStringLiteral("n"), QStringLiteral("3") });
    parser.process(app);
    const int count = parser.value(QStringLiteral("files")).toInt();
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());
    QDir data(parser.value(QStringLiteral("data")));
    const QString install = data.filePath(QStringLiteral("install"));

    // Old build; the new one changes every tenth file: content, name, or both (a replacement).
    QList<FileSpec> oldFiles;
    QList<FileSpec> newFiles;
    for (int i = 0; i < count; ++i) {
        const QString path = QStringLiteral("content/%1/asset%2.dat").arg(i % 200).arg(i);
        oldFiles.append({ path, i });
        if (i % 10 != 0) {
            newFiles.append({ path, i });
        } else if (i % 30 == 0) {
            newFiles.append({ path, count + i });
        } else if (i % 30 == 10) {
            newFiles.append({ QStringLiteral("content/%1/renamed%2.dat").arg(i % 200).arg(i), i });
        } else {
            newFiles.append(
                { QStringLiteral("content/new/%1/asset%2.dat").arg(i % 50).arg(i), count + i });
        }
    }
    std::printf("writing %d files of the old build into %s ...\n", count, qPrintable(install));
    std::fflush(stdout);
    if (!bench::claimDataFolder(parser.value(QStringLiteral("data"))))
        return 1;
    for (const FileSpec &f : oldFiles) {
        const QString path = QDir(install).filePath(f.path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(ChunkSize * ChunksPerFile)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    const QByteArray oldJson = manifestJson(oldFiles, 1);
    const QByteArray newJson = manifestJson(newFiles, 2);
    oldFiles.clear();
    newFiles.clear();

    const qint64 rssBeforeParse = statusValue("VmRSS:");
    ql::Manifest oldManifest;
    ql::Manifest newManifest;
    QString error;
    QElapsedTimer timer;
    timer.start();
    if (!ql::parseManifest(newJson, newManifest, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const double parseMs = ms(timer);
    if (!ql::parseManifest(oldJson, oldManifest, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const std::optional<ql::Manifest> previous(std::move(oldManifest));
    const qint64 manifestsBytes = statusValue("VmRSS:") - rssBeforeParse;

    double best = 1e12;
    qint64 peakBytes = -1;
    ql::UpdatePlan plan;
    for (int run = 0; run < runs; ++run) {
        plan = ql::UpdatePlan();
        // Free heap pages go back first, so that the peak counts only what the plan takes.
        malloc_trim(0);
        const bool peakKnown = run == 0 && resetPeak();
        const qint64 rssBefore = statusValue("VmRSS:");
        timer.restart();
        plan = ql::planUpdate(newManifest, previous, install);
        best = std::min(best, ms(timer));
        if (peakKnown)
            peakBytes = statusValue("VmHWM:") - rssBefore;
    }
    // The floor of any plan that looks at the disk: one status query per installed file.
    double statMs = 1e12;
    for (int run = 0; run < runs; ++run) {
        timer.restart();
        qint64 sizes = 0;
        const QDir dir(install);
        for (const ql::ManifestFile &file : previous->files) {
            const QFileInfo info(dir.filePath(file.path));
            sizes += info.isFile() ? info.size() : 0;
        }
        statMs = std::min(statMs, ms(timer));
        if (sizes == 0)
            return 1;
    }
    std::printf("files %lld, write %lld, delete %lld, download %lld chunks, local sources %lld; "
                "best of %d\n",
                qlonglong(newManifest.files.size()), qlonglong(plan.filesToWrite.size()),
                qlonglong(plan.filesToDelete.size()), qlonglong(plan.chunksToDownload.size()),
                qlonglong(plan.localChunks.size()), runs);
    std::printf("planUpdate             %8.1f ms\n", best);
    std::printf("parseManifest (new)    %8.1f ms   ratio %.2f\n", parseMs, best / parseMs);
    std::printf("stat of every old file %8.1f ms   ratio %.2f\n", statMs, best / statMs);
    std::printf("planUpdate peak memory %8.1f MB\n", double(peakBytes) / 1e6);
    std::printf("two parsed manifests   %8.1f MB   ratio %.2f\n", double(manifestsBytes) / 1e6,
                double(peakBytes) / double(manifestsBytes));
    data.removeRecursively();
    return 0;
}
