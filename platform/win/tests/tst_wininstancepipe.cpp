// The single-instance pipe: the first instance is the server's own, open to this account alone;
// a name someone else created first is refused, never joined; a client checks the server's
// account before it sends anything.
#include "platform/identity.h"
#include "platform/instancepipe.h"
#include "support/wintestsupport.h"
#include "testkit.h"

#include <aclapi.h>
#include <mutex>
#include <sddl.h>
#include <vector>
#include <windows.h>

using namespace ql;

namespace {

// Pipe names are shared by the whole system, so each test passes a word of its own, and the run's
// tag is added to it.
std::string uniquePipeName(const char *what)
{
    // A wchar_t has 16 bits on Windows, so the tag's units can be copied one to one into a wide
    // string.
    const std::u16string tag = wintest::runTag();
    return "\\\\.\\pipe\\QuorLaunch-test-" + std::string(what) + "-"
        + wintest::toUtf8(std::wstring(tag.begin(), tag.end()));
}

// What the server's handlers saw, read from the test's thread.
struct Seen
{
    // Guards both the bytes and the count, which the handlers change while the test's thread polls
    // them.
    std::mutex mutex;
    std::string bytes;
    int ends = 0;

    // The handlers keep a pointer to this object, so it must outlive the server they are given to.
    // The tests declare it before the server, which makes it the last of the two to be destroyed.
    platform::InstancePipeHandlers handlers(bool keepOpen = true)
    {
        platform::InstancePipeHandlers h;
        h.onBytes = [this, keepOpen](std::uint64_t, const std::string &piece) {
            std::lock_guard lock(mutex);
            // Pieces are appended because a message may arrive in several parts. The connection's
            // number is ignored, so messages sent at the same time would be mixed; the tests send
            // one after another.
            bytes += piece;
            return keepOpen;
        };
        h.onEnd = [this](std::uint64_t) {
            std::lock_guard lock(mutex);
            ++ends;
        };
        return h;
    }
    // Returns a copy made under the lock, so the caller can compare it while the handlers go on
    // adding.
    std::string text()
    {
        std::lock_guard lock(mutex);
        return bytes;
    }
    int endCount()
    {
        std::lock_guard lock(mutex);
        return ends;
    }
};

} // namespace

QL_TEST_CASE(instancePipeCarriesAMessage)
{
    const std::string name = uniquePipeName("message");
    Seen seen;
    std::string error;
    std::unique_ptr<platform::InstancePipeServer> server
        = platform::listenInstancePipe(name, seen.handlers(), &error);
    REQUIRE(server);
    for (const char *message : { "show", "open-project:C:\\p\\a.quorproj" }) {
        testkit::Row row(message);
        // The length and the count are taken before sending, so each round judges its own message:
        // after "show" the second text is read from offset 4.
        const std::size_t before = seen.text().size();
        const int endsBefore = seen.endCount();
        bool connected = false;
        CHECK(platform::sendToInstancePipe(name, message, 500, 0, &connected, &error));
        CHECK(connected);
        // The send can return before the server has handled the bytes, so the text is compared
        // only after the connection's end was reported.
        CHECK(wintest::waitFor([&] { return seen.endCount() == endsBefore + 1; }, 10000));
        CHECK_EQ(seen.text().substr(before), std::string(message));
    }
}

QL_TEST_CASE(instancePipeNameTakenFirstIsRefused)
{
    // Someone created the name first, open to everybody (a null access list): the server must
    // not add an instance of its own to that pipe.
    const std::string name = uniquePipeName("taken");
    SECURITY_DESCRIPTOR open {};
    InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
    // A present but null access list lets everyone in. Passing FALSE for its presence would give
    // the pipe the default protection instead.
    SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES attributes { sizeof attributes, &open, FALSE };
    // Unlimited instances, and no demand to be the first, mean that the system would let another
    // instance join this pipe. The refusal must therefore come from the way the server asks for
    // the name.
    HANDLE squatter
        = CreateNamedPipeW(wintest::toWide(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
    REQUIRE(squatter != INVALID_HANDLE_VALUE);
    Seen seen;
    std::string error;
    bool taken = false;
    CHECK(!platform::listenInstancePipe(name, seen.handlers(), &error, &taken));
    CHECK(taken);
    CHECK(!error.empty());
    // A pipe name exists as long as a handle to an instance does, so closing this one frees it for
    // the next row.
    CloseHandle(squatter);
    {
        testkit::Row row("free again");
        std::unique_ptr<platform::InstancePipeServer> server
            = platform::listenInstancePipe(name, seen.handlers(), &error, &taken);
        CHECK(server != nullptr);
        // The flag is still true from the refused call, so a successful listen has to write false
        // to it and not merely leave it alone.
        CHECK(!taken);
    }
}

QL_TEST_CASE(instancePipeSecondServerRefused)
{
    const std::string name = uniquePipeName("second");
    Seen seen;
    std::unique_ptr<platform::InstancePipeServer> first
        = platform::listenInstancePipe(name, seen.handlers());
    REQUIRE(first);
    bool taken = false;
    // The first server is still alive here. Even a server of the same account and process counts
    // as a holder of the name.
    CHECK(!platform::listenInstancePipe(name, seen.handlers(), nullptr, &taken));
    CHECK(taken);
}

QL_TEST_CASE(instancePipeIsOpenToThisAccountAlone)
{
    const std::string name = uniquePipeName("acl");
    Seen seen;
    std::unique_ptr<platform::InstancePipeServer> server
        = platform::listenInstancePipe(name, seen.handlers());
    REQUIRE(server);
    // READ_CONTROL is the right to read the security descriptor, and it is all the test needs: no
    // data is read or written.
    HANDLE client = CreateFileW(wintest::toWide(name).c_str(), READ_CONTROL, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    REQUIRE(client != INVALID_HANDLE_VALUE);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The list returned here points into the descriptor, so the descriptor is the one thing to
    // free, and not before the last use of the list.
    const DWORD result = GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &dacl, nullptr, &descriptor);
    CloseHandle(client);
    REQUIRE_EQ(result, DWORD(ERROR_SUCCESS));
    // The query also succeeds for a pipe without any restriction, and then gives a null list, so
    // this has to be ruled out before the entries are counted.
    REQUIRE(dacl != nullptr);
    CHECK_EQ(int(dacl->AceCount), 1);
    void *ace = nullptr;
    if (dacl->AceCount == 1 && GetAce(dacl, 0, &ace)) {
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        CHECK_EQ(int(allowed->Header.AceType), int(ACCESS_ALLOWED_ACE_TYPE));
        PSID own = nullptr;
        REQUIRE(
            ConvertStringSidToSidW(wintest::toWide(platform::currentAccountId()).c_str(), &own));
        // The SID is stored inside the entry itself, starting at this field, so the field's
        // address is the SID.
        CHECK(EqualSid(own, &allowed->SidStart));
        LocalFree(own);
    }
    LocalFree(descriptor);
}

QL_TEST_CASE(instancePipeClientChecksTheServersAccount)
{
    const std::string name = uniquePipeName("check");
    {
        testkit::Row row("nobody listens");
        // The answer has more than two values: -1 means that no server could be asked, which
        // callers must keep apart from 1 for a server of this account.
        CHECK_EQ(platform::instancePipeServerIsThisAccount(name, 100), -1);
        // Starting at true shows that a failed send really clears the flag.
        bool connected = true;
        const ULONGLONG start = GetTickCount64();
        CHECK(!platform::sendToInstancePipe(name, "show", 500, 0, &connected));
        CHECK(!connected);
        // With nobody listening the send must give up soon, within a second here, instead of
        // blocking its caller.
        CHECK(GetTickCount64() - start < 1000);
    }
    Seen seen;
    std::unique_ptr<platform::InstancePipeServer> server
        = platform::listenInstancePipe(name, seen.handlers());
    REQUIRE(server);
    {
        testkit::Row row("this account's server");
        CHECK_EQ(platform::instancePipeServerIsThisAccount(name, 500), 1);
    }
    // Wine runs every process as one account, so a server of another account cannot be made
    // here; the check compares the server process's token user with this process's.
    testkit::note("a server of another account cannot be started under Wine");
}

QL_TEST_CASE(instancePipeQuitSenderWaitsForTheEnd)
{
    const std::string name = uniquePipeName("quit");
    Seen seen;
    // The extra pointer gives the owning pointer an address that the other thread can use to
    // destroy the server.
    auto server = std::make_unique<std::unique_ptr<platform::InstancePipeServer>>(
        platform::listenInstancePipe(name, seen.handlers()));
    REQUIRE(*server);
    // The server ends a moment after the message, as the running instance quits.
    HANDLE ender = CreateThread(
        nullptr, 0,
        [](void *context) -> DWORD {
            auto *s
                = static_cast<std::pair<Seen *, std::unique_ptr<platform::InstancePipeServer> *> *>(
                    context);
            const ULONGLONG end = GetTickCount64() + 10000;
            // The wait is bounded, so the thread still ends the server if the message never
            // arrives, and the test fails instead of hanging.
            while (s->first->text() != "quit" && GetTickCount64() < end)
                Sleep(10);
            // Destroying the server closes its side of the pipe, which is the end the sender is
            // waiting for.
            s->second->reset();
            return 0;
        },
        new std::pair<Seen *, std::unique_ptr<platform::InstancePipeServer> *>(&seen, server.get()),
        0, nullptr);
    REQUIRE(ender != nullptr);
    const ULONGLONG start = GetTickCount64();
    CHECK(platform::sendToInstancePipe(name, "quit", 500, 10000));
    // A return before 9000 ms shows that the server's end woke the sender, and not the limit of
    // 10000 ms running out.
    CHECK(GetTickCount64() - start < 9000);
    // The thread uses the test's local variables and resets the server, so it must be finished
    // before the pointer is read and before those variables go away.
    WaitForSingleObject(ender, 20000);
    CloseHandle(ender);
    CHECK(!*server);
}

QL_TEST_CASE(instancePipeIsThisSystemsChannel)
{
    // The program's channel chooses the pipe at run time by this answer.
    CHECK(platform::instancePipeIsInstanceChannel());
    const std::shared_ptr<platform::InstancePipe> pipe = platform::systemInstancePipe();
    REQUIRE(pipe);
    CHECK(pipe->isInstanceChannel());

    const std::string name = uniquePipeName("object");
    Seen seen;
    std::string error;
    // It starts at true so that the check below proves that a successful listen clears it.
    bool taken = true;
    std::unique_ptr<platform::InstancePipeServer> server
        = pipe->listen(name, seen.handlers(), &error, &taken);
    REQUIRE(server);
    CHECK(!taken);
    CHECK_EQ(pipe->serverIsThisAccount(name, 500), 1);
    bool connected = false;
    CHECK(pipe->send(name, "show-assets:Nature", 500, 0, &connected, &error));
    CHECK(connected);
    // The account check above took a connection of its own, which ends without bytes.
    CHECK(wintest::waitFor([&] { return seen.endCount() == 2; }, 10000));
    // The whole text is compared, with no offset, so this also shows that the account check sent
    // nothing.
    CHECK_EQ(seen.text(), std::string("show-assets:Nature"));
    {
        testkit::Row row("second server refused");
        CHECK(!pipe->listen(name, seen.handlers(), nullptr, &taken));
        CHECK(taken);
    }
    server.reset();
    // Once the server is destroyed the name is gone, and the answer is the same as if nobody had
    // ever listened.
    CHECK_EQ(pipe->serverIsThisAccount(name, 100), -1);
}
