#pragma once

#include <optional>
#include <string>

namespace ql::platform {

// The single-instance socket path "<folder>/<prefix><uid>" of singleInstanceName(), with its
// places given: `runtimeDir` is used when it is a folder (not a link) owned by this uid with mode
// 0700 and the socket path in it fits a socket address; else the folder
// "<fallbackBase>/<prefix>runtime-<uid>", created with 0700 when missing and refused when it is not
// a folder of this uid's own or is writable by group or others. The prefix must be non-empty and
// hold no '/'. Nothing, with a reason, otherwise.
std::optional<std::string> singleInstanceNameIn(const std::string &prefix,
                                                const std::string &runtimeDir,
                                                const std::string &fallbackBase,
                                                std::string *error = nullptr);

} // namespace ql::platform
