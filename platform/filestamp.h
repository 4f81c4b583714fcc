#pragma once

#include <cstdint>
#include <string>

namespace ql::platform {

// What the file system says about a path without opening it, for telling whether a file read
// before may have changed since. Every write of the content changes `modified`. `changed` is the
// time of the last change of the file's metadata where the system keeps one, so that it moves
// too when a file is put in place with its old modification time kept (a copy that keeps the
// times), else its creation time. Times are nanoseconds since 1970 (UTC) as the file system
// records them, at its granularity. Paths are UTF-8; a link at the name is followed. Any thread.
struct FileStamp
{
    bool exists = false; // something stands at the path
    bool folder = false; // and it is a folder
    std::uint64_t size = 0; // bytes of a regular file, else 0
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    std::uint64_t identity = 0; // the file's number within its volume, where the system tells it

    bool operator==(const FileStamp &other) const = default;
    // The later of the two times: a change made after it is sure to show in the stamp once the
    // file system clock has moved past it by more than its granularity.
    std::int64_t latest() const { return modified > changed ? modified : changed; }
};

// The stamp of `path`; a path with nothing at it, or that cannot be looked at, is not `exists`.
FileStamp fileStamp(const std::string &path);

// Now, by the clock the file system stamps files with, in the same unit as FileStamp's times.
std::int64_t fileClockNow();

} // namespace ql::platform
