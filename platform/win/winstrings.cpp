/*
 * Converts text between UTF-8 and UTF-16 with the Win32 calls and turns system error codes into
 * UTF-8 messages. Both conversions call the API twice, first without a buffer to learn the length,
 * then to fill a string of exactly that size. systemErrorText builds on wideToUtf8.
 */
#include "platform/win/winstrings.h"

#include <climits>

namespace ql::platform::win {

std::optional<std::wstring> utf8ToWide(std::string_view utf8)
{
    // The API fails on a length of 0, so empty text is answered here and stays distinct from the
    // nullopt of a failure.
    if (utf8.empty())
        return std::wstring();
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)
        || utf8.find('\0') != std::string_view::npos)
        return std::nullopt;
    const int size = static_cast<int>(utf8.size());
    const int length
        = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length <= 0)
        return std::nullopt;
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), length)
        != length)
        return std::nullopt;
    return out;
}

std::string wideToUtf8(std::wstring_view text)
{
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
        return std::string();
    const int size = static_cast<int>(text.size());
    const int length
        = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::string systemErrorText(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    // When the call fails, buffer is still null and the view is empty, which leads to the numbered
    // fallback.
    std::wstring_view text(buffer ? buffer : L"", buffer ? length : 0);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.remove_suffix(1);
    std::string result = wideToUtf8(text);
    // The view points into this buffer, so it is freed after the conversion.
    if (buffer)
        LocalFree(buffer);
    if (result.empty())
        result = "system error " + std::to_string(code);
    return result;
}

} // namespace ql::platform::win
