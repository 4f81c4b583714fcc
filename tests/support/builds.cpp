/*
 * Prepares a build whose files differ only in name and seed; with firstSeed 7, file 0 takes seed 7
 * and file 2 seed 9.
 */
#include "tests/support/builds.h"

namespace ql::test {

ql::dev::ContentBuilder largeBuild(const QString &folder, int count, qint64 fileSize,
                                   double compressibility, quint64 firstSeed)
{
    ql::dev::ContentBuilder b(42, 1);
    b.setChunkSize(1048576);
    for (int i = 0; i < count; ++i)
        b.addGeneratedFile(QStringLiteral("%1/%2.bin").arg(folder).arg(i), fileSize,
                           compressibility, firstSeed + quint64(i));
    return b;
}

} // namespace ql::test
