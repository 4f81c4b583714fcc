// The registry backend against the raw Win32 calls: where the 32-bit view lives, the stored
// types and sizes, values other programs wrote, and the inputs it refuses.
#include "platform/registry.h"
#include "support/wintestsupport.h"
#include "testkit.h"

#include <cstring>

using namespace ql;
using platform::RegistryRoot;
using platform::RegistryView;

namespace {

const wchar_t *w(const std::u16string &text)
{
    return reinterpret_cast<const wchar_t *>(text.c_str());
}

// A key of this case's own below HKCU or HKLM "Software", removed in both views at the end.
class TestKey
{
public:
    explicit TestKey(const char16_t *name)
        : m_path(u"Software\\QuorLaunchWinTest\\" + wintest::runTag() + u"\\" + name)
    {
    }
    ~TestKey()
    {
        for (HKEY root : { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE }) {
            for (REGSAM view : { KEY_WOW64_64KEY, KEY_WOW64_32KEY }) {
                HKEY key = nullptr;
                if (RegOpenKeyExW(root, w(m_path), 0, DELETE | KEY_ALL_ACCESS | view, &key)
                    == ERROR_SUCCESS) {
                    RegDeleteTreeW(key, nullptr);
                    RegCloseKey(key);
                    RegDeleteKeyExW(root, w(m_path), view, 0);
                }
                // The run's parent keys go with their last child (a key with subkeys stays).
                RegDeleteKeyExW(root, w(u"Software\\QuorLaunchWinTest\\" + wintest::runTag()), view,
                                0);
                RegDeleteKeyExW(root, L"Software\\QuorLaunchWinTest", view, 0);
            }
        }
    }
    const std::u16string &path() const { return m_path; }

private:
    std::u16string m_path;
};

struct RawValue
{
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

std::optional<RawValue> rawValue(HKEY root, REGSAM view, const std::u16string &key,
                                 const wchar_t *name)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, w(key), 0, KEY_QUERY_VALUE | view, &handle) != ERROR_SUCCESS)
        return std::nullopt;
    RawValue value;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(handle, name, nullptr, &value.type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        value.data.resize(size);
        status = RegQueryValueExW(handle, name, nullptr, &value.type, value.data.data(), &size);
        value.data.resize(size);
    }
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

bool rawSet(HKEY root, const std::u16string &key, const wchar_t *name, DWORD type, const void *data,
            DWORD size)
{
    HKEY handle = nullptr;
    if (RegCreateKeyExW(root, w(key), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr)
        != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExW(handle, name, 0, type, static_cast<const BYTE *>(data), size)
        == ERROR_SUCCESS;
    RegCloseKey(handle);
    return ok;
}

bool rawKeyExists(HKEY root, REGSAM view, const std::u16string &key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, w(key), 0, KEY_QUERY_VALUE | view, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

} // namespace

QL_TEST_CASE(registryStoredTypesAndSizes)
{
    const auto registry = platform::createSystemRegistry();
    const TestKey key(u"types");
    REQUIRE(registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default, key.path(),
                                  u"Text", u"abc"));
    REQUIRE(registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default, key.path(), u"",
                                  u""));
    REQUIRE(registry->writeDword(RegistryRoot::CurrentUser, RegistryView::Default, key.path(),
                                 u"Number", 0x01020304));

    const std::optional<RawValue> text = rawValue(HKEY_CURRENT_USER, 0, key.path(), L"Text");
    REQUIRE(text.has_value());
    CHECK_EQ(text->type, static_cast<DWORD>(REG_SZ));
    // The terminator is part of the stored size.
    CHECK_EQ(text->data.size(), 4 * sizeof(wchar_t));
    // An empty string is one null character, not an absent value.
    const std::optional<RawValue> empty = rawValue(HKEY_CURRENT_USER, 0, key.path(), nullptr);
    REQUIRE(empty.has_value());
    CHECK_EQ(empty->type, static_cast<DWORD>(REG_SZ));
    CHECK_EQ(empty->data.size(), sizeof(wchar_t));
    const std::optional<RawValue> number = rawValue(HKEY_CURRENT_USER, 0, key.path(), L"Number");
    REQUIRE(number.has_value());
    CHECK_EQ(number->type, static_cast<DWORD>(REG_DWORD));
    REQUIRE_EQ(number->data.size(), sizeof(DWORD));
    DWORD stored = 0;
    std::memcpy(&stored, number->data.data(), sizeof(stored));
    CHECK_EQ(stored, 0x01020304u);
}

QL_TEST_CASE(registryValuesOfOtherPrograms)
{
    const auto registry = platform::createSystemRegistry();
    const TestKey key(u"foreign");
    // Programs may store a string without its terminator; it still reads whole.
    const wchar_t unterminated[] = { L'a', L'b', L'c' };
    REQUIRE(rawSet(HKEY_CURRENT_USER, key.path(), L"NoNull", REG_SZ, unterminated,
                   sizeof(unterminated)));
    CHECK(registry->readString(RegistryRoot::CurrentUser, RegistryView::Default, key.path(),
                               u"NoNull")
          == u"abc");
    // Others store the whole buffer they filled, padding and all: the text ends at its first
    // null, as every reader of a REG_SZ sees it, and never carries the padding along.
    const wchar_t padded[] = { L'a', L'b', L'c', L'\0', L'\0', L'\0' };
    REQUIRE(rawSet(HKEY_CURRENT_USER, key.path(), L"Padded", REG_SZ, padded, sizeof(padded)));
    CHECK(registry->readString(RegistryRoot::CurrentUser, RegistryView::Default, key.path(),
                               u"Padded")
          == u"abc");
    const wchar_t twoStrings[] = { L'a', L'b', L'\0', L'x', L'y', L'\0' };
    REQUIRE(rawSet(HKEY_CURRENT_USER, key.path(), L"TwoStrings", REG_SZ, twoStrings,
                   sizeof(twoStrings)));
    CHECK(registry->readString(RegistryRoot::CurrentUser, RegistryView::Default, key.path(),
                               u"TwoStrings")
          == u"ab");
    // An expandable string (uninstall entries use them) reads with its variables expanded, as
    // RegGetValueW gives a string restricted to REG_SZ.
    const wchar_t expandable[] = L"%SystemRoot%\\x";
    REQUIRE(rawSet(HKEY_CURRENT_USER, key.path(), L"Expand", REG_EXPAND_SZ, expandable,
                   sizeof(expandable)));
    const std::optional<std::u16string> expanded = registry->readString(
        RegistryRoot::CurrentUser, RegistryView::Default, key.path(), u"Expand");
    REQUIRE(expanded.has_value());
    CHECK(expanded->find(u'%') == std::u16string::npos);
    CHECK(expanded->size() > 2 && expanded->substr(expanded->size() - 2) == u"\\x");
    // Expanded, the text is far longer than stored: the read takes the size it needs.
    std::wstring manyPaths;
    for (int i = 0; i < 40; ++i)
        manyPaths += L"%PATH%;";
    REQUIRE(rawSet(HKEY_CURRENT_USER, key.path(), L"Paths", REG_EXPAND_SZ, manyPaths.c_str(),
                   static_cast<DWORD>((manyPaths.size() + 1) * sizeof(wchar_t))));
    std::wstring wanted(65536, L'\0');
    const DWORD wantedLength = ExpandEnvironmentStringsW(manyPaths.c_str(), wanted.data(),
                                                         static_cast<DWORD>(wanted.size()));
    REQUIRE(wantedLength > manyPaths.size() + 1 && wantedLength < wanted.size());
    wanted.resize(wantedLength - 1);
    const std::optional<std::u16string> paths = registry->readString(
        RegistryRoot::CurrentUser, RegistryView::Default, key.path(), u"Paths");
    REQUIRE(paths.has_value());
    CHECK(*paths == std::u16string(wanted.begin(), wanted.end()));
    // A 64-bit number is not a DWORD.
    const unsigned long long wide = 5;
    REQUIRE(rawSet(HKEY_CURRENT_USER, key.path(), L"Qword", REG_QWORD, &wide, sizeof(wide)));
    CHECK(
        !registry->readDword(RegistryRoot::CurrentUser, RegistryView::Default, key.path(), u"Qword")
             .has_value());
    const std::vector<std::u16string> names
        = registry->valueNames(RegistryRoot::CurrentUser, RegistryView::Default, key.path());
    CHECK_EQ(names.size(), 6u);
}

QL_TEST_CASE(registryLongValuesAndManyKeys)
{
    const auto registry = platform::createSystemRegistry();
    const TestKey key(u"long");
    // Far above the 1024-byte reads the association code makes itself.
    const std::u16string value(100000, u'q');
    REQUIRE(registry->writeString(RegistryRoot::CurrentUser, RegistryView::Default, key.path(),
                                  u"Long", value));
    CHECK(
        registry->readString(RegistryRoot::CurrentUser, RegistryView::Default, key.path(), u"Long")
        == value);

    const std::u16string longName(200, u'n');
    for (int i = 0; i < 300; ++i) {
        const std::wstring number = std::to_wstring(i);
        if (!CHECK(registry->writeDword(RegistryRoot::CurrentUser, RegistryView::Default,
                                        key.path() + u"\\" + longName
                                            + std::u16string(number.begin(), number.end()),
                                        u"v", 1)))
            break;
    }
    CHECK_EQ(registry->subkeys(RegistryRoot::CurrentUser, RegistryView::Default, key.path()).size(),
             300u);
}

// On 64-bit Windows the 32-bit view of HKLM\Software is the Wow6432Node key of the 64-bit one.
QL_TEST_CASE(registry32BitViewIsRedirected)
{
    const auto registry = platform::createSystemRegistry();
    const TestKey key(u"views");
    REQUIRE(registry->writeString(RegistryRoot::LocalMachine, RegistryView::View32, key.path(),
                                  u"v", u"32"));
    std::u16string redirected = key.path();
    redirected.replace(0, std::u16string(u"Software").size(), u"Software\\Wow6432Node");
    CHECK(rawKeyExists(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, redirected));
    CHECK(!rawKeyExists(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, key.path()));
    CHECK(registry->readString(RegistryRoot::LocalMachine, RegistryView::View64, redirected, u"v")
          == u"32");
    CHECK(registry->deleteTree(RegistryRoot::LocalMachine, RegistryView::View32, key.path()));
    CHECK(!rawKeyExists(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, redirected));
    // Wow6432Node's own parent keys of the run stay for the test key's destructor.
}

QL_TEST_CASE(registryRefusedInput)
{
    const auto registry = platform::createSystemRegistry();
    const TestKey key(u"refused");
    const std::u16string withNull = key.path() + std::u16string(1, u'\0') + u"tail";
    const RegistryRoot hkcu = RegistryRoot::CurrentUser;
    const RegistryView view = RegistryView::Default;
    {
        testkit::Row row("key with a null");
        CHECK(!registry->writeString(hkcu, view, withNull, u"v", u"x"));
        CHECK(!registry->writeDword(hkcu, view, withNull, u"v", 1));
        CHECK(!registry->keyExists(hkcu, view, withNull));
        // The part before the null must not have been created in its place.
        CHECK(!rawKeyExists(HKEY_CURRENT_USER, 0, key.path()));
    }
    {
        testkit::Row row("value name with a null");
        CHECK(!registry->writeString(hkcu, view, key.path(), std::u16string(u"a\0b", 3), u"x"));
        CHECK(!rawKeyExists(HKEY_CURRENT_USER, 0, key.path()));
    }
    {
        testkit::Row row("string value with a null");
        CHECK(!registry->writeString(hkcu, view, key.path(), u"v", std::u16string(u"a\0b", 3)));
        CHECK(!registry->readString(hkcu, view, key.path(), u"v").has_value());
    }
    {
        testkit::Row row("empty key path");
        // The root itself: its default value is not ours, and deleting it would take everything.
        CHECK(!registry->writeString(hkcu, view, u"", u"", u"x"));
        CHECK(!registry->deleteTree(hkcu, view, u""));
        CHECK(!registry->deleteEmptyKey(hkcu, view, u""));
        CHECK(rawKeyExists(HKEY_CURRENT_USER, 0, u"Software"));
    }
}

QL_TEST_CASE(registryReadsSystemKeys)
{
    const auto registry = platform::createSystemRegistry();
    // Present on every Windows and in every Wine prefix.
    const std::u16string key = u"Software\\Microsoft\\Windows NT\\CurrentVersion";
    CHECK(registry->keyExists(RegistryRoot::LocalMachine, RegistryView::View64, key));
    const std::optional<std::u16string> version = registry->readString(
        RegistryRoot::LocalMachine, RegistryView::View64, key, u"CurrentVersion");
    CHECK(version.has_value() && !version->empty());
    CHECK(
        !registry->subkeys(RegistryRoot::LocalMachine, RegistryView::View64, u"Software").empty());
}
