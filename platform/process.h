#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ql::platform {

// A started program together with every process it starts. On Windows the program is created
// suspended, put into a job object of its own and only then resumed, so nothing it spawns can
// escape the job; on posix it runs in a session and process group of its own.
class ProcessGroup
{
public:
    virtual ~ProcessGroup() = default;

    // The id of the process that was started.
    virtual std::int64_t processId() const = 0;
    // True while any process of the group is alive (a first process that started a child and
    // exited still counts through the child). Without group tracking: while the first process
    // lives. A failed query counts as ended.
    virtual bool isAlive() = 0;
    // Whether the whole group is tracked (false: only the first process could be watched).
    virtual bool tracksGroup() const = 0;
};

// Starts `program` (UTF-8 path) detached, with `arguments` handed over one by one (quoted for
// the system's command line where it has one) and `workingFolder` as its current folder.
// Nothing, with the system's reason in `error`, when it cannot start. Closing the group never
// ends the program. On Windows a program that requires elevation is started through the
// elevation prompt instead and tracked by its process alone (tracksGroup() false).
std::unique_ptr<ProcessGroup> startProcessGroup(const std::string &program,
                                                const std::vector<std::string> &arguments,
                                                const std::string &workingFolder,
                                                std::string *error = nullptr);

// Starts `program` (UTF-8 path) detached and untracked, with `arguments` handed over one by one,
// `workingFolder` as its current folder (empty: ours) and its standard input, output and error on
// the null device. It outlives the caller. On posix a program file without execute bits gets
// those matching its read bits first (builds carry no modes). False, with the system's reason in
// `error`, when it cannot start.
bool startDetached(const std::string &program, const std::vector<std::string> &arguments,
                   const std::string &workingFolder, std::string *error = nullptr);

// Whether a process runs the program file at `path` (UTF-8): false when there is no such file or
// it opens for reading and writing; otherwise whether its attributes say it is writable. A running
// program's file refuses the read-write open (Windows: a sharing violation; posix: ETXTBSY) yet is
// writable by its attributes, while a read-only file that refuses the open is not running.
bool isProgramFileInUse(const std::string &path);

// Runs `program` with administrator rights (Windows: the "runas" verb, which may show the
// elevation prompt; posix: a plain start, as this system has no prompt) and waits without a
// time limit for its end. Blocks the calling thread; never call it on the GUI thread.
// Returns the program's exit code; when it cannot start, the system's error code (Windows: 1223
// when the user declined the prompt) or -1; -1 when it started without a process to wait on;
// 1 when its exit code cannot be read.
int runElevatedAndWait(const std::string &program, const std::vector<std::string> &arguments);

// The command line that hands `arguments` to a Windows program whole (the quoting that the
// C runtime's and CommandLineToArgvW's splitting undo); `program` first when not empty.
std::u16string windowsCommandLine(const std::u16string &program,
                                  const std::vector<std::u16string> &arguments);

} // namespace ql::platform
