#include "platform/registry.h"
#include "platform/win/winstrings.h"

#include <algorithm>
#include <string_view>

namespace ql::platform {

namespace {

using win::hasNull;
using win::wide;

// Closes a registry key handle when it goes out of scope.
class KeyHandle
{
public:
    KeyHandle() = default;
    ~KeyHandle()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    KeyHandle(const KeyHandle &) = delete;
    KeyHandle &operator=(const KeyHandle &) = delete;

    HKEY *out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

HKEY rootKey(RegistryRoot root)
{
    return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

REGSAM viewFlag(RegistryView view)
{
    switch (view) {
    case RegistryView::View64:
        return KEY_WOW64_64KEY;
    case RegistryView::View32:
        return KEY_WOW64_32KEY;
    case RegistryView::Default:
        break;
    }
    return 0;
}

// The documented limits: a key name component of at most 255 characters, 512 levels, a value
// name of at most 16383 characters. Some systems (Wine among them) let longer names through;
// refusing them here keeps every backend alike.
constexpr std::size_t maxKeyNameLength = 255;
constexpr std::size_t maxDepth = 512;
constexpr std::size_t maxValueNameLength = 16383;

// The key path as Win32 is to see it, without its one optional trailing backslash; nothing when
// it is malformed (a null, a leading backslash, an empty or overlong component). An empty
// result names the root itself.
std::optional<std::u16string> keyPath(const std::u16string &key)
{
    if (hasNull(key))
        return std::nullopt;
    std::u16string path = key;
    if (!path.empty() && path.back() == u'\\')
        path.pop_back();
    if (path.empty())
        return path;
    std::size_t depth = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find(u'\\', start);
        const std::size_t length = (end == std::u16string::npos ? path.size() : end) - start;
        if (length == 0 || length > maxKeyNameLength || ++depth > maxDepth)
            return std::nullopt;
        if (end == std::u16string::npos)
            return path;
        start = end + 1;
    }
}

bool validValueName(const std::u16string &name)
{
    return !hasNull(name) && name.size() <= maxValueNameLength;
}

class WinRegistry final : public Registry
{
public:
    std::optional<std::u16string> readString(RegistryRoot root, RegistryView view,
                                             const std::u16string &key,
                                             const std::u16string &name) override
    {
        KeyHandle handle;
        if (!validValueName(name) || !open(root, view, key, KEY_QUERY_VALUE, handle))
            return std::nullopt;
        // Restricted to REG_SZ, RegGetValueW also gives REG_EXPAND_SZ values, expanded, so the
        // size it first names may be too small; a refused read names the size it needs. The
        // value may also grow between two reads.
        DWORD size = 0;
        LSTATUS status = RegGetValueW(handle.get(), nullptr, valueName(name), RRF_RT_REG_SZ,
                                      nullptr, nullptr, &size);
        if (status != ERROR_SUCCESS)
            return std::nullopt;
        std::wstring buffer;
        for (int attempt = 0; attempt < 8; ++attempt) {
            buffer.assign(size / sizeof(wchar_t) + 1, L'\0');
            size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
            status = RegGetValueW(handle.get(), nullptr, valueName(name), RRF_RT_REG_SZ, nullptr,
                                  buffer.data(), &size);
            if (status == ERROR_MORE_DATA)
                continue;
            if (status != ERROR_SUCCESS)
                return std::nullopt;
            // RegGetValueW guarantees a terminator, but other programs often store their whole
            // buffer, padding included: the text ends at its first null, as for any reader.
            const std::size_t stored = std::min<std::size_t>(size / sizeof(wchar_t), buffer.size());
            const std::size_t length = std::wstring_view(buffer.data(), stored).find(L'\0');
            return win::fromWide(buffer.data(),
                                 length == std::wstring_view::npos ? stored : length);
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> readDword(RegistryRoot root, RegistryView view,
                                           const std::u16string &key,
                                           const std::u16string &name) override
    {
        KeyHandle handle;
        if (!validValueName(name) || !open(root, view, key, KEY_QUERY_VALUE, handle))
            return std::nullopt;
        DWORD value = 0;
        DWORD size = sizeof(value);
        if (RegGetValueW(handle.get(), nullptr, valueName(name), RRF_RT_REG_DWORD, nullptr, &value,
                         &size)
            != ERROR_SUCCESS)
            return std::nullopt;
        return static_cast<std::uint32_t>(value);
    }

    bool writeString(RegistryRoot root, RegistryView view, const std::u16string &key,
                     const std::u16string &name, const std::u16string &value) override
    {
        // A REG_SZ ends at its first null: such a value would read back cut short.
        if (hasNull(value) || (value.size() + 1) * sizeof(wchar_t) > MAXDWORD)
            return false;
        KeyHandle handle;
        if (!validValueName(name) || !create(root, view, key, handle))
            return false;
        const DWORD size = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        return RegSetValueExW(handle.get(), valueName(name), 0, REG_SZ,
                              reinterpret_cast<const BYTE *>(wide(value)), size)
            == ERROR_SUCCESS;
    }

    bool writeDword(RegistryRoot root, RegistryView view, const std::u16string &key,
                    const std::u16string &name, std::uint32_t value) override
    {
        KeyHandle handle;
        if (!validValueName(name) || !create(root, view, key, handle))
            return false;
        const DWORD data = value;
        return RegSetValueExW(handle.get(), valueName(name), 0, REG_DWORD,
                              reinterpret_cast<const BYTE *>(&data), sizeof(data))
            == ERROR_SUCCESS;
    }

    bool deleteValue(RegistryRoot root, RegistryView view, const std::u16string &key,
                     const std::u16string &name) override
    {
        KeyHandle handle;
        if (!validValueName(name) || !open(root, view, key, KEY_SET_VALUE, handle))
            return false;
        return RegDeleteValueW(handle.get(), valueName(name)) == ERROR_SUCCESS;
    }

    bool deleteTree(RegistryRoot root, RegistryView view, const std::u16string &key) override
    {
        // An empty path would name the root itself and wipe everything below it.
        const std::optional<std::u16string> path = keyPath(key);
        if (!path || path->empty())
            return false;
        {
            KeyHandle handle;
            if (!open(root, view, *path,
                      DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE, handle))
                return false;
            // Empties the key through the handle, so the view it was opened in holds for the
            // subkeys too.
            if (RegDeleteTreeW(handle.get(), nullptr) != ERROR_SUCCESS)
                return false;
        }
        return RegDeleteKeyExW(rootKey(root), wide(*path), viewFlag(view), 0) == ERROR_SUCCESS;
    }

    bool deleteEmptyKey(RegistryRoot root, RegistryView view, const std::u16string &key) override
    {
        const std::optional<std::u16string> path = keyPath(key);
        if (!path || path->empty())
            return false;
        {
            KeyHandle handle;
            if (!open(root, view, *path, KEY_QUERY_VALUE, handle))
                return false;
            DWORD subkeyCount = 0;
            DWORD valueCount = 0;
            if (RegQueryInfoKeyW(handle.get(), nullptr, nullptr, nullptr, &subkeyCount, nullptr,
                                 nullptr, &valueCount, nullptr, nullptr, nullptr, nullptr)
                != ERROR_SUCCESS)
                return false;
            if (subkeyCount != 0 || valueCount != 0)
                return false;
        }
        return RegDeleteKeyExW(rootKey(root), wide(*path), viewFlag(view), 0) == ERROR_SUCCESS;
    }

    bool keyExists(RegistryRoot root, RegistryView view, const std::u16string &key) override
    {
        const std::optional<std::u16string> path = keyPath(key);
        if (!path)
            return false;
        HKEY handle = nullptr;
        const LSTATUS status = RegOpenKeyExW(rootKey(root), wide(*path), 0,
                                             KEY_QUERY_VALUE | viewFlag(view), &handle);
        if (status == ERROR_SUCCESS)
            RegCloseKey(handle);
        // A key this account may not read still exists.
        return status == ERROR_SUCCESS || status == ERROR_ACCESS_DENIED;
    }

    std::vector<std::u16string> subkeys(RegistryRoot root, RegistryView view,
                                        const std::u16string &key) override
    {
        KeyHandle handle;
        if (!open(root, view, key, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, handle))
            return {};
        DWORD maxLength = 0;
        if (RegQueryInfoKeyW(handle.get(), nullptr, nullptr, nullptr, nullptr, &maxLength, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr)
            != ERROR_SUCCESS)
            return {};
        return enumerateNames(maxLength, [&](DWORD index, wchar_t *buffer, DWORD *length) {
            return RegEnumKeyExW(handle.get(), index, buffer, length, nullptr, nullptr, nullptr,
                                 nullptr);
        });
    }

    std::vector<std::u16string> valueNames(RegistryRoot root, RegistryView view,
                                           const std::u16string &key) override
    {
        KeyHandle handle;
        if (!open(root, view, key, KEY_QUERY_VALUE, handle))
            return {};
        DWORD maxLength = 0;
        if (RegQueryInfoKeyW(handle.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &maxLength, nullptr, nullptr, nullptr)
            != ERROR_SUCCESS)
            return {};
        // The default value enumerates under the empty name.
        return enumerateNames(maxLength, [&](DWORD index, wchar_t *buffer, DWORD *length) {
            return RegEnumValueW(handle.get(), index, buffer, length, nullptr, nullptr, nullptr,
                                 nullptr);
        });
    }

private:
    // Names enumerated one index at a time; the buffer grows when a longer name appeared since
    // the size query.
    template<typename Enumerate>
    static std::vector<std::u16string> enumerateNames(DWORD maxLength, Enumerate enumerate)
    {
        std::vector<std::u16string> names;
        std::wstring buffer(maxLength + 1, L'\0');
        for (DWORD index = 0;;) {
            DWORD length = static_cast<DWORD>(buffer.size());
            const LSTATUS status = enumerate(index, buffer.data(), &length);
            if (status == ERROR_MORE_DATA) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (status != ERROR_SUCCESS)
                break;
            names.push_back(win::fromWide(buffer.data(), length));
            ++index;
        }
        return names;
    }

    // The default value is named by a null pointer or an empty string; both mean the same.
    static const wchar_t *valueName(const std::u16string &name)
    {
        return name.empty() ? nullptr : wide(name);
    }

    static bool open(RegistryRoot root, RegistryView view, const std::u16string &key, REGSAM access,
                     KeyHandle &handle)
    {
        const std::optional<std::u16string> path = keyPath(key);
        return path
            && RegOpenKeyExW(rootKey(root), wide(*path), 0, access | viewFlag(view), handle.out())
            == ERROR_SUCCESS;
    }

    // Writes go below the root, never to the root's own values.
    static bool create(RegistryRoot root, RegistryView view, const std::u16string &key,
                       KeyHandle &handle)
    {
        const std::optional<std::u16string> path = keyPath(key);
        return path && !path->empty()
            && RegCreateKeyExW(rootKey(root), wide(*path), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE | viewFlag(view), nullptr, handle.out(), nullptr)
            == ERROR_SUCCESS;
    }
};

} // namespace

std::unique_ptr<Registry> createSystemRegistry()
{
    return std::make_unique<WinRegistry>();
}

} // namespace ql::platform
