#include "platform/win/winfilesystem.h"

#include "platform/filesystem.h"
#include "platform/win/winstrings.h"

#include <fcntl.h>
#include <io.h>

namespace ql::platform {

namespace win {

std::optional<std::wstring> extendedPath(std::string_view utf8)
{
    std::optional<std::wstring> path = utf8ToWide(utf8);
    if (!path || path->empty())
        return std::nullopt;
    const std::wstring_view prefix = L"\\\\?\\";
    if (std::wstring_view(*path).substr(0, prefix.size()) == prefix)
        return path;
    // Absolute, with backslashes and without "." or ".." parts.
    DWORD size = GetFullPathNameW(path->c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return std::nullopt;
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(path->c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size())
        return std::nullopt;
    full.resize(size);
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') {
        // \\.\device paths stay as they are; a file name that the system took for a device
        // ("C:\dir\NUL") is refused, or a replace onto it would vanish into the device.
        if (full.size() >= 4 && (full[2] == L'.' || full[2] == L'?') && full[3] == L'\\') {
            if (std::wstring_view(*path).substr(0, 4) != std::wstring_view(full).substr(0, 4))
                return std::nullopt;
            return full;
        }
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return std::wstring(prefix) + full;
}

} // namespace win

namespace {

class WinFileSystem final : public FileSystem
{
public:
    bool replaceFile(const std::string &from, const std::string &to, std::string *error) override
    {
        const std::optional<std::wstring> source = win::extendedPath(from);
        const std::optional<std::wstring> target = win::extendedPath(to);
        if (!source || !target) {
            if (error)
                *error = win::systemErrorText(ERROR_INVALID_NAME);
            return false;
        }
        // A link at the target's name goes first, so that a copy between volumes cannot write
        // through it; the move then puts the file at the name.
        if (pathKind(to) == PathKind::Link && !removeLink(to, error))
            return false;
        // Between volumes the move becomes a copy and a delete of the source.
        if (MoveFileExW(source->c_str(), target->c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
            return true;
        const DWORD code = GetLastError();
        if (error)
            *error = win::systemErrorText(code);
        return false;
    }

    std::optional<std::uint64_t> freeSpace(const std::string &path) override
    {
        const std::optional<std::wstring> folder = win::extendedPath(path);
        if (!folder)
            return std::nullopt;
        std::wstring withSlash = *folder;
        if (withSlash.back() != L'\\')
            withSlash += L'\\';
        ULARGE_INTEGER available = {};
        if (!GetDiskFreeSpaceExW(withSlash.c_str(), &available, nullptr, nullptr))
            return std::nullopt;
        return static_cast<std::uint64_t>(available.QuadPart);
    }

    bool setExecuteBits(const std::string &, unsigned, std::string *) override
    {
        // Windows starts a program by its name, not by a permission.
        return true;
    }
};

} // namespace

std::unique_ptr<FileSystem> createSystemFileSystem()
{
    return std::make_unique<WinFileSystem>();
}

namespace {

bool failWith(std::string *error, DWORD code)
{
    if (error)
        *error = win::systemErrorText(code);
    return false;
}

// The reparse tag of what stands at an extended path, the point itself opened, not its target;
// nothing when it cannot be read.
std::optional<DWORD> reparseTag(const std::wstring &path)
{
    const HANDLE handle = CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    FILE_ATTRIBUTE_TAG_INFO info = {};
    const bool read
        = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info);
    CloseHandle(handle);
    if (!read)
        return std::nullopt;
    return info.ReparseTag;
}

PathKind kindOfExtended(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? PathKind::Missing
                                                                            : PathKind::Other;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Symbolic links and junctions lead elsewhere; other reparse points (a cloud file, a
        // deduplicated one) are what their attributes say. One whose tag cannot be read, or
        // reads as no tag at all, is taken for a link.
        const std::optional<DWORD> tag = reparseTag(path);
        if (!tag || *tag == 0 || *tag == IO_REPARSE_TAG_SYMLINK
            || *tag == IO_REPARSE_TAG_MOUNT_POINT)
            return PathKind::Link;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return PathKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return PathKind::Other;
    return PathKind::File;
}

} // namespace

PathKind pathKind(const std::string &path)
{
    if (path.empty())
        return PathKind::Missing;
    const std::optional<std::wstring> wide = win::extendedPath(path);
    if (!wide)
        return PathKind::Other;
    return kindOfExtended(*wide);
}

int openRegularFile(const std::string &path, FileOpenMode mode, std::string *error)
{
    const std::optional<std::wstring> wide = win::extendedPath(path);
    if (!wide) {
        failWith(error, ERROR_INVALID_NAME);
        return -1;
    }
    const DWORD access = (mode.read ? GENERIC_READ : 0) | (mode.write ? GENERIC_WRITE : 0);
    // An existing name is opened, never replaced, so that the checks below see what stood there
    // before anything is truncated. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not its
    // target; a folder does not open without backup semantics.
    const DWORD disposition = mode.write && mode.create ? OPEN_ALWAYS : OPEN_EXISTING;
    const HANDLE handle
        = CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failWith(error, GetLastError());
        return -1;
    }
    const auto refuse = [&](DWORD code) {
        CloseHandle(handle);
        failWith(error, code);
        return -1;
    };
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info))
        return refuse(ERROR_CANT_ACCESS_FILE);
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return refuse(ERROR_CANT_ACCESS_FILE);
    if (mode.write && mode.truncate) {
        FILE_END_OF_FILE_INFO end = {};
        if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end))
            return refuse(GetLastError());
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), mode.write ? 0 : _O_RDONLY);
    if (fd < 0)
        return refuse(ERROR_TOO_MANY_OPEN_FILES);
    return fd;
}

void closeFileDescriptor(int fd)
{
    if (fd >= 0)
        _close(fd);
}

bool removeLink(const std::string &path, std::string *error)
{
    const std::optional<std::wstring> wide = win::extendedPath(path);
    if (!wide)
        return failWith(error, ERROR_INVALID_NAME);
    if (kindOfExtended(*wide) != PathKind::Link)
        return failWith(error, ERROR_NOT_A_REPARSE_POINT);
    // A junction or a link to a folder is a folder entry: RemoveDirectoryW takes the entry and
    // leaves its target; DeleteFileW does the same for a link to a file.
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    const bool removed
        = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
        ? RemoveDirectoryW(wide->c_str())
        : DeleteFileW(wide->c_str());
    if (!removed)
        return failWith(error, GetLastError());
    return true;
}

bool makeFolderInside(const std::string &root, const std::string &relative, std::string *error)
{
    std::string current = root;
    std::size_t begin = 0;
    while (begin < relative.size()) {
        std::size_t end = relative.find_first_of("/\\", begin);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(begin, end - begin);
        begin = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..")
            return failWith(error, ERROR_INVALID_NAME);
        current += "\\" + name;
        const std::optional<std::wstring> wide = win::extendedPath(current);
        if (!wide)
            return failWith(error, ERROR_INVALID_NAME);
        PathKind kind = kindOfExtended(*wide);
        if (kind == PathKind::Link) {
            if (!removeLink(current, error))
                return false;
            kind = PathKind::Missing;
        }
        if (kind == PathKind::File || kind == PathKind::Other)
            return failWith(error, ERROR_DIRECTORY);
        if (kind == PathKind::Missing && !CreateDirectoryW(wide->c_str(), nullptr)) {
            const DWORD code = GetLastError();
            // Made by someone else meanwhile: only a real folder will do.
            if (code != ERROR_ALREADY_EXISTS || kindOfExtended(*wide) != PathKind::Folder)
                return failWith(error, code == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : code);
        }
    }
    return true;
}

} // namespace ql::platform
