#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/win/winstrings.h"

#include <shellapi.h>
#include <windows.h>

namespace ql::platform {

namespace {

bool shellOpen(const std::string &target)
{
    const std::optional<std::wstring> wide = win::utf8ToWide(target);
    if (!wide || wide->empty())
        return false;
    // ShellExecute reports success by a value above 32.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

std::string windowsFolder()
{
    wchar_t buffer[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return "C:\\Windows";
    return win::wideToUtf8(std::wstring_view(buffer, length));
}

class WinDesktop final : public Desktop
{
public:
    bool openFolder(const std::string &folder) override { return shellOpen(folder); }
    bool openLink(const std::string &url) override { return shellOpen(url); }
    bool showInFolder(const std::string &file) override
    {
        // A new Explorer window with the file selected; "/select," and the path are two
        // arguments, quoted as Explorer's own parser expects.
        return startDetached(windowsFolder() + "\\explorer.exe", { "/select,", file },
                             std::string());
    }
};

} // namespace

std::unique_ptr<Desktop> createSystemDesktop()
{
    return std::make_unique<WinDesktop>();
}

} // namespace ql::platform
