// The account identity behind the single-instance name: the token's SID, and a pipe name that
// the system accepts and that a second listener of the same account collides with.
#include "platform/identity.h"
#include "support/wintestsupport.h"
#include "testkit.h"

#include <sddl.h>

using namespace ql;

QL_TEST_CASE(accountIdIsTheTokenSid)
{
    const std::string id = platform::currentAccountId();
    testkit::note("account SID " + id);
    REQUIRE(id.rfind("S-1-", 0) == 0);
    PSID parsed = nullptr;
    REQUIRE(ConvertStringSidToSidW(wintest::toWide(id).c_str(), &parsed));

    HANDLE token = nullptr;
    REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char buffer[256] = {};
    DWORD size = 0;
    CHECK(GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size));
    CloseHandle(token);
    CHECK(EqualSid(parsed, reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid));
    LocalFree(parsed);
}

QL_TEST_CASE(singleInstanceNameIsAPipe)
{
    std::string error;
    const std::optional<std::string> name = platform::singleInstanceName("QuorLaunch-", &error);
    REQUIRE(name.has_value());
    CHECK_EQ(*name, "\\\\.\\pipe\\QuorLaunch-" + platform::currentAccountId());

    const std::wstring pipe = wintest::toWide(*name);
    HANDLE first
        = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
    REQUIRE(first != INVALID_HANDLE_VALUE);
    // A second instance of the same account asks for the same name and cannot own it.
    HANDLE second
        = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
    CHECK(second == INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE)
        CloseHandle(second);
    CloseHandle(first);
}

namespace {

std::string repeated(const std::string &part, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += part;
    return out;
}

} // namespace

// The pipe name's limit is in characters: a prefix of two-byte UTF-8 characters that fits in
// characters is taken, and the system accepts the pipe.
QL_TEST_CASE(singleInstanceNameCountsCharacters)
{
    const std::string prefix = repeated("\xc3\xb6", 150);
    std::string error;
    const std::optional<std::string> name = platform::singleInstanceName(prefix, &error);
    REQUIRE(name.has_value());
    CHECK(error.empty());
    const std::wstring pipe = wintest::toWide(*name);
    REQUIRE(pipe.size() <= 256u);
    HANDLE handle
        = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
    CHECK(handle != INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

QL_TEST_CASE(singleInstanceNameRefusesPrefixes)
{
    struct Row
    {
        const char *name;
        std::string prefix;
    };
    const Row rows[] = {
        { "empty", "" },
        { "backslash", "Quor\\Launch" },
        { "slash", "Quor/Launch" },
        { "null", std::string("Quor\0Launch", 11) },
        { "longer than a pipe name", std::string(300, 'q') },
        { "invalid UTF-8", "Quor\xff" },
        { "longer than a pipe name in characters", repeated("\xc3\xb6", 250) },
    };
    for (const Row &r : rows) {
        testkit::Row row(r.name);
        std::string error;
        CHECK(!platform::singleInstanceName(r.prefix, &error).has_value());
        CHECK(!error.empty());
        // Without an error text asked for: still refused, no crash.
        CHECK(!platform::singleInstanceName(r.prefix).has_value());
    }
}
