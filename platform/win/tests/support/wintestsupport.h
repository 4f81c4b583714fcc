#pragma once

// What the Windows backend's tests share: a private temporary folder, unique names for
// credentials and registry keys, small file and wait helpers, the helper roles a started copy
// of the test program plays, and the bridge from the shared case tables to the kit.

#include "conformancecheck.h"

#include <string>
#include <windows.h>

namespace ql::wintest {

// A new empty folder below the account's temporary folder, removed with all its content
// (also paths beyond 260 characters) when the object goes.
class TempFolder
{
public:
    TempFolder();
    // Below `parent` instead.
    explicit TempFolder(const std::wstring &parent);
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    bool isValid() const { return !m_path.empty(); }
    // Absolute, with backslashes, without the extended-length prefix.
    const std::wstring &path() const { return m_path; }
    std::string utf8Path() const;

private:
    std::wstring m_path;
};

// Removes a file or a folder tree; paths may exceed 260 characters.
bool removeRecursively(const std::wstring &path);

// A text unique to this run of the program, for credential targets and registry keys.
std::u16string runTag();

std::wstring toWide(const std::string &utf8);
std::string toUtf8(const std::wstring &text);

// The value of an environment variable of this process; empty when it is unset or longer
// than 1023 characters.
std::wstring environmentVariable(const wchar_t *name);

// The full path of this test program's own executable.
std::wstring ownProgram();

bool fileExists(const std::wstring &path);

// Writes `bytes` as the whole content of the file at `path`; does nothing when it cannot be
// created (the reader's wait then fails and names the case).
void writeText(const std::wstring &path, const std::string &bytes);

// The content of the file at `path`, at most 64 KiB, read while others may still write it;
// empty when it does not exist.
std::string readText(const std::wstring &path);

// Polls `condition` until it holds or `timeoutMs` has passed; false when it never held.
template<typename Condition> bool waitFor(Condition condition, DWORD timeoutMs = 20000)
{
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (!condition()) {
        if (GetTickCount64() > end)
            return false;
        Sleep(20);
    }
    return true;
}

// A case starts a copy of this program with the name of its helper case as the only filter;
// children inherit the environment, so the role set here for the lifetime of the object tells
// that copy what to do, in which folder, with which value. Roles are unique across the
// program's files. In the normal run no role is set and every helper case does nothing.
class HelperRole
{
public:
    HelperRole(const wchar_t *role, const std::wstring &folder, const std::wstring &value = L"");
    ~HelperRole();
    HelperRole(const HelperRole &) = delete;
    HelperRole &operator=(const HelperRole &) = delete;

    // What this process was started to do: the role, its folder and value, empty when unset.
    static std::wstring role();
    static std::wstring folder();
    static std::wstring value();
};

// Hands every failure a shared case collected to the kit, with its file and line, and notes
// what it could not exercise.
void report(const conformance::Checker &check);

// Makes `link` (which must not exist) a junction to the folder `target`; false with the
// system's reason when the file system refuses one.
bool makeJunction(const std::string &target, const std::string &link, std::string *why);
// Makes `link` a symbolic link to `target`, a folder or a file; false with the system's reason.
bool makeSymbolicLink(const std::string &target, const std::string &link, bool folder,
                      std::string *why);

} // namespace ql::wintest
