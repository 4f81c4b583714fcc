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

    // Moves `from` onto `to`, replacing an existing file; between volumes a copy and delete. A
    // link at `to` is replaced, never written through.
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

// Working files and install folders sit in folders anyone with access to the library folder can
// write into. The calls below never follow a link (a symbolic link, or a junction on Windows) at
// the name they are given, so that a link planted there cannot lead a read or a write outside.
// Paths are UTF-8. Any thread.

// What stands at a path, a link at its last name not followed.
enum class PathKind {
    Missing, // nothing, or a folder on the way is missing
    File, // a regular file
    Folder, // a real folder
    Link, // a symbolic link or a junction, to anything or dangling
    Other, // a device, a pipe, a socket, or what cannot be looked at
};
PathKind pathKind(const std::string &path);

// How openRegularFile() opens a file.
struct FileOpenMode
{
    bool read = true;
    bool write = false;
    bool create = false; // with write: make the file when it is missing
    bool truncate = false; // with write: empty it
};

// Opens the regular file at `path` without following a link at its name: a link (to a file or
// not), a folder, a device or a pipe there fails, and never hangs the call. Returns a C runtime
// file descriptor owned by the caller (close it, or hand it to a file object that does), or -1
// with the system's text in `error`; pathKind() then tells whether a link or another thing stood
// there.
int openRegularFile(const std::string &path, FileOpenMode mode, std::string *error = nullptr);
// Closes a descriptor that openRegularFile() returned.
void closeFileDescriptor(int fd);

// Removes the link at `path` itself, never what it points to (a junction or a link to a folder
// too). Fails, and removes nothing, when `path` is not a link. On failure returns false and sets
// the system's error text.
bool removeLink(const std::string &path, std::string *error = nullptr);

// Makes `relative` (a '/'-separated folder path) inside the existing folder `root` a real folder,
// with every folder on the way to it. A link standing at one of those names, to a folder, to a
// file or dangling, is removed (the link, not its target) and a real folder made in its place, so
// that nothing is ever created inside what a link points to. A regular file or another thing at
// one of the names fails and is left as it is. `root` itself is taken as it is. On failure
// returns false and sets the system's error text; the folders made before stay.
bool makeFolderInside(const std::string &root, const std::string &relative,
                      std::string *error = nullptr);

} // namespace ql::platform
