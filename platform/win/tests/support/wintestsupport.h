#pragma once

// What the Windows backend's tests share: a private temporary folder, unique names for
// credentials and registry keys, and the bridge from the shared case tables to the kit.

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

// Hands every failure a shared case collected to the kit, with its file and line.
void report(const conformance::Checker &check);

} // namespace ql::wintest
