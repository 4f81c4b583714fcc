#include "platform/filehold.h"
#include "platform/win/winstrings.h"

#include <windows.h>

namespace ql::platform {

namespace {

// The share mode admits readers only: while the handle is open, nobody can write, replace,
// rename or delete the file, so what was checked is what runs.
class WinFileHold final : public FileHold
{
public:
    explicit WinFileHold(HANDLE file)
        : m_file(file)
    {
    }
    ~WinFileHold() override { CloseHandle(m_file); }
    WinFileHold(const WinFileHold &) = delete;
    WinFileHold &operator=(const WinFileHold &) = delete;

    bool unchanged() override { return true; }

private:
    HANDLE m_file;
};

} // namespace

std::unique_ptr<FileHold> holdFile(const std::string &path, std::string *error)
{
    const std::optional<std::wstring> wide = win::utf8ToWide(path);
    if (!wide || wide->empty()) {
        if (error)
            *error = win::systemErrorText(ERROR_INVALID_NAME);
        return nullptr;
    }
    HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (error)
            *error = win::systemErrorText(GetLastError());
        return nullptr;
    }
    return std::make_unique<WinFileHold>(file);
}

} // namespace ql::platform
