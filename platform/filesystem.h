#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ql::platform {

// File operations whose behaviour differs between operating systems. Paths are UTF-8.
class FileSystem
{
public:
    virtual ~FileSystem() = default;

    // Moves `from` onto `to`, replacing an existing file; between volumes a copy and delete.
    // On failure returns false and sets the system's error text (a locked target on Windows
    // gives the sharing-violation text, which callers retry on).
    virtual bool replaceFile(const std::string &from, const std::string &to, std::string *error)
        = 0;
    // Bytes free for this account on the volume that holds `path` (an existing folder).
    virtual std::optional<std::uint64_t> freeSpace(const std::string &path) = 0;
    // Makes the execute bits of the file at `path` exactly `bits` (of 0111: owner, group,
    // others), each only where the matching read bit is set, so the user's file-creation mask
    // still holds. Windows has no execute bit: does nothing and passes. On failure returns false
    // and sets the system's error text.
    virtual bool setExecuteBits(const std::string &path, unsigned bits, std::string *error) = 0;
};

// The file system of this operating system.
std::unique_ptr<FileSystem> createSystemFileSystem();

} // namespace ql::platform
