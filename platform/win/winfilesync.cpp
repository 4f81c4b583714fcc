#include "platform/filesync.h"
#include "platform/win/winfilesystem.h"
#include "platform/win/winstrings.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace ql::platform {

namespace {

// FlushFileBuffers waits for one file at a time; a few at once keep the disk's queue full.
constexpr std::size_t MaxFlushThreads = 8;
constexpr std::size_t FilesPerThread = 16;

DWORD flushFile(const std::string &path)
{
    const std::optional<std::wstring> wide = win::extendedPath(path);
    if (!wide)
        return ERROR_INVALID_NAME;
    // A link is not followed: only a file of our own is flushed.
    const HANDLE file = CreateFileW(wide->c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD code = ERROR_SUCCESS;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)
        && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        code = ERROR_CANT_ACCESS_FILE;
    } else if (!FlushFileBuffers(file)) {
        code = GetLastError();
    }
    CloseHandle(file);
    return code;
}

} // namespace

void startWriteBack(const std::string &)
{
    // The system's lazy writer starts on its own; the batch's flush waits for it.
}

bool syncFiles(const std::vector<std::string> &paths, std::string *error, std::size_t *failed)
{
    std::atomic<std::size_t> next { 0 };
    std::mutex mutex;
    std::size_t firstFailed = paths.size();
    DWORD firstCode = ERROR_SUCCESS;
    const auto work = [&] {
        for (;;) {
            const std::size_t i = next++;
            if (i >= paths.size())
                return;
            {
                std::lock_guard lock(mutex);
                if (firstFailed < i)
                    return; // an earlier file failed: the batch ends there
            }
            const DWORD code = flushFile(paths[i]);
            if (code != ERROR_SUCCESS) {
                std::lock_guard lock(mutex);
                if (i < firstFailed) {
                    firstFailed = i;
                    firstCode = code;
                }
            }
        }
    };
    const std::size_t threads
        = std::clamp<std::size_t>(paths.size() / FilesPerThread, 1, MaxFlushThreads);
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (std::thread &helper : helpers)
        helper.join();
    if (firstFailed == paths.size())
        return true;
    if (error)
        *error = win::systemErrorText(firstCode);
    if (failed)
        *failed = firstFailed;
    return false;
}

} // namespace ql::platform
