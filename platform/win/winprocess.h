#pragma once

#include "platform/process.h"

#include <memory>
#include <string>
#include <vector>

namespace ql::platform::win {

// The start that startProcessGroup falls back to when the system answers that the program
// requires elevation: the shell's "runas" verb (the elevation prompt), with the arguments
// quoted for the command line and workingFolder as the current folder. The process is tracked
// by the handle the shell returns (tracksGroup() false: an elevated process cannot join this
// account's job). Nothing, with the system's reason (1223 when the prompt was declined), when it
// did not start or the shell returned no process to watch.
std::unique_ptr<ProcessGroup> startElevatedProcess(const std::string &program,
                                                   const std::vector<std::string> &arguments,
                                                   const std::string &workingFolder,
                                                   std::string *error = nullptr);

} // namespace ql::platform::win
