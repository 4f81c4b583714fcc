#pragma once

#include <optional>
#include <string>

namespace ql::platform {

// A stable identifier of the account the process runs as: the uid in decimal on posix, the SID
// in its string form on Windows. Empty when it cannot be determined.
std::string currentAccountId();

// The full name under which this account's single-instance channel listens, built from the
// account's identity (never from environment user names). On posix a socket path inside a
// folder that only this account can write ($XDG_RUNTIME_DIR when it is such a folder, else a
// 0700 folder of the account's own, created when missing); on Windows a pipe name.
// Nothing (with a reason) when no such place can be had.
std::optional<std::string> singleInstanceName(const std::string &prefix,
                                              std::string *error = nullptr);

} // namespace ql::platform
