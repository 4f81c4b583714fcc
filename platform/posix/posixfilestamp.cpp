/*
 * Turns one stat() of a path, links followed, into a FileStamp, and reads the real-time clock in
 * the same unit, nanoseconds since the epoch, so that the two can be compared. A path that cannot
 * be read gives the stamp as constructed.
 */
#include "platform/filestamp.h"

#include <sys/stat.h>
#include <time.h>

namespace ql::platform {

namespace {

std::int64_t nanoseconds(const timespec &time)
{
    // 2 s and 5 ns give 2000000005.
    return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

} // namespace

FileStamp fileStamp(const std::string &path)
{
    FileStamp stamp;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return stamp;
    stamp.exists = true;
    stamp.folder = S_ISDIR(info.st_mode);
    stamp.size = S_ISREG(info.st_mode) ? std::uint64_t(info.st_size) : 0;
    stamp.modified = nanoseconds(info.st_mtim);
    stamp.changed = nanoseconds(info.st_ctim);
    stamp.identity = std::uint64_t(info.st_ino);
    return stamp;
}

std::int64_t fileClockNow()
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

} // namespace ql::platform
