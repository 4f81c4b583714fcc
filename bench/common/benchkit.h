#pragma once

// Pieces shared by the benchmark programs: the generated tree they measure, the data-folder rule
// and the clock.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QString>

namespace ql::dev {
class ContentBuilder;
}

namespace bench {

// Mixed sizes: a few large files, some medium ones and many small ones (about 2.2 GiB at scale 1,
// 6724 files), generated with the given compressibility.
void addMixedTree(ql::dev::ContentBuilder &builder, double scale, double compressibility);

// The data folder is deleted whole before and after a run, so only a folder that is missing,
// empty, or marked as made by a benchmark is taken: a mistyped --data never costs a folder.
// Prints the reason and returns false otherwise; on success the folder exists, empty but for
// its marker.
bool claimDataFolder(const QString &folder);

double seconds(const QElapsedTimer &timer);

// The load average over 1, 5 and 15 minutes as /proc/loadavg gives it ("unknown" without it),
// printed beside every timed run, since the figures move with what else the machine does.
QByteArray loadAverage();

// The median of the values (the mean of the middle two for an even count); 0 for none.
double median(QList<double> values);

// The options of the benchmarks that measure the generated tree: --data, --scale, --runs, --keep.
struct TreeOptions
{
    QString data;
    double scale = 1;
    int runs = 3;
    bool keep = false;
};
TreeOptions parseTreeOptions(const QCoreApplication &app, const QString &defaultData);

} // namespace bench
