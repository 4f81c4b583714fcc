#include "platform/win/tests/support/wintestsupport.h"

#include "platform/win/winfilesystem.h"
#include "platform/win/winstrings.h"
#include "testkit.h"

#include <atomic>

namespace ql::wintest {

std::wstring toWide(const std::string &utf8)
{
    return platform::win::utf8ToWide(utf8).value_or(std::wstring());
}

std::string toUtf8(const std::wstring &text)
{
    return platform::win::wideToUtf8(text);
}

std::wstring environmentVariable(const wchar_t *name)
{
    wchar_t value[1024] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, 1024);
    return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

std::wstring ownProgram()
{
    wchar_t path[MAX_PATH * 4] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return std::wstring(path, length);
}

bool fileExists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void writeText(const std::wstring &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::string readText(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string text(65536, '\0');
    DWORD read = 0;
    ReadFile(file, text.data(), DWORD(text.size()), &read, nullptr);
    CloseHandle(file);
    text.resize(read);
    return text;
}

namespace {

const wchar_t RoleVariable[] = L"QL_WINTEST_ROLE";
const wchar_t FolderVariable[] = L"QL_WINTEST_FOLDER";
const wchar_t ValueVariable[] = L"QL_WINTEST_VALUE";

} // namespace

HelperRole::HelperRole(const wchar_t *role, const std::wstring &folder, const std::wstring &value)
{
    SetEnvironmentVariableW(RoleVariable, role);
    SetEnvironmentVariableW(FolderVariable, folder.c_str());
    SetEnvironmentVariableW(ValueVariable, value.empty() ? nullptr : value.c_str());
}

HelperRole::~HelperRole()
{
    SetEnvironmentVariableW(RoleVariable, nullptr);
    SetEnvironmentVariableW(FolderVariable, nullptr);
    SetEnvironmentVariableW(ValueVariable, nullptr);
}

std::wstring HelperRole::role()
{
    return environmentVariable(RoleVariable);
}

std::wstring HelperRole::folder()
{
    return environmentVariable(FolderVariable);
}

std::wstring HelperRole::value()
{
    return environmentVariable(ValueVariable);
}

std::u16string runTag()
{
    static const std::u16string tag = [] {
        const std::wstring text
            = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        return std::u16string(text.begin(), text.end());
    }();
    return tag;
}

namespace {

std::wstring accountTempPath()
{
    wchar_t base[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH)
        return std::wstring();
    return std::wstring(base, length);
}

} // namespace

TempFolder::TempFolder()
    : TempFolder(accountTempPath())
{
}

TempFolder::TempFolder(const std::wstring &parent)
{
    static std::atomic<int> counter { 0 };
    if (parent.empty())
        return;
    const std::u16string tag = runTag();
    std::wstring path = parent + (parent.back() == L'\\' ? L"" : L"\\") + L"ql-wintest-"
        + std::wstring(tag.begin(), tag.end()) + L"-" + std::to_wstring(counter++);
    if (CreateDirectoryW(path.c_str(), nullptr))
        m_path = path;
}

TempFolder::~TempFolder()
{
    if (!m_path.empty())
        removeRecursively(m_path);
}

std::string TempFolder::utf8Path() const
{
    return toUtf8(m_path);
}

bool removeRecursively(const std::wstring &path)
{
    const std::optional<std::wstring> extended = platform::win::extendedPath(toUtf8(path));
    if (!extended)
        return false;
    const DWORD attributes = GetFileAttributesW(extended->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetFileAttributesW(extended->c_str(), FILE_ATTRIBUTE_NORMAL);
        return DeleteFileW(extended->c_str()) != FALSE;
    }
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((*extended + L"\\*").c_str(), &entry);
    bool ok = true;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            ok = removeRecursively(*extended + L"\\" + name) && ok;
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    return RemoveDirectoryW(extended->c_str()) != FALSE && ok;
}

void report(const conformance::Checker &check)
{
    for (const conformance::Failure &f : check.failures())
        testkit::fail(f.file, f.line, f.message, false);
}

} // namespace ql::wintest
