#pragma once

// Helpers of the Windows file system backend that its tests use too.

#include <optional>
#include <string>
#include <string_view>

namespace ql::platform::win {

// The absolute form of a UTF-8 path in the extended-length syntax ("\\?\C:\..." or
// "\\?\UNC\server\share\..."), which lifts the 260-character limit of the plain Win32 paths.
// Forward slashes, "." and ".." are resolved first, since the extended syntax takes a path as
// it stands. Nothing when the path is empty or not valid UTF-8.
std::optional<std::wstring> extendedPath(std::string_view utf8);

} // namespace ql::platform::win
