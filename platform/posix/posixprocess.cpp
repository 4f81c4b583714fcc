#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ql::platform {

namespace {

// Reads exactly `size` bytes unless the other end closes first; the count read.
std::size_t readFully(int fd, void *buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, static_cast<char *>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void writeFully(int fd, const void *buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, static_cast<const char *>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Whether a process of the group is alive and not merely a zombie that nobody reaped yet
// (a container's first process may never reap orphans).
bool groupHasLiveMember(pid_t group)
{
    if (::kill(-group, 0) != 0 && errno == ESRCH)
        return false;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return true; // kill found a member and there is no finer view
    bool alive = false;
    while (dirent *entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string statPath = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        buffer[n] = '\0';
        // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses.
        const char *close = std::strrchr(buffer, ')');
        if (!close)
            continue;
        char state = 0;
        long parent = 0;
        long processGroup = 0;
        if (std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &processGroup) != 3)
            continue;
        if (processGroup == group && state != 'Z' && state != 'X') {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

class PosixProcessGroup final : public ProcessGroup
{
public:
    PosixProcessGroup(pid_t pid, pid_t group)
        : m_pid(pid)
        , m_group(group)
    {
    }

    std::int64_t processId() const override { return m_pid; }
    bool isAlive() override { return groupHasLiveMember(m_group); }
    bool tracksGroup() const override { return true; }

private:
    pid_t m_pid;
    pid_t m_group; // the session's and group's id: that of the middle process that made them
};

struct Argv
{
    std::vector<std::string> storage;
    std::vector<char *> pointers;

    Argv(const std::string &program, const std::vector<std::string> &arguments)
    {
        storage.reserve(arguments.size() + 1);
        storage.push_back(program);
        storage.insert(storage.end(), arguments.begin(), arguments.end());
        for (std::string &s : storage)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

// Ends a started child after fork, handing the reason it failed (an errno) to `failFd`.
[[noreturn]] void failChild(int failFd, int failure)
{
    writeFully(failFd, &failure, sizeof failure);
    ::_exit(127);
}

// The rest of a started child after fork (only async-signal-safe calls): enters `folder` when
// one is named (not empty) and becomes the program; when either fails, ends through failChild.
[[noreturn]] void becomeProgram(const Argv &argv, const std::string &folder, int failFd)
{
    if (!folder.empty() && ::chdir(folder.c_str()) != 0)
        failChild(failFd, errno);
    ::execv(argv.pointers[0], argv.pointers.data());
    failChild(failFd, errno);
}

} // namespace

std::unique_ptr<ProcessGroup> startProcessGroup(const std::string &program,
                                                const std::vector<std::string> &arguments,
                                                const std::string &workingFolder,
                                                std::string *error)
{
    // Everything the children touch is prepared here: after fork only async-signal-safe calls.
    Argv argv(program, arguments);
    const std::string folder = workingFolder;
    // Two pipes: the middle process reports the program's id on one, the program its failure
    // to start on the other. Both may write at the same moment, so one pipe would mix them.
    int pidFds[2];
    int failFds[2];
    if (::pipe2(pidFds, O_CLOEXEC) != 0) {
        if (error)
            *error = std::strerror(errno);
        return nullptr;
    }
    if (::pipe2(failFds, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(pidFds[0]);
        ::close(pidFds[1]);
        if (error)
            *error = std::strerror(code);
        return nullptr;
    }
    // Twice forked: the middle process makes the session and exits at once, so the program is
    // not our child (nothing to reap) and lives on when the launcher ends.
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int code = errno;
        for (const int fd : { pidFds[0], pidFds[1], failFds[0], failFds[1] })
            ::close(fd);
        if (error)
            *error = std::strerror(code);
        return nullptr;
    }
    if (middle == 0) {
        ::close(pidFds[0]);
        ::close(failFds[0]);
        ::setsid();
        const pid_t program_pid = ::fork();
        if (program_pid == 0) {
            ::close(pidFds[1]);
            becomeProgram(argv, folder, failFds[1]);
        }
        const std::int64_t reported = program_pid;
        writeFully(pidFds[1], &reported, sizeof reported);
        ::_exit(program_pid < 0 ? 1 : 0);
    }
    ::close(pidFds[1]);
    ::close(failFds[1]);
    std::int64_t pid = -1;
    const std::size_t got = readFully(pidFds[0], &pid, sizeof pid);
    ::close(pidFds[0]);
    // Ends when the program's copy closes at its exec, or with its failure.
    int failure = 0;
    const std::size_t gotFailure = readFully(failFds[0], &failure, sizeof failure);
    ::close(failFds[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) { }
    if (got != sizeof pid || pid <= 0) {
        if (error)
            *error = "cannot start a new process";
        return nullptr;
    }
    if (gotFailure == sizeof failure) {
        if (error)
            *error = std::strerror(failure);
        return nullptr;
    }
    return std::make_unique<PosixProcessGroup>(static_cast<pid_t>(pid), middle);
}

bool startDetached(const std::string &program, const std::vector<std::string> &arguments,
                   const std::string &workingFolder, std::string *error)
{
    // Builds carry no file modes (Windows has none), so an installed program may lack its
    // execute bits: give it those matching its read bits, as a Windows program runs when readable.
    struct stat info
    {
    };
    if (::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) && !(info.st_mode & S_IXUSR))
        ::chmod(program.c_str(), (info.st_mode & 07777) | ((info.st_mode & 0444) >> 2));
    Argv argv(program, arguments);
    const std::string folder = workingFolder;
    // The program reports its failure to start on this pipe; its close at exec means it started.
    int failFds[2];
    if (::pipe2(failFds, O_CLOEXEC) != 0) {
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    // Twice forked, so the program is nobody's child here and outlives the launcher.
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int code = errno;
        ::close(failFds[0]);
        ::close(failFds[1]);
        if (error)
            *error = std::strerror(code);
        return false;
    }
    if (middle == 0) {
        ::close(failFds[0]);
        ::setsid();
        const pid_t programPid = ::fork();
        if (programPid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0)
                failChild(failFds[1], errno);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2)
                ::close(null);
            becomeProgram(argv, folder, failFds[1]);
        }
        if (programPid < 0) {
            const int failure = errno;
            writeFully(failFds[1], &failure, sizeof failure);
        }
        ::_exit(0);
    }
    ::close(failFds[1]);
    int failure = 0;
    const std::size_t got = readFully(failFds[0], &failure, sizeof failure);
    ::close(failFds[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) { }
    if (got == sizeof failure) {
        if (error)
            *error = std::strerror(failure);
        return false;
    }
    return true;
}

bool isProgramFileInUse(const std::string &path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    // A running executable refuses with ETXTBSY; its mode still says writable.
    return ::access(path.c_str(), W_OK) == 0;
}

int runElevatedAndWait(const std::string &program, const std::vector<std::string> &arguments)
{
    Argv argv(program, arguments);
    const std::string noFolder; // runs in ours
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        becomeProgram(argv, noFolder, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    int failure = 0;
    const bool failed = readFully(pipeFds[0], &failure, sizeof failure) == sizeof failure;
    ::close(pipeFds[0]);
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) { }
    if (failed)
        return -1;
    if (waited != child || !WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}

} // namespace ql::platform
