#pragma once

#include <string>

namespace ql::platform {

// The second half of replaceFile() between volumes, callable on its own: copies the regular file
// `from` (content, permissions and modification time) to a temporary file beside `to`, renames it
// onto `to` and then removes `from`. On failure nothing is left but the two files as they were,
// and `error` gets the system's text. That `from` cannot be removed afterwards is only logged,
// as Windows reports such a move as done too.
bool copyReplaceFile(const std::string &from, const std::string &to, std::string *error);

} // namespace ql::platform
