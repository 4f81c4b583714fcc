/*
 * Prepares and measures for the benchmark programs: reads their options, takes over a data folder,
 * fills a builder with a tree whose sizes and seeds are the same on each call, and sums up
 * timings. A program claims the folder before it writes there, since claiming deletes what the
 * folder holds. The functions share no state in memory; the marker file alone carries a claim from
 * one run to the next.
 */
#include "bench/common/benchkit.h"

#include "devservice/contentbuilder.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>

namespace bench {

void addMixedTree(ql::dev::ContentBuilder &builder, double scale, double compressibility)
{
    struct Group
    {
        int count;
        qint64 size;
        const char *folder;
    };
    const Group groups[] = { { 4, 256 << 20, "paks" },
                             { 64, 8 << 20, "media" },
                             { 512, 1 << 20, "textures" },
                             { 2048, 64 << 10, "scripts" },
                             { 4096, 4 << 10, "config" } };
    // Runs on across the groups, so every file gets a seed of its own. At seed 1 the size is
    // 268435456 - 2654435761 % 33554433 = 264799902 bytes.
    quint64 seed = 1;
    for (const Group &g : groups) {
        // At least one file per group, however small the scale: 0.1 gives 1, 6, 51, 204 and 409
        // files.
        const int count = std::max(1, int(g.count * scale));
        for (int i = 0; i < count; ++i) {
            // Sizes vary by up to an eighth so that files do not all end on chunk boundaries.
            const qint64 size = g.size - qint64((seed * 2654435761u) % quint64(g.size / 8 + 1));
            builder.addGeneratedFile(
                QStringLiteral("%1/%2/file%3.bin").arg(QLatin1String(g.folder)).arg(i % 16).arg(i),
                size, compressibility, seed++);
        }
    }
}

bool claimDataFolder(const QString &folder)
{
    const QString marker = QStringLiteral(".ql-bench-data");
    const QDir dir(folder);
    const QDir::Filters everything
        = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    // An empty name would mean the working folder to QDir, so it is refused before the other
    // tests.
    if (folder.isEmpty()
        || (dir.exists() && !dir.isEmpty(everything) && !QFileInfo::exists(dir.filePath(marker)))) {
        std::fprintf(stderr,
                     "%s is not empty and was not made by a benchmark: choose another --data "
                     "folder\n",
                     qPrintable(folder.isEmpty() ? QStringLiteral("\"\"") : folder));
        return false;
    }
    QDir(folder).removeRecursively();
    QFile mark(dir.filePath(marker));
    // The folder comes first: opening a file for writing does not create its parent.
    if (!QDir().mkpath(folder) || !mark.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(folder));
        return false;
    }
    return true;
}

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    // A line such as "0.52 0.58 0.59 1/467 12345" has five fields; the first three are the
    // averages.
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? fields.at(0) + ' ' + fields.at(1) + ' ' + fields.at(2) : "unknown";
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    // For 1, 2, 4, 10 `mid` is 2 and the result (2 + 4) / 2 = 3.
    const qsizetype mid = values.size() / 2;
    return values.size() % 2 ? values.at(mid) : (values.at(mid - 1) + values.at(mid)) / 2;
}

TreeOptions parseTreeOptions(const QCoreApplication &app, const QString &defaultData)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("data"),
                       QStringLiteral("Folder for the generated data (deleted afterwards)."),
                       QStringLiteral("folder"), defaultData });
    parser.addOption({ QStringLiteral("scale"), QStringLiteral("Tree size; 1 is about 2.2 GiB."),
                       QStringLiteral("factor"), QStringLiteral("1") });
    parser.addOption({ QStringLiteral("runs"), QStringLiteral("Timed runs; the best counts."),
                       QStringLiteral("n"), QStringLiteral("3") });
    parser.addOption({ QStringLiteral("keep"), QStringLiteral("Keep the generated data.") });
    // Ends the program itself on --help or an unknown option.
    parser.process(app);
    TreeOptions options;
    options.data = parser.value(QStringLiteral("data"));
    options.scale = parser.value(QStringLiteral("scale")).toDouble();
    // Text that is not a number converts to 0 and so gives one run.
    options.runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());
    options.keep = parser.isSet(QStringLiteral("keep"));
    return options;
}

} // namespace bench
