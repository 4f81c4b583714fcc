/*
 * Moves and inspects files, and opens files and creates folders without following links planted at
 * the names it handles. replaceFile() tries a plain rename and hands over to copyReplaceFile()
 * when source and target lie on different volumes. Failures go through one helper that turns an
 * errno value into text, so errno has to be read before another system call can change it.
 * Descriptor closes what it owns on each early return.
 */
#include "platform/posix/posixfilesystem.h"

#include "platform/filesystem.h"
#include "platform/posix/posixlogging.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace ql::platform {

namespace {

// Returns false whatever the code, so that callers can report and leave in one statement.
bool fail(std::string *error, int code)
{
    if (error)
        *error = std::strerror(code);
    return false;
}

// Closes a descriptor when it goes out of scope.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    // Closes the descriptor held and takes `fd` in its place.
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and reports the close's own failure (a delayed write error on some file systems).
    int close()
    {
        const int result = ::close(m_fd);
        // Forgotten even when the close failed, so that the destructor does not close the number a
        // second time, when it may already belong to another file.
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

// write() may take less than it was given: if 4 of 10 bytes go out, the loop continues with the
// remaining 6. On failure errno is left for the caller.
bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

class PosixFileSystem final : public FileSystem
{
public:
    bool replaceFile(const std::string &from, const std::string &to, std::string *error) override
    {
        if (from.empty() || to.empty())
            return fail(error, ENOENT);
        if (::rename(from.c_str(), to.c_str()) == 0)
            return true;
        const int code = errno;
        // Only a rename across volumes is worth a copy; other errors would meet the copy too or
        // must be reported as they are.
        if (code != EXDEV)
            return fail(error, code);
        return copyReplaceFile(from, to, error);
    }

    std::optional<std::uint64_t> freeSpace(const std::string &path) override
    {
        struct statvfs info = {};
        if (path.empty() || ::statvfs(path.c_str(), &info) != 0)
            return std::nullopt;
        // f_bavail is what an unprivileged account may use; root's reserve is not for us.
        return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
    }

    bool setExecuteBits(const std::string &path, unsigned bits, std::string *error) override
    {
        struct stat info = {};
        if (path.empty() || ::stat(path.c_str(), &info) != 0)
            return fail(error, path.empty() ? ENOENT : errno);
        // Execute is granted only to those who may read: with mode 0640 and bits 0111, 0440
        // shifted by two gives 0110, so the file ends up as 0750.
        const mode_t execute = mode_t(bits) & 0111 & ((info.st_mode & 0444) >> 2);
        if ((info.st_mode & 0111) == execute)
            return true;
        // The mask 07666 clears the old execute bits and keeps the read, write and special ones.
        if (::chmod(path.c_str(), (info.st_mode & 07666) | execute) != 0)
            return fail(error, errno);
        return true;
    }
};

} // namespace

bool copyReplaceFile(const std::string &from, const std::string &to, std::string *error)
{
    Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A link at the source fails with ELOOP and is reported like any other thing that is not a
    // regular file.
    if (source.get() < 0)
        return fail(error, errno == ELOOP ? EXDEV : errno);
    struct stat info = {};
    if (::fstat(source.get(), &info) != 0)
        return fail(error, errno);
    // Only a regular file can be carried between volumes, as on Windows.
    if (!S_ISREG(info.st_mode))
        return fail(error, EXDEV);

    // The temporary file must lie in the target's folder, so that the final rename stays on one
    // volume. "a/b" gives "a/", a bare "b" gives ".".
    const std::size_t slash = to.rfind('/');
    const std::string folder
        = slash == std::string::npos ? std::string(".") : to.substr(0, slash + 1);
    // A short name of its own, so that a long target name cannot make it too long.
    std::string temporary = folder + (folder.back() == '/' ? "" : "/") + ".ql-replace-XXXXXX";
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    Descriptor target(::mkostemp(pattern.data(), O_CLOEXEC));
    if (target.get() < 0)
        return fail(error, errno);
    // mkostemp() has replaced the X's in the pattern with the name it really created.
    temporary.assign(pattern.data());

    // The code is passed by value, so errno is saved before unlink() can overwrite it.
    const auto abandon = [&](int code) {
        ::unlink(temporary.c_str());
        return fail(error, code);
    };
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return abandon(errno);
        }
        if (got == 0)
            break;
        if (!writeAll(target.get(), buffer.data(), std::size_t(got)))
            return abandon(errno);
    }
    // Times and permissions are set after the last write, because writing would move the
    // modification time and can drop the set-user-ID bit. The sync comes before the rename, so
    // that the target's name does not come to stand for content not yet on disk.
    const struct timespec times[2] = { info.st_atim, info.st_mtim };
    if (::fchmod(target.get(), info.st_mode & 07777) != 0 || ::futimens(target.get(), times) != 0
        || ::fsync(target.get()) != 0)
        return abandon(errno);
    // Closed explicitly while the old target is still in place, so a late write error can still
    // abandon the copy.
    if (target.close() != 0)
        return abandon(errno);
    // Up to here the target is untouched; from here on the move counts as done.
    if (::rename(temporary.c_str(), to.c_str()) != 0)
        return abandon(errno);
    if (::unlink(from.c_str()) != 0)
        qCWarning(lcPlatform, "moved %s by copying, but cannot remove it: %s", from.c_str(),
                  std::strerror(errno));
    return true;
}

std::unique_ptr<FileSystem> createSystemFileSystem()
{
    return std::make_unique<PosixFileSystem>();
}

namespace {

// Link can only come out of a stat that does not follow links, as both callers use.
PathKind kindOf(const struct stat &info)
{
    if (S_ISREG(info.st_mode))
        return PathKind::File;
    if (S_ISDIR(info.st_mode))
        return PathKind::Folder;
    if (S_ISLNK(info.st_mode))
        return PathKind::Link;
    return PathKind::Other;
}

} // namespace

PathKind pathKind(const std::string &path)
{
    struct stat info = {};
    if (path.empty())
        return PathKind::Missing;
    // ENOTDIR means a parent in the path is no folder, so nothing can exist at the name. Other
    // errors, such as a denied search, do not prove absence and give Other.
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Other;
    return kindOf(info);
}

// The caller owns the returned descriptor and gives it back through closeFileDescriptor(); -1
// means failure. Create and truncate take effect only together with write.
int openRegularFile(const std::string &path, FileOpenMode mode, std::string *error)
{
    if (path.empty()) {
        fail(error, ENOENT);
        return -1;
    }
    // O_NOFOLLOW refuses a link at the name, also one put there after a caller looked; O_NONBLOCK
    // keeps a planted fifo from hanging the open, and is cleared again below.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (mode.write)
        flags |= mode.read ? O_RDWR : O_WRONLY;
    else
        flags |= O_RDONLY;
    if (mode.write && mode.create)
        flags |= O_CREAT;
    if (mode.write && mode.truncate)
        flags |= O_TRUNC;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        fail(error, errno);
        return -1;
    }
    // The type is checked on the open descriptor, so the answer concerns the very file that was
    // opened, whatever happens to the name.
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int code = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        fail(error, code);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void closeFileDescriptor(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

bool removeLink(const std::string &path, std::string *error)
{
    if (pathKind(path) != PathKind::Link)
        return fail(error, EINVAL);
    // unlink(2) removes the link itself, whatever it points to.
    if (::unlink(path.c_str()) != 0)
        return fail(error, errno);
    return true;
}

// The root must exist already. Folders made before a failure stay in place.
bool makeFolderInside(const std::string &root, const std::string &relative, std::string *error)
{
    Descriptor folder(
        ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return fail(error, errno);
    // Each name is looked at and entered relative to the folder already entered, and entered
    // without following a link: a link swapped in between fails instead of leading outside.
    std::size_t begin = 0;
    while (begin < relative.size()) {
        std::size_t end = relative.find('/', begin);
        if (end == std::string::npos)
            end = relative.size();
        // "a//b/" yields "a", an empty name and "b"; the empty one is skipped.
        const std::string name = relative.substr(begin, end - begin);
        begin = end + 1;
        if (name.empty() || name == ".")
            continue;
        // Entering the parent could lead out of the root, so the whole request fails here.
        if (name == "..")
            return fail(error, EINVAL);
        struct stat info = {};
        PathKind kind = PathKind::Missing;
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            kind = kindOf(info);
        else if (errno != ENOENT)
            return fail(error, errno);
        // A link is removed, not followed, and a real folder takes its place; what it pointed to
        // is left alone.
        if (kind == PathKind::Link) {
            if (::unlinkat(folder.get(), name.c_str(), 0) != 0)
                return fail(error, errno);
            kind = PathKind::Missing;
        }
        if (kind == PathKind::File || kind == PathKind::Other)
            return fail(error, ENOTDIR);
        // EEXIST means another process made something at the name since the look above; the open
        // below decides whether it is a folder.
        if (kind == PathKind::Missing && ::mkdirat(folder.get(), name.c_str(), 0777) != 0
            && errno != EEXIST)
            return fail(error, errno);
        const int next
            = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return fail(error, errno == ELOOP ? ENOTDIR : errno);
        // The parent is closed only now, since the child had to be opened relative to it.
        folder.reset(next);
    }
    return true;
}

} // namespace ql::platform
