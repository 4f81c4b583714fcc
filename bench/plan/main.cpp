// Time and peak memory of planUpdate for a manifest of 100,000 and one of 400,000 files of 4
// chunks each, each against an old manifest that differs in 10 % of its files (content changed,
// renamed, replaced), with the old build on disk. The references, measured in the same run: the
// time to parse the new manifest, the time of one status query per old file, and the memory the
// two parsed manifests take; and the growth from the smallest size to the largest, against the
// growth of the file count.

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
#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <vector>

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

// One size of the benchmark: its manifests, its old build on disk and what was measured.
struct Size
{
    int files = 0;
    QString install;
    ql::Manifest manifest;
    std::optional<ql::Manifest> previous;
    double parseMs = 0;
    qint64 manifestsBytes = 0;
    double planMs = 1e12;
    double statMs = 1e12;
    qint64 peakBytes = -1;
    qsizetype write = 0, remove = 0, download = 0, local = 0;
};

// Writes the old build of one size into its install folder and parses both manifests.
bool prepare(Size &size)
{
    const int count = size.files;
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
    std::printf("writing %d files of the old build into %s ...\n", count, qPrintable(size.install));
    std::fflush(stdout);
    for (const FileSpec &f : oldFiles) {
        const QString path = QDir(size.install).filePath(f.path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(ChunkSize * ChunksPerFile)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return false;
        }
    }
    const QByteArray oldJson = manifestJson(oldFiles, 1);
    const QByteArray newJson = manifestJson(newFiles, 2);
    oldFiles.clear();
    newFiles.clear();

    malloc_trim(0);
    const qint64 rssBeforeParse = statusValue("VmRSS:");
    ql::Manifest oldManifest;
    QString error;
    QElapsedTimer timer;
    timer.start();
    if (!ql::parseManifest(newJson, size.manifest, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    size.parseMs = ms(timer);
    if (!ql::parseManifest(oldJson, oldManifest, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    size.previous = std::move(oldManifest);
    // What parsing left behind goes back too: the figure is what the manifests keep.
    malloc_trim(0);
    size.manifestsBytes = statusValue("VmRSS:") - rssBeforeParse;
    return true;
}

// One timed plan and one pass of status queries; the best of each counts.
bool measure(Size &size, bool first)
{
    {
        // Free heap pages go back first, so that the peak counts only what the plan takes.
        malloc_trim(0);
        const bool peakKnown = first && resetPeak();
        const qint64 rssBefore = statusValue("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        const ql::UpdatePlan plan = ql::planUpdate(size.manifest, size.previous, size.install);
        size.planMs = std::min(size.planMs, ms(timer));
        if (peakKnown)
            size.peakBytes = statusValue("VmHWM:") - rssBefore;
        size.write = plan.filesToWrite.size();
        size.remove = plan.filesToDelete.size();
        size.download = plan.chunksToDownload.size();
        size.local = plan.localChunks.size();
    }
    // The floor of any plan that looks at the disk: one status query per installed file.
    QElapsedTimer timer;
    timer.start();
    qint64 sizes = 0;
    const QDir dir(size.install);
    for (const ql::ManifestFile &file : size.previous->files) {
        const QFileInfo info(dir.filePath(file.path));
        sizes += info.isFile() ? info.size() : 0;
    }
    size.statMs = std::min(size.statMs, ms(timer));
    return sizes > 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("data"),
                       QStringLiteral("Folder for the old builds on disk (deleted afterwards)."),
                       QStringLiteral("folder"), QStringLiteral("/tmp/ql-bench-plan") });
    parser.addOption({ QStringLiteral("files"),
                       QStringLiteral("Files per manifest, one size or several separated by "
                                      "commas; the growth is that from the first to the last."),
                       QStringLiteral("n,..."), QStringLiteral("100000,400000") });
    parser.addOption({ QStringLiteral("runs"),
                       QStringLiteral("Timed runs of each size, taken in turn; the best counts."),
                       QStringLiteral("n"), QStringLiteral("3") });
    parser.process(app);
    std::vector<Size> sizes;
    for (const QString &field : parser.value(QStringLiteral("files")).split(QLatin1Char(','))) {
        bool ok = false;
        const int files = field.trimmed().toInt(&ok);
        if (!ok || files < 1) {
            std::fprintf(stderr, "bad file count: %s\n", qPrintable(field));
            return 1;
        }
        Size size;
        size.files = files;
        sizes.push_back(std::move(size));
    }
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());
    QDir data(parser.value(QStringLiteral("data")));
    if (!bench::claimDataFolder(parser.value(QStringLiteral("data"))))
        return 1;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        sizes[i].install = data.filePath(QStringLiteral("install%1").arg(i));
        if (!prepare(sizes[i]))
            return 1;
    }

    const QByteArray loadBefore = bench::loadAverage();
    // The sizes take turns, so that a change in the load of the machine meets all of them.
    for (int run = 0; run < runs; ++run) {
        for (Size &size : sizes) {
            if (!measure(size, run == 0))
                return 1;
        }
    }
    std::printf("best of %d; load average %s before the timed runs, %s after\n", runs,
                loadBefore.constData(), bench::loadAverage().constData());
    for (const Size &size : sizes) {
        std::printf("\nfiles %d, write %lld, delete %lld, download %lld chunks, local sources "
                    "%lld\n",
                    size.files, qlonglong(size.write), qlonglong(size.remove),
                    qlonglong(size.download), qlonglong(size.local));
        std::printf("planUpdate             %8.1f ms\n", size.planMs);
        std::printf("parseManifest (new)    %8.1f ms   ratio %.2f\n", size.parseMs,
                    size.planMs / size.parseMs);
        std::printf("stat of every old file %8.1f ms   ratio %.2f\n", size.statMs,
                    size.planMs / size.statMs);
        std::printf("planUpdate peak memory %8.1f MB\n", double(size.peakBytes) / 1e6);
        std::printf("two parsed manifests   %8.1f MB   ratio %.2f\n",
                    double(size.manifestsBytes) / 1e6,
                    double(size.peakBytes) / double(size.manifestsBytes));
    }
    if (sizes.size() > 1) {
        const Size &small = sizes.front();
        const Size &large = sizes.back();
        const double files = double(large.files) / double(small.files);
        std::printf("\ngrowth from %d to %d files (%.2f times the files)\n", small.files,
                    large.files, files);
        std::printf("planUpdate             %8.2f times   goal at most %.2f\n",
                    large.planMs / small.planMs, files);
        std::printf("parseManifest (new)    %8.2f times\n", large.parseMs / small.parseMs);
        std::printf("stat of every old file %8.2f times\n", large.statMs / small.statMs);
        std::printf("planUpdate peak memory %8.2f times\n",
                    double(large.peakBytes) / double(small.peakBytes));
        std::printf("two parsed manifests   %8.2f times\n",
                    double(large.manifestsBytes) / double(small.manifestsBytes));
    }
    data.removeRecursively();
    return 0;
}
