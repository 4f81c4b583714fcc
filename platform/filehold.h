#pragma once

#include <memory>
#include <string>

namespace ql::platform {

// An open file that others may read but not change, replace or delete while the hold lasts,
// so that what was checked is what runs. Windows enforces this through the share mode; posix
// cannot forbid it and instead notices a change.
class FileHold
{
public:
    virtual ~FileHold() = default;

    // Whether the path still names the file that was opened, unchanged since the hold began.
    virtual bool unchanged() = 0;
};

// Opens the existing file at `path` (UTF-8) for reading and holds it. Nothing, with the
// system's reason, when it cannot be opened (on Windows also when someone has it open for
// writing).
std::unique_ptr<FileHold> holdFile(const std::string &path, std::string *error = nullptr);

} // namespace ql::platform
