#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ql::platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

// Which registry view a call sees on 64-bit Windows: the process's own, or the 64-bit or 32-bit
// one explicitly.
enum class RegistryView { Default, View64, View32 };

// The Windows registry (here an emulation kept in a JSON file). Key paths use '\' separators and
// are matched without regard to case, as on Windows. An empty value name is the key's default
// value. Calls are synchronous and safe from one thread at a time.
class Registry
{
public:
    virtual ~Registry() = default;

    virtual std::optional<std::u16string> readString(RegistryRoot root, RegistryView view,
                                                     const std::u16string &key,
                                                     const std::u16string &name)
        = 0;
    virtual std::optional<std::uint32_t> readDword(RegistryRoot root, RegistryView view,
                                                   const std::u16string &key,
                                                   const std::u16string &name)
        = 0;
    // Writes create the key and its parents when they are missing.
    virtual bool writeString(RegistryRoot root, RegistryView view, const std::u16string &key,
                             const std::u16string &name, const std::u16string &value)
        = 0;
    virtual bool writeDword(RegistryRoot root, RegistryView view, const std::u16string &key,
                            const std::u16string &name, std::uint32_t value)
        = 0;
    // False when the value (or its key) does not exist or cannot be deleted.
    virtual bool deleteValue(RegistryRoot root, RegistryView view, const std::u16string &key,
                             const std::u16string &name)
        = 0;
    // Deletes the key with all its subkeys and values; false when it does not exist.
    virtual bool deleteTree(RegistryRoot root, RegistryView view, const std::u16string &key) = 0;
    // Deletes the key only when it has neither subkeys nor values.
    virtual bool deleteEmptyKey(RegistryRoot root, RegistryView view, const std::u16string &key)
        = 0;
    virtual bool keyExists(RegistryRoot root, RegistryView view, const std::u16string &key) = 0;
    // Names of the key's direct subkeys (empty when the key does not exist).
    virtual std::vector<std::u16string> subkeys(RegistryRoot root, RegistryView view,
                                                const std::u16string &key)
        = 0;
    // Names of the key's values, the default value as an empty name when it is set.
    virtual std::vector<std::u16string> valueNames(RegistryRoot root, RegistryView view,
                                                   const std::u16string &key)
        = 0;
};

// The registry of this operating system. On posix an emulation in the application's local data
// folder ("registry.json").
std::unique_ptr<Registry> createSystemRegistry();

} // namespace ql::platform
