/*
 * Builds a pipe name that is stable for one account and differs between accounts, by appending the
 * account's SID string to the caller's prefix.
 */
#include "platform/identity.h"
#include "platform/win/winstrings.h"

#include <sddl.h>
#include <vector>

namespace ql::platform {

std::string currentAccountId()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::string();
    DWORD size = 0;
    // This call is meant to fail: it only stores the needed byte count, and a size still 0 leaves
    // the id empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::string id;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer.data());
        wchar_t *text = nullptr;
        if (ConvertSidToStringSidW(user->User.Sid, &text)) {
            id = win::wideToUtf8(text);
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return id;
}

std::optional<std::string> singleInstanceName(const std::string &prefix, std::string *error)
{
    // The pipe's name below \\.\pipe\ may hold any character but a backslash, up to 256 in all.
    constexpr std::size_t maxPipeName = 256;
    // The explicit length 3 keeps the null character in the set; a plain literal would end before
    // it.
    if (prefix.empty() || prefix.find_first_of(std::string("\\/\0", 3)) != std::string::npos) {
        if (error)
            *error = "invalid single-instance name prefix";
        return std::nullopt;
    }
    const std::string account = currentAccountId();
    // Without the SID, accounts using the same prefix would share one name.
    if (account.empty()) {
        if (error)
            *error = "cannot determine the account's identity";
        return std::nullopt;
    }
    // Prefix "app-" with SID S-1-5-18 gives \\.\pipe\app-S-1-5-18, 21 characters, the leading 9
    // counting towards the limit.
    std::string name = "\\\\.\\pipe\\" + prefix + account;
    // The limit counts UTF-16 characters, not the UTF-8 bytes of the name.
    const std::optional<std::wstring> wideName = win::utf8ToWide(name);
    if (!wideName) {
        if (error)
            *error = "invalid single-instance name prefix";
        return std::nullopt;
    }
    if (wideName->size() > maxPipeName) {
        if (error)
            *error = "single-instance name too long";
        return std::nullopt;
    }
    return name;
}

} // namespace ql::platform
