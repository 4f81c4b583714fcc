#pragma once

// Cases every file system backend must pass alike.

#include "conformancecheck.h"
#include "platform/filesystem.h"

#include <optional>
#include <string>
#include <vector>

namespace ql::conformance {

struct FileCase
{
    const char *name;
    // `folder` is an empty folder of the case's own (UTF-8, native separators or '/').
    void (*run)(platform::FileSystem &files, const std::string &folder, Checker &check);
};

const std::vector<FileCase> &fileCases();

// Cases of a replace between two volumes, where the move becomes a copy and a delete.
struct FileVolumeCase
{
    const char *name;
    // `folder` and `otherVolume` are empty folders of the case's own on two volumes.
    void (*run)(platform::FileSystem &files, const std::string &folder,
                const std::string &otherVolume, Checker &check);
};

const std::vector<FileVolumeCase> &fileVolumeCases();

// Small helpers on UTF-8 paths, shared with the backends' own tests.
bool writeTestFile(const std::string &path, const std::string &content);
// The whole content, or nothing when the file cannot be read.
std::optional<std::string> readTestFile(const std::string &path);
bool testPathExists(const std::string &path);

} // namespace ql::conformance
