/*
 * Holds a regular file open and tells later whether its path still leads to that same, unmodified
 * file. holdFile() records the file's state from the descriptor it has just opened, not from the
 * path, and unchanged() compares fresh states against that record.
 */
#include "platform/filehold.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::platform {

namespace {

// The change time is compared too, since a rewrite that puts the old modification time back still
// moves it. A mere chmod therefore counts as a change as well.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
        && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Posix has no share modes: the hold keeps the file open and compares what the path names now
// with what was opened (same inode, size and change times).
class PosixFileHold final : public FileHold
{
public:
    PosixFileHold(int fd, const std::string &path, const struct stat &opened)
        : m_fd(fd)
        , m_path(path)
        , m_opened(opened)
    {
    }
    // The descriptor stays open for the object's whole life, which keeps the inode number from
    // being reused by another file.
    ~PosixFileHold() override { ::close(m_fd); }

    bool unchanged() override
    {
        struct stat now
        {
        };
        struct stat held
        {
        };
        return ::stat(m_path.c_str(), &now) == 0 && ::fstat(m_fd, &held) == 0
            && sameFile(now, m_opened) && sameFile(held, m_opened);
    }

private:
    int m_fd;
    std::string m_path;
    struct stat m_opened;
};

} // namespace

std::unique_ptr<FileHold> holdFile(const std::string &path, std::string *error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = std::strerror(errno);
        return nullptr;
    }
    struct stat opened
    {
    };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        if (error)
            *error = S_ISREG(opened.st_mode) ? std::strerror(errno) : "not a file";
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixFileHold>(fd, path, opened);
}

} // namespace ql::platform
