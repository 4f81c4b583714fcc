#include "platform/instancepipe.h"
#include "platform/win/winstrings.h"

#include <atomic>
#include <sddl.h>
#include <thread>
#include <vector>
#include <windows.h>

namespace ql::platform {

namespace {

constexpr DWORD BufferSize = 65536;

void setError(std::string *error, const std::string &text)
{
    if (error)
        *error = text;
}

// The user SID of a process token, as a string; empty when it cannot be read.
std::wstring tokenUser(HANDLE token)
{
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return std::wstring();
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return std::wstring();
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER *>(buffer.data())->User.Sid,
                                &text))
        return std::wstring();
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

std::wstring processUser(HANDLE process)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return std::wstring();
    std::wstring sid = tokenUser(token);
    CloseHandle(token);
    return sid;
}

std::wstring ownUser()
{
    return processUser(GetCurrentProcess());
}

// True when the process at the server end of a connected pipe runs as this account.
bool serverIsThisAccount(HANDLE pipe)
{
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid) || pid == 0)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return false; // another account's process that we may not even look at
    const std::wstring server = processUser(process);
    CloseHandle(process);
    const std::wstring own = ownUser();
    return !own.empty() && server == own;
}

// Opens a client end: nothing when nobody listens (or no instance frees up in time). The client
// allows identification only, so a server that is not ours cannot act as this account.
HANDLE openClient(const std::wstring &name, int timeoutMs, DWORD *lastError)
{
    const ULONGLONG end = GetTickCount64() + ULONGLONG(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        HANDLE pipe = CreateFileW(
            name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            return pipe;
        *lastError = GetLastError();
        const ULONGLONG now = GetTickCount64();
        if (*lastError != ERROR_PIPE_BUSY || now >= end)
            return nullptr;
        WaitNamedPipeW(name.c_str(), DWORD(end - now));
    }
}

class WinInstancePipeServer final : public InstancePipeServer
{
public:
    WinInstancePipeServer(std::wstring name, std::wstring sddl, HANDLE first,
                          InstancePipeHandlers handlers)
        : m_name(std::move(name))
        , m_sddl(std::move(sddl))
        , m_handlers(std::move(handlers))
        , m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        m_thread = std::thread([this, first] { serve(first); });
    }
    ~WinInstancePipeServer() override
    {
        SetEvent(m_stop);
        m_thread.join();
        CloseHandle(m_stop);
    }
    WinInstancePipeServer(const WinInstancePipeServer &) = delete;
    WinInstancePipeServer &operator=(const WinInstancePipeServer &) = delete;

    // A later instance of the pipe, with the same access list as the first.
    static HANDLE createInstance(const std::wstring &name, const std::wstring &sddl, bool first)
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &descriptor, nullptr))
            return INVALID_HANDLE_VALUE;
        SECURITY_ATTRIBUTES attributes {};
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = descriptor;
        attributes.bInheritHandle = FALSE;
        const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED
            | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        HANDLE pipe = CreateNamedPipeW(
            name.c_str(), open,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, BufferSize, BufferSize, 0, &attributes);
        const DWORD code = GetLastError();
        LocalFree(descriptor);
        SetLastError(code);
        return pipe;
    }

private:
    // Waits for an overlapped operation or the stop; false when stopped (the operation is
    // cancelled) or it failed (the code in *code).
    bool await(HANDLE pipe, OVERLAPPED &overlapped, DWORD *transferred, DWORD *code)
    {
        const HANDLE events[] = { overlapped.hEvent, m_stop };
        const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (which != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, transferred, TRUE);
            *code = ERROR_OPERATION_ABORTED;
            return false;
        }
        if (!GetOverlappedResult(pipe, &overlapped, transferred, FALSE)) {
            *code = GetLastError();
            return false;
        }
        return true;
    }

    bool stopped() const { return WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0; }

    void serve(HANDLE pipe)
    {
        OVERLAPPED overlapped {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<char> buffer(BufferSize);
        std::uint64_t connection = 0;
        while (pipe != INVALID_HANDLE_VALUE && !stopped()) {
            ResetEvent(overlapped.hEvent);
            DWORD transferred = 0;
            DWORD code = ERROR_SUCCESS;
            bool connected = ConnectNamedPipe(pipe, &overlapped) != 0;
            if (!connected) {
                code = GetLastError();
                // A client that wrote and left before this call still left its bytes.
                if (code == ERROR_PIPE_CONNECTED || code == ERROR_NO_DATA)
                    connected = true;
                else if (code == ERROR_IO_PENDING)
                    connected = await(pipe, overlapped, &transferred, &code);
            }
            // The next instance waits while this connection is read, so a later start is never
            // turned away; it carries the first instance's access list.
            HANDLE next = stopped() ? INVALID_HANDLE_VALUE : createInstance(m_name, m_sddl, false);
            if (connected) {
                ++connection;
                bool open = true;
                while (open && !stopped()) {
                    ResetEvent(overlapped.hEvent);
                    transferred = 0;
                    bool done
                        = ReadFile(pipe, buffer.data(), BufferSize, &transferred, &overlapped) != 0;
                    if (!done) {
                        code = GetLastError();
                        done = code == ERROR_IO_PENDING
                            && await(pipe, overlapped, &transferred, &code);
                        if (!done && code == ERROR_MORE_DATA)
                            done = true;
                    }
                    if (!done) {
                        open = false; // disconnected, broken or stopped
                    } else if (transferred > 0 && m_handlers.onBytes
                               && !m_handlers.onBytes(connection,
                                                      std::string(buffer.data(), transferred))) {
                        open = false;
                    }
                }
                if (m_handlers.onEnd)
                    m_handlers.onEnd(connection);
                DisconnectNamedPipe(pipe);
            }
            CloseHandle(pipe);
            pipe = next;
        }
        if (pipe != INVALID_HANDLE_VALUE)
            CloseHandle(pipe);
        CloseHandle(overlapped.hEvent);
    }

    std::wstring m_name;
    std::wstring m_sddl;
    InstancePipeHandlers m_handlers;
    HANDLE m_stop;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<InstancePipeServer> listenInstancePipe(const std::string &name,
                                                       InstancePipeHandlers handlers,
                                                       std::string *error, bool *taken)
{
    if (taken)
        *taken = false;
    const std::optional<std::wstring> wideName = win::utf8ToWide(name);
    if (!wideName || wideName->rfind(L"\\\\.\\pipe\\", 0) != 0) {
        setError(error, "invalid pipe name");
        return nullptr;
    }
    const std::wstring user = ownUser();
    if (user.empty()) {
        setError(error, "cannot determine the account's identity");
        return nullptr;
    }
    // Protected (no inherited entries), one entry: full access for this account alone.
    const std::wstring sddl = L"D:P(A;;GA;;;" + user + L")";
    // The first-instance flag makes the creation fail on a name that exists; asking first also
    // covers systems that do not honour the flag (Wine creates a further instance instead).
    if (WaitNamedPipeW(wideName->c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
        if (taken)
            *taken = true;
        setError(error, "the pipe name is taken");
        return nullptr;
    }
    HANDLE first = WinInstancePipeServer::createInstance(*wideName, sddl, true);
    if (first == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // The first-instance flag fails with access denied when the name exists, whoever made
        // it: a pipe of another account's must never be joined.
        if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
            if (taken)
                *taken = true;
            setError(error, "the pipe name is taken");
        } else {
            setError(error, "cannot create the pipe: " + win::systemErrorText(code));
        }
        return nullptr;
    }
    return std::make_unique<WinInstancePipeServer>(*wideName, sddl, first, std::move(handlers));
}

bool sendToInstancePipe(const std::string &name, const std::string &message, int connectTimeoutMs,
                        int waitForExitMs, bool *connected, std::string *error)
{
    if (connected)
        *connected = false;
    const std::optional<std::wstring> wideName = win::utf8ToWide(name);
    if (!wideName)
        return false;
    DWORD code = ERROR_SUCCESS;
    HANDLE pipe = openClient(*wideName, connectTimeoutMs, &code);
    if (!pipe)
        return false;
    if (connected)
        *connected = true;
    if (!serverIsThisAccount(pipe)) {
        CloseHandle(pipe);
        setError(error, "the single-instance channel is held by a process of another account");
        return false;
    }
    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    bool ok = WriteFile(pipe, message.data(), DWORD(message.size()), &written, &overlapped) != 0;
    if (!ok && GetLastError() == ERROR_IO_PENDING)
        ok = GetOverlappedResult(pipe, &overlapped, &written, TRUE) != 0;
    if (!ok || written != message.size()) {
        code = GetLastError();
        CloseHandle(overlapped.hEvent);
        CloseHandle(pipe);
        setError(error,
                 "the running instance did not take the request: " + win::systemErrorText(code));
        return false;
    }
    if (waitForExitMs > 0) {
        // Nothing ever comes back: the read ends when the server closes its end.
        char byte = 0;
        DWORD got = 0;
        ResetEvent(overlapped.hEvent);
        if (!ReadFile(pipe, &byte, 1, &got, &overlapped) && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(overlapped.hEvent, DWORD(waitForExitMs)) != WAIT_OBJECT_0)
                CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, &got, TRUE);
        }
    }
    CloseHandle(overlapped.hEvent);
    CloseHandle(pipe);
    return true;
}

int instancePipeServerIsThisAccount(const std::string &name, int connectTimeoutMs)
{
    const std::optional<std::wstring> wideName = win::utf8ToWide(name);
    if (!wideName)
        return -1;
    DWORD code = ERROR_SUCCESS;
    HANDLE pipe = openClient(*wideName, connectTimeoutMs, &code);
    if (!pipe)
        return -1;
    const bool ours = serverIsThisAccount(pipe);
    CloseHandle(pipe);
    return ours ? 1 : 0;
}

bool instancePipeIsInstanceChannel()
{
    return true;
}

} // namespace ql::platform
