#include "platform/win/winprocess.h"

#include "platform/process.h"
#include "platform/win/winstrings.h"

#include <objbase.h>
#include <shellapi.h>
#include <vector>
#include <windows.h>

namespace ql::platform {

namespace {

// The system's answer to a start of a program that requires elevation, from a process that
// runs without it (ERROR_ELEVATION_REQUIRED; not every SDK's headers name it).
constexpr DWORD ElevationRequired = 740;

std::u16string toU16(const std::wstring &text)
{
    return std::u16string(text.begin(), text.end());
}

std::optional<std::vector<std::u16string>> wideArguments(const std::vector<std::string> &arguments)
{
    std::vector<std::u16string> wide;
    for (const std::string &argument : arguments) {
        const std::optional<std::wstring> converted = win::utf8ToWide(argument);
        if (!converted)
            return std::nullopt;
        wide.push_back(toU16(*converted));
    }
    return wide;
}

// A start's program, working folder and arguments in the system's UTF-16.
struct WideStart
{
    std::wstring program;
    std::wstring folder;
    std::vector<std::u16string> arguments;

    // The whole command line, program first, as the writable buffer CreateProcessW asks for.
    std::vector<wchar_t> commandLine() const
    {
        const std::u16string line = windowsCommandLine(toU16(program), arguments);
        std::vector<wchar_t> buffer(line.begin(), line.end());
        buffer.push_back(L'\0');
        return buffer;
    }
    // The arguments alone, as the shell's start takes them.
    std::u16string parameters() const { return windowsCommandLine(std::u16string(), arguments); }
    // The current folder of the start: null (ours) when none is named.
    const wchar_t *folderOrNull() const { return folder.empty() ? nullptr : folder.c_str(); }
};

// Nothing, with the invalid-parameter text in `error`, when the program is empty or a part is
// not valid UTF-8.
std::optional<WideStart> wideStart(const std::string &program,
                                   const std::vector<std::string> &arguments,
                                   const std::string &workingFolder, std::string *error)
{
    std::optional<std::wstring> programW = win::utf8ToWide(program);
    std::optional<std::wstring> folderW = win::utf8ToWide(workingFolder);
    std::optional<std::vector<std::u16string>> args = wideArguments(arguments);
    if (!programW || !folderW || !args || programW->empty()) {
        if (error)
            *error = win::systemErrorText(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    return WideStart { std::move(*programW), std::move(*folderW), std::move(*args) };
}

// What a start through the shell's "runas" verb gave: the process, null when the shell handed
// the start to a process of its own; or, when it did not start, the system's error code (1223
// when the user declined the prompt).
struct ShellStart
{
    bool started = false;
    DWORD code = ERROR_SUCCESS;
    HANDLE process = nullptr;
};

// Starts `program` through the "runas" verb, which shows the elevation prompt where one is
// needed, shown as `show` in `folder` (null: ours). `quiet` keeps the shell's own error
// dialogs away, for callers that report the failure themselves.
ShellStart shellRunAs(const std::wstring &program, const std::u16string &parameters,
                      const wchar_t *folder, int show, bool quiet)
{
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW execute {};
    execute.cbSize = sizeof execute;
    execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | (quiet ? SEE_MASK_FLAG_NO_UI : 0);
    execute.lpVerb = L"runas";
    execute.lpFile = program.c_str();
    execute.lpParameters = win::wide(parameters);
    execute.lpDirectory = folder;
    execute.nShow = show;
    ShellStart result;
    result.started = ShellExecuteExW(&execute);
    result.code = result.started ? ERROR_SUCCESS : GetLastError();
    result.process = result.started ? execute.hProcess : nullptr;
    if (SUCCEEDED(com))
        CoUninitialize();
    return result;
}

class WinProcessGroup final : public ProcessGroup
{
public:
    WinProcessGroup(HANDLE job, HANDLE process, DWORD pid)
        : m_job(job)
        , m_process(process)
        , m_pid(pid)
    {
    }
    ~WinProcessGroup() override
    {
        // No kill-on-close limit is set: closing the job never ends the game.
        if (m_job)
            CloseHandle(m_job);
        CloseHandle(m_process);
    }
    WinProcessGroup(const WinProcessGroup &) = delete;
    WinProcessGroup &operator=(const WinProcessGroup &) = delete;

    std::int64_t processId() const override { return m_pid; }
    bool tracksGroup() const override { return m_job != nullptr; }

    bool isAlive() override
    {
        if (m_job) {
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info {};
            if (!QueryInformationJobObject(m_job, JobObjectBasicAccountingInformation, &info,
                                           sizeof info, nullptr))
                return false;
            return info.ActiveProcesses != 0;
        }
        // Without a job the handle from the start is kept, so a reused process id can never
        // be mistaken for the game.
        return WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT;
    }

private:
    HANDLE m_job;
    HANDLE m_process;
    DWORD m_pid;
};

// A program whose manifest asks for administrator rights cannot be created by a process without
// them (ERROR_ELEVATION_REQUIRED): it is started through the shell's "runas" verb, which shows
// the elevation prompt, as the system's own detached starts do. It is tracked by the process
// handle that start returns; an elevated process cannot be put into this account's job, so its
// own children are not seen.
std::unique_ptr<ProcessGroup> startElevated(const WideStart &start, std::string *error)
{
    const ShellStart shell
        = shellRunAs(start.program, start.parameters(), start.folderOrNull(), SW_SHOWNORMAL, true);
    if (!shell.started) {
        if (error)
            *error = win::systemErrorText(shell.code);
        return nullptr;
    }
    if (!shell.process) {
        // Nothing to watch: the shell handed the start to a process of its own.
        if (error)
            *error = win::systemErrorText(ElevationRequired);
        return nullptr;
    }
    return std::make_unique<WinProcessGroup>(nullptr, shell.process, GetProcessId(shell.process));
}

} // namespace

std::unique_ptr<ProcessGroup> win::startElevatedProcess(const std::string &program,
                                                        const std::vector<std::string> &arguments,
                                                        const std::string &workingFolder,
                                                        std::string *error)
{
    const std::optional<WideStart> start = wideStart(program, arguments, workingFolder, error);
    return start ? startElevated(*start, error) : nullptr;
}

std::unique_ptr<ProcessGroup> startProcessGroup(const std::string &program,
                                                const std::vector<std::string> &arguments,
                                                const std::string &workingFolder,
                                                std::string *error)
{
    const std::optional<WideStart> start = wideStart(program, arguments, workingFolder, error);
    if (!start)
        return nullptr;
    std::vector<wchar_t> commandLine = start->commandLine();

    // Created suspended and put into its job before its first instruction, so nothing it
    // starts can leave the job unseen.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0);
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info {};
    if (!CreateProcessW(start->program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags,
                        nullptr, start->folderOrNull(), &startup, &info)) {
        const DWORD code = GetLastError();
        if (job)
            CloseHandle(job);
        if (code == ElevationRequired)
            return startElevated(*start, error);
        if (error)
            *error = win::systemErrorText(code);
        return nullptr;
    }
    if (job && !AssignProcessToJobObject(job, info.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    // A program that cannot be resumed would sit suspended and count as running for ever.
    if ((flags & CREATE_SUSPENDED) && ResumeThread(info.hThread) == DWORD(-1)) {
        const DWORD code = GetLastError();
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        if (job)
            CloseHandle(job);
        if (error)
            *error = win::systemErrorText(code);
        return nullptr;
    }
    CloseHandle(info.hThread);
    return std::make_unique<WinProcessGroup>(job, info.hProcess, info.dwProcessId);
}

bool startDetached(const std::string &program, const std::vector<std::string> &arguments,
                   const std::string &workingFolder, std::string *error)
{
    const std::optional<WideStart> start = wideStart(program, arguments, workingFolder, error);
    if (!start)
        return false;
    std::vector<wchar_t> commandLine = start->commandLine();

    // The null device as standard handles; only these two handles are inherited, so the program
    // holds none of ours (files, sockets) open.
    SECURITY_ATTRIBUTES inherit { sizeof inherit, nullptr, TRUE };
    HANDLE nullIn = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    HANDLE nullOut = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, 0, nullptr);
    const auto closeNull = [&] {
        if (nullIn != INVALID_HANDLE_VALUE)
            CloseHandle(nullIn);
        if (nullOut != INVALID_HANDLE_VALUE)
            CloseHandle(nullOut);
    };
    if (nullIn == INVALID_HANDLE_VALUE || nullOut == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        closeNull();
        if (error)
            *error = win::systemErrorText(code);
        return false;
    }
    HANDLE handles[2] = { nullIn, nullOut };
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBuffer(attributeSize);
    auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    const bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)
        && UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     sizeof handles, nullptr, nullptr);
    STARTUPINFOEXW startup {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullIn;
    startup.StartupInfo.hStdOutput = nullOut;
    startup.StartupInfo.hStdError = nullOut;
    startup.lpAttributeList = listed ? attributes : nullptr;
    // Without the handle list nothing is inherited at all rather than every inheritable handle.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP
        | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    PROCESS_INFORMATION info {};
    const BOOL started = CreateProcessW(start->program.c_str(), commandLine.data(), nullptr,
                                        nullptr, listed ? TRUE : FALSE, flags, nullptr,
                                        start->folderOrNull(), &startup.StartupInfo, &info);
    const DWORD code = started ? ERROR_SUCCESS : GetLastError();
    if (listed)
        DeleteProcThreadAttributeList(attributes);
    closeNull();
    if (!started) {
        if (error)
            *error = win::systemErrorText(code);
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

bool isProgramFileInUse(const std::string &path)
{
    const std::optional<std::wstring> pathW = win::utf8ToWide(path);
    if (!pathW || pathW->empty())
        return false;
    const DWORD attributes = GetFileAttributesW(pathW->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    HANDLE file = CreateFileW(pathW->c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    // The image of a running program refuses writers with a sharing violation.
    return (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

int runElevatedAndWait(const std::string &program, const std::vector<std::string> &arguments)
{
    const std::optional<std::wstring> programW = win::utf8ToWide(program);
    const std::optional<std::vector<std::u16string>> args = wideArguments(arguments);
    if (!programW || !args)
        return -1;
    const ShellStart shell = shellRunAs(*programW, windowsCommandLine(std::u16string(), *args),
                                        nullptr, SW_HIDE, false);
    if (!shell.started)
        return int(shell.code);
    if (!shell.process)
        return -1;
    WaitForSingleObject(shell.process, INFINITE);
    DWORD code = 0;
    const int result = GetExitCodeProcess(shell.process, &code) ? int(code) : 1;
    CloseHandle(shell.process);
    return result;
}

} // namespace ql::platform
