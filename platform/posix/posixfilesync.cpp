#include "platform/filesync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ql::platform {

namespace {

int openForSync(const std::string &path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

void startWriteBack(const std::string &path)
{
#ifdef __linux__
    const int fd = openForSync(path);
    if (fd < 0)
        return;
    // The page cache belongs to the file, not to the descriptor: a descriptor of our own starts
    // the write of what the writer left dirty.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
#else
    (void)path;
#endif
}

bool syncFiles(const std::vector<std::string> &paths, std::string *error, std::size_t *failed)
{
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const int fd = paths[i].empty() ? -1 : openForSync(paths[i]);
        int code = paths[i].empty() ? ENOENT : (fd < 0 ? errno : 0);
        if (fd >= 0) {
#ifdef __linux__
            const int synced = ::fdatasync(fd);
#else
            const int synced = ::fsync(fd);
#endif
            if (synced != 0)
                code = errno;
            ::close(fd);
        }
        if (code != 0) {
            if (error)
                *error = std::strerror(code);
            if (failed)
                *failed = i;
            return false;
        }
    }
    return true;
}

} // namespace ql::platform
