// The conversions between the layer's UTF-8 and UTF-16 strings and the Win32 wide strings:
// malformed input on either side never passes as a different text.
#include "platform/win/winstrings.h"
#include "testkit.h"

using namespace ql;

QL_TEST_CASE(utf8ToWideRefusesMalformedBytes)
{
    struct Row
    {
        const char *name;
        std::string input;
    };
    // The null row passes its length of 3, because a string built from the bare literal would stop
    // at the null and become a valid "a".
    const Row rows[] = {
        { "lone continuation byte", "a\x80z" },     { "truncated sequence", "a\xe4\xb8" },
        { "overlong slash", "a\xc0\xafz" },         { "encoded surrogate", "a\xed\xa0\x80z" },
        { "above U+10FFFF", "a\xf4\x90\x80\x80z" }, { "embedded null", std::string("a\0b", 3) },
    };
    for (const Row &r : rows) {
        testkit::Row row(r.name);
        CHECK(!platform::win::utf8ToWide(r.input).has_value());
    }
    {
        // The four characters take one, two, three and four bytes. The last lies beyond U+FFFF and
        // becomes a surrogate pair, so ten bytes give five wide units.
        testkit::Row row("valid text of every length class");
        const std::optional<std::wstring> text
            = platform::win::utf8ToWide("a\xc3\xb6\xe4\xb8\xad\xf0\x9f\x8e\xae");
        REQUIRE(text.has_value());
        CHECK(*text == std::wstring(L"a\u00f6\u4e2d\xd83c\xdfae"));
        // A refusal would turn into "x" here, so only an accepted empty text passes.
        CHECK(platform::win::utf8ToWide("").value_or(L"x").empty());
    }
}

QL_TEST_CASE(wideToUtf8ReplacesUnpairedSurrogates)
{
    struct Row
    {
        const char *name;
        std::wstring input;
        std::string expected;
    };
    // Each unpaired surrogate becomes U+FFFD, the bytes EF BF BD, and its neighbours stay: a,
    // D83C, z gives 61 EF BF BD 7A. A proper pair becomes one four-byte sequence.
    const Row rows[] = {
        { "pair", std::wstring(L"a\xd83c\xdfae"), "a\xf0\x9f\x8e\xae" },
        { "lone high surrogate", std::wstring(L"a\xd83cz"), "a\xef\xbf\xbdz" },
        { "lone low surrogate", std::wstring(L"a\xdfaez"), "a\xef\xbf\xbdz" },
        { "high surrogate at the end", std::wstring(L"ab\xd83c"), "ab\xef\xbf\xbd" },
        { "empty", std::wstring(), std::string() },
    };
    for (const Row &r : rows) {
        testkit::Row row(r.name);
        CHECK_EQ(platform::win::wideToUtf8(r.input), r.expected);
    }
}
