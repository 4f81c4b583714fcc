#include "platform/win/winfilesystem.h"

#include "platform/filesystem.h"
#include "platform/win/winstrings.h"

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

} // namespace ql::platform
