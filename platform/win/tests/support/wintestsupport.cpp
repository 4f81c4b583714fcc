/*
 * Gives the Windows tests their scratch folders, file helpers, link makers and a way to tell a
 * started copy of the program what to do. That way is three environment variables of the current
 * process: HelperRole sets and clears them, and its static getters read them in the copy, which
 * must therefore be started while the object lives. TempFolder takes unique names from runTag and
 * a counter and ends by passing its tree to removeRecursively, which also clears up after a link
 * call that left no link. The report function carries the results of shared checks over to the
 * test kit.
 */
#include "platform/win/tests/support/wintestsupport.h"

#include "platform/win/winfilesystem.h"
#include "platform/win/winstrings.h"
#include "testkit.h"

#include <atomic>
#include <cstring>
#include <winioctl.h>

namespace ql::wintest {

std::wstring toWide(const std::string &utf8)
{
    // Text that cannot be converted comes back empty, so the caller cannot tell it from empty
    // input.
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
    // On success the call returns the length without the ending null, but for a buffer that is too
    // small it returns the size needed with it. A value of 1023 characters gives 1023 and is
    // accepted; one of 1024 gives 1025 and counts as unset.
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
    // True for a folder as well as for a file, since only the presence of attributes is asked for.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void writeText(const std::wstring &path, const std::string &bytes)
{
    // Share mode 0 keeps every other open out until the handle is closed, so a polling reader
    // cannot pick up half of the content.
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
    // Sharing write access lets this succeed beside a writer that itself shares reading. While
    // writeText holds the file the open fails and the result is empty, which a polling caller
    // takes as "not yet".
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string text(65536, '\0');
    DWORD read = 0;
    ReadFile(file, text.data(), DWORD(text.size()), &read, nullptr);
    CloseHandle(file);
    // Cuts the buffer to what arrived: a file of 5 bytes gives 5, and a failed read leaves the
    // count at 0 and gives an empty text.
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
    // A null value removes the variable, so without a value the started copy cannot see one left
    // from earlier.
    SetEnvironmentVariableW(ValueVariable, value.empty() ? nullptr : value.c_str());
}

HelperRole::~HelperRole()
{
    // The variables are removed, not put back to what they were, so two of these objects must not
    // overlap: the end of one would clear the role of the other.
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
    // Computed once, so every call in this process returns the same text although the tick count
    // moves on. Process 4120 at tick 98765 gives "4120-98765"; the ticks tell apart two runs that
    // happen to get the same process id.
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
    // A result above MAX_PATH is the size that would have been needed, not a length. The empty
    // return then leaves the TempFolder without a folder.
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
    // Shared by both constructors, as the default one delegates here, so several folders of one
    // run get names ending in -0, -1 and so on.
    static std::atomic<int> counter { 0 };
    if (parent.empty())
        return;
    const std::u16string tag = runTag();
    std::wstring path = parent + (parent.back() == L'\\' ? L"" : L"\\") + L"ql-wintest-"
        + std::wstring(tag.begin(), tag.end()) + L"-" + std::to_wstring(counter++);
    // The path is kept only when this call created the folder. An existing folder makes the call
    // fail, so the destructor cannot delete something this object did not make.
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
    // Nothing to remove counts as success, so callers need not check first.
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // DeleteFileW refuses a read-only file, so the attributes are reset first.
        SetFileAttributesW(extended->c_str(), FILE_ATTRIBUTE_NORMAL);
        return DeleteFileW(extended->c_str()) != FALSE;
    }
    // A junction or a link to a folder goes itself; what it points to is not ours.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return RemoveDirectoryW(extended->c_str()) != FALSE;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((*extended + L"\\*").c_str(), &entry);
    bool ok = true;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            // The recursive call stands before "&& ok" so that it still runs after an earlier
            // failure; the other way round, one stuck entry would leave all its later siblings in
            // place.
            ok = removeRecursively(*extended + L"\\" + name) && ok;
        } while (FindNextFileW(find, &entry));
        // The search holds the folder open, so it must end before the folder can be removed.
        FindClose(find);
    }
    return RemoveDirectoryW(extended->c_str()) != FALSE && ok;
}

void report(const conformance::Checker &check)
{
    // Passed as not fatal: a fatal one would throw at the first failure and lose the rest.
    for (const conformance::Failure &f : check.failures())
        testkit::fail(f.file, f.line, f.message, false);
    for (const std::string &reason : check.skipped())
        testkit::note("not exercised: " + reason);
}

namespace {

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

// The mount-point form of the documented reparse data buffer: the header, then the substitute
// and print names one after the other, each ending in a null.
struct MountPointHeader
{
    // The first three fields take 8 bytes and are not counted in reparseDataLength. Name offsets
    // and lengths are in bytes, offsets count from the end of this 16-byte header, and lengths
    // leave out the ending null.
    DWORD reparseTag;
    WORD reparseDataLength;
    WORD reserved;
    WORD substituteNameOffset;
    WORD substituteNameLength;
    WORD printNameOffset;
    WORD printNameLength;
};

std::string lastErrorText()
{
    // Must run directly after the failed call, before CloseHandle or another system call can
    // replace the error code.
    return platform::win::systemErrorText(GetLastError());
}

// A link call that reports success must have left a reparse point at the name: Wine's
// CreateSymbolicLinkW, for one, says it made a link and makes nothing.
bool isReparsePoint(const std::wstring &path, std::string *why)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    *why = attributes == INVALID_FILE_ATTRIBUTES
        ? "the system reported a link made, and nothing is at its name"
        : "the system reported a link made, and shows no reparse point at its name";
    // Clears away whatever the call left instead of a link, so that later steps do not take it for
    // one.
    removeRecursively(path);
    return false;
}

} // namespace

bool makeJunction(const std::string &target, const std::string &link, std::string *why)
{
    const std::optional<std::wstring> to = platform::win::extendedPath(target);
    const std::optional<std::wstring> at = platform::win::extendedPath(link);
    if (!to || !at) {
        *why = "invalid name";
        return false;
    }
    const std::wstring print = to->substr(4); // without "\\?\"
    const std::wstring substitute = L"\\??\\" + print;
    // For the target C:\t the print name has 4 characters and the substitute name 8, so the names
    // take (8 + 1 + 4 + 1) * 2 = 28 bytes. The buffer is then 44 bytes, reparseDataLength 36 and
    // printNameOffset 18.
    const std::size_t nameBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::string buffer(sizeof(MountPointHeader) + nameBytes, '\0');
    MountPointHeader header = {};
    header.reparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    header.reparseDataLength = WORD(8 + nameBytes);
    header.substituteNameOffset = 0;
    header.substituteNameLength = WORD(substitute.size() * sizeof(wchar_t));
    header.printNameOffset = WORD((substitute.size() + 1) * sizeof(wchar_t));
    header.printNameLength = WORD(print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data(), &header, sizeof header);
    std::memcpy(buffer.data() + sizeof header, substitute.c_str(),
                (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + sizeof header + header.printNameOffset, print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));

    // A junction is a reparse point set on an empty folder, so the folder comes first. This fails
    // when the name is taken, which keeps an existing folder from being turned into a junction.
    if (!CreateDirectoryW(at->c_str(), nullptr)) {
        *why = lastErrorText();
        return false;
    }
    // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS; the other flag opens the entry itself
    // instead of following it.
    const HANDLE handle
        = CreateFileW(at->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool made = false;
    if (handle != INVALID_HANDLE_VALUE) {
        DWORD returned = 0;
        made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()),
                               nullptr, 0, &returned, nullptr);
        if (!made)
            *why = lastErrorText();
        CloseHandle(handle);
    } else {
        *why = lastErrorText();
    }
    if (!made) {
        // Takes the still plain folder away again, so a refused junction leaves nothing at the
        // name.
        RemoveDirectoryW(at->c_str());
        return false;
    }
    return isReparsePoint(*at, why);
}

bool makeSymbolicLink(const std::string &target, const std::string &link, bool folder,
                      std::string *why)
{
    const std::optional<std::wstring> to = platform::win::extendedPath(target);
    const std::optional<std::wstring> at = platform::win::extendedPath(link);
    if (!to || !at) {
        *why = "invalid name";
        return false;
    }
    // Windows has separate link kinds for files and folders and does not check the target here, so
    // `folder` must match what the target is.
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0)
        | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkW(at->c_str(), to->c_str(), flags))
        return isReparsePoint(*at, why);
    *why = lastErrorText();
    return false;
}

} // namespace ql::wintest
