#pragma once

// Conversions between the layer's plain string types and the wide strings of the Win32 API.

#include <optional>
#include <string>
#include <string_view>
#include <windows.h>

namespace ql::platform::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide strings are UTF-16");

inline const wchar_t *wide(const std::u16string &text)
{
    return reinterpret_cast<const wchar_t *>(text.c_str());
}

inline std::u16string fromWide(const wchar_t *text, std::size_t length)
{
    return std::u16string(reinterpret_cast<const char16_t *>(text), length);
}

// A string handed to Win32 as a null-terminated wide string must not hold a null itself: the
// call would silently act on a shorter name.
inline bool hasNull(std::u16string_view text)
{
    return text.find(u'\0') != std::u16string_view::npos;
}

// UTF-8 to UTF-16; nothing when the bytes are not valid UTF-8 or hold a null.
std::optional<std::wstring> utf8ToWide(std::string_view utf8);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string wideToUtf8(std::wstring_view text);

// The system's message text for a Win32 error code, without the trailing line break; a
// "system error N" fallback when the system has no text for it.
std::string systemErrorText(DWORD code);

} // namespace ql::platform::win
