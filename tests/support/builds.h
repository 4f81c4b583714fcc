#pragma once

// Generated builds for tests that need work long enough to be caught in the middle: a cancel
// while files are assembled or verified, a job let go of during its pool task.

#include "devservice/contentbuilder.h"

#include <QString>

namespace ql::test {

// A build of app 42, build 1, in 1 MiB chunks: `count` files of `fileSize` bytes each, named
// "<folder>/<i>.bin", generated with the given compressibility from the seeds firstSeed,
// firstSeed + 1, … Not built yet.
ql::dev::ContentBuilder largeBuild(const QString &folder, int count, qint64 fileSize,
                                   double compressibility, quint64 firstSeed);

} // namespace ql::test
