#include "platform/filestamp.h"
#include "platform/win/winfilesystem.h"

#include <windows.h>

namespace ql::platform {

namespace {

// FILETIME counts 100 ns steps from 1601; 11644473600 s lie between 1601 and 1970.
std::int64_t nanoseconds(const FILETIME &time)
{
    const std::int64_t ticks
        = (std::int64_t(time.dwHighDateTime) << 32) | std::int64_t(time.dwLowDateTime);
    return (ticks - 116444736000000000LL) * 100;
}

} // namespace

FileStamp fileStamp(const std::string &path)
{
    FileStamp stamp;
    const std::optional<std::wstring> name = win::extendedPath(path);
    if (!name)
        return stamp;
    // The attributes without opening a handle, which costs far more; they describe a link
    // itself, so a link is opened to stamp what it leads to.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(name->c_str(), GetFileExInfoStandard, &data))
        return stamp;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        const HANDLE file
            = CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return stamp;
        BY_HANDLE_FILE_INFORMATION info;
        const bool read = GetFileInformationByHandle(file, &info);
        CloseHandle(file);
        if (!read)
            return stamp;
        data.dwFileAttributes = info.dwFileAttributes;
        data.ftCreationTime = info.ftCreationTime;
        data.ftLastWriteTime = info.ftLastWriteTime;
        data.nFileSizeHigh = info.nFileSizeHigh;
        data.nFileSizeLow = info.nFileSizeLow;
        stamp.identity = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    stamp.exists = true;
    stamp.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!stamp.folder)
        stamp.size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.modified = nanoseconds(data.ftLastWriteTime);
    // A file copied over keeps its modification time but is created anew.
    stamp.changed = nanoseconds(data.ftCreationTime);
    return stamp;
}

std::int64_t fileClockNow()
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return nanoseconds(now);
}

} // namespace ql::platform
