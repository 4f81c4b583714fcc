// The Windows process facility: a game and everything it starts are tracked through a job
// object, arguments arrive whole, and an elevated run returns the program's exit code. The
// children are this test program itself, started in a helper role.
#include "platform/filehold.h"
#include "platform/process.h"
#include "platform/win/winprocess.h"
#include "platform/win/winstrings.h"
#include "support/wintestsupport.h"
#include "testkit.h"

#include <shellapi.h>
#include <string>
#include <vector>
#include <windows.h>

using namespace ql;

namespace {

// Passed to the started copies of this program. The test runner takes it as a case filter, so a
// copy goes to the helper case below and not through the whole suite. The text must stay equal to
// that case's name.
const char HelperCase[] = "winProcessHelperChild";

// A pid that cannot be opened counts as ended. A successful open proves nothing yet, because a
// process object outlives its process for as long as someone holds a handle to it. The wait of
// zero therefore asks whether the object is signalled, without blocking.
bool processEnded(DWORD pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process)
        return true;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

} // namespace

// Not a test of its own: the role a started copy of this program plays. In the normal run no
// role is set and it does nothing.
QL_TEST_CASE(winProcessHelperChild)
{
    // Each role below ends in ExitProcess, so a helper never returns to the test runner and its
    // exit code is the one chosen here, not the runner's result.
    const std::wstring role = wintest::HelperRole::role();
    const std::wstring folder = wintest::HelperRole::folder();
    if (role.empty())
        return;
    if (role == L"spawner") {
        // Starts a waiter and leaves at once: the waiter keeps the job alive.
        const wintest::HelperRole waiter(L"waiter", folder);
        // CreateProcessW may write into the command line, so it gets a mutable string of its own.
        // The quotes keep a program path with spaces in one piece, and the minus one leaves out
        // the array's terminating null.
        std::wstring line = L"\"" + wintest::ownProgram() + L"\" "
            + std::wstring(HelperCase, HelperCase + sizeof HelperCase - 1);
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info {};
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &info)) {
            // Written before this process exits, so once the first process has gone the parent
            // case can still find out which child it left behind.
            wintest::writeText(folder + L"\\waiter.pid", std::to_string(info.dwProcessId));
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
        }
        ExitProcess(0);
    }
    if (role == L"waiter") {
        // The waiter leaves whether the stop file appeared or the wait gave up, so a parent case
        // that fails early does not leave it running for good.
        wintest::waitFor([&] { return wintest::fileExists(folder + L"\\stop"); }, 60000);
        ExitProcess(0);
    }
    if (role == L"arguments") {
        int count = 0;
        // Splits the raw command line again instead of asking the test runner, so the file shows
        // what Windows delivered.
        LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &count);
        std::wstring text;
        // Index 0 is the program itself. The brackets make the boundaries visible: "My Game"
        // arriving whole gives [My Game], while a split one would give [My][Game].
        for (int i = 1; i < count; ++i)
            text += L"[" + std::wstring(argv[i]) + L"]";
        // The array and its strings are one allocation, freed with a single call once the text has
        // been copied out.
        LocalFree(argv);
        wchar_t current[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, current);
        text += L"\n";
        text += current;
        wintest::writeText(folder + L"\\arguments.txt", wintest::toUtf8(text));
        ExitProcess(0);
    }
    // The wanted code travels as decimal text in the role's value: "3010" becomes 3010 and is what
    // the waiting side must see.
    if (role == L"exitcode")
        ExitProcess(UINT(std::stoul(wintest::HelperRole::value())));
}

QL_TEST_CASE(winProcessJobTracksEverythingTheGameStarts)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    std::unique_ptr<platform::ProcessGroup> group;
    {
        // The role is in force only inside this block, which has to enclose the start. The group
        // is declared outside because the checks below need it after the role has gone.
        const wintest::HelperRole role(L"spawner", folder.path());
        std::string error;
        group = platform::startProcessGroup(wintest::toUtf8(wintest::ownProgram()), { HelperCase },
                                            folder.utf8Path(), &error);
        REQUIRE(group);
        CHECK_EQ(error, std::string());
    }
    if (!group->tracksGroup())
        testkit::note("no job object: only the first process is watched");
    CHECK(group->processId() > 0);
    const std::wstring waiterPid = folder.path() + L"\\waiter.pid";
    // The order of the two waits matters. The pid file proves that the waiter runs, and the end of
    // the first process then leaves the waiter as the only reason for the group to be alive.
    REQUIRE(wintest::waitFor([&] { return !wintest::readText(waiterPid).empty(); }));
    REQUIRE(wintest::waitFor([&] { return processEnded(DWORD(group->processId())); }));
    // The first process has gone; its child keeps the game running.
    CHECK(group->tracksGroup());
    CHECK(group->isAlive());
    // The waiter looks only for the file's existence, so its content does not matter.
    wintest::writeText(folder.path() + L"\\stop", "");
    CHECK(wintest::waitFor([&] { return !group->isAlive(); }));
    // The group reporting its end is not enough: the waiter's own pid must be gone too, or the job
    // was given up while a child still ran.
    CHECK(processEnded(DWORD(std::stoul(wintest::readText(waiterPid)))));
}

QL_TEST_CASE(winProcessArgumentsArriveWholeInTheWorkingFolder)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    // No empty argument here: the test program would read it as a filter that selects every
    // case (the quoting of empty arguments is covered by the command-line tests).
    const std::vector<std::string> arguments { HelperCase,
                                               "-windowed",
                                               "C:\\Saves\\My Game",
                                               "say \"hi\"",
                                               "Spielstand \xc3\x9c"
                                               "bung",
                                               "end\\" };
    // Outlives the role's block, so the wait and the comparison can run after the role has been
    // withdrawn.
    std::unique_ptr<platform::ProcessGroup> group;
    {
        const wintest::HelperRole role(L"arguments", folder.path());
        group = platform::startProcessGroup(wintest::toUtf8(wintest::ownProgram()), arguments,
                                            folder.utf8Path());
    }
    REQUIRE(group);
    // The helper writes its file just before it exits, so reading waits for the end of the
    // process.
    CHECK(wintest::waitFor([&] { return !group->isAlive(); }));
    const std::string text = wintest::readText(folder.path() + L"\\arguments.txt");
    // One bracketed entry per argument in the order given, then a line break and the working
    // folder. The literal is split after \x9c because a hex escape takes every hex digit that
    // follows, and the b of "bung" is one.
    const std::string expected = std::string("[") + HelperCase
        + "][-windowed][C:\\Saves\\My Game][say \"hi\"][Spielstand \xc3\x9c"
          "bung][end\\]\n"
        + folder.utf8Path();
    CHECK_EQ(text, expected);
}

QL_TEST_CASE(winProcessStartFailures)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    {
        // A failed start gives a null group and a message; both are checked, since a caller needs
        // the text to show something.
        testkit::Row row("missing program");
        std::string error;
        CHECK(!platform::startProcessGroup(folder.utf8Path() + "\\missing.exe", {},
                                           folder.utf8Path(), &error));
        CHECK(!error.empty());
    }
    {
        // The program exists here, so the working folder alone must make the start fail. It must
        // not fall back to another folder.
        testkit::Row row("missing working folder");
        std::string error;
        CHECK(!platform::startProcessGroup(wintest::toUtf8(wintest::ownProgram()), { HelperCase },
                                           folder.utf8Path() + "\\gone", &error));
        CHECK(!error.empty());
    }
}

QL_TEST_CASE(winProcessElevatedRunReturnsTheExitCode)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    // Three of the codes do not fit into one byte: 3010 cut to eight bits would come back as 194.
    // Zero shows that plain success is passed on as well.
    for (const unsigned code : { 0u, 3010u, 1641u, 1603u }) {
        testkit::Row row(std::to_string(code));
        const wintest::HelperRole role(L"exitcode", folder.path(), std::to_wstring(code));
        CHECK_EQ(
            platform::runElevatedAndWait(wintest::toUtf8(wintest::ownProgram()), { HelperCase }),
            int(code));
    }
    {
        testkit::Row row("missing program");
        const int result = platform::runElevatedAndWait(folder.utf8Path() + "\\missing.exe", {});
        // The shell's error code: not found, never a success.
        CHECK(result != 0);
        // Being nonzero would still let -1 through, so that value is ruled out separately.
        CHECK(result != -1);
        testkit::note("missing installer gives " + std::to_string(result));
    }
}

// A game whose manifest requires administrator rights: the plain start is refused with
// ERROR_ELEVATION_REQUIRED, so it goes through the elevation prompt and is tracked by the
// process handle that start returns.
QL_TEST_CASE(winProcessProgramThatRequiresElevationStarts)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    const std::wstring own = wintest::ownProgram();
    // The helper lies beside the test program: everything up to the last backslash is kept, so
    // C:\out\tests.exe leads to C:\out\ql_elevated_helper.exe.
    const std::wstring helper
        = own.substr(0, own.find_last_of(L'\\')) + L"\\ql_elevated_helper.exe";
    REQUIRE(wintest::fileExists(helper));
    {
        testkit::Row row("the system refuses the plain start");
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info {};
        std::wstring line = L"\"" + helper + L"\"";
        const BOOL created = CreateProcessW(helper.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                            nullptr, folder.path().c_str(), &startup, &info);
        // The error is read right after the call, before another API call can replace it.
        const DWORD code = created ? ERROR_SUCCESS : GetLastError();
        if (created) {
            // The helper gets time to finish before its file is deleted; a file left from this
            // start would let the next row pass without a run of its own.
            WaitForSingleObject(info.hProcess, 10000);
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
            DeleteFileW((folder.path() + L"\\ran.txt").c_str());
            testkit::note("this system runs the test elevated: the manifest's demand is met");
        } else {
            CHECK_EQ(code, DWORD(740)); // ERROR_ELEVATION_REQUIRED
        }
    }
    {
        testkit::Row row("started, tracked and run in its folder");
        std::string error;
        std::unique_ptr<platform::ProcessGroup> group
            = platform::startProcessGroup(wintest::toUtf8(helper), {}, folder.utf8Path(), &error);
        REQUIRE(group);
        CHECK(group->processId() != 0);
        CHECK(wintest::waitFor([&] { return !group->isAlive(); }));
        CHECK(wintest::fileExists(folder.path() + L"\\ran.txt"));
        const std::string ran = wintest::readText(folder.path() + L"\\ran.txt");
        // The helper's file holds raw wide characters, not UTF-8, so the bytes are reinterpreted
        // and the byte count is divided by the character size: 40 bytes make 20 characters.
        const std::wstring ranFolder(reinterpret_cast<const wchar_t *>(ran.data()),
                                     ran.size() / sizeof(wchar_t));
        // Windows paths ignore case, and the helper may report the folder in a different spelling
        // than the one it was given.
        CHECK(_wcsicmp(ranFolder.c_str(), folder.path().c_str()) == 0);
        testkit::note(std::string("tracked as a group: ") + (group->tracksGroup() ? "yes" : "no"));
        // Removed so that the file read in the next row can only come from the next start.
        DeleteFileW((folder.path() + L"\\ran.txt").c_str());
    }
    {
        // The path a system without automatic elevation takes (Wine elevates by itself).
        testkit::Row row("through the elevation prompt");
        std::string error;
        std::unique_ptr<platform::ProcessGroup> group = platform::win::startElevatedProcess(
            wintest::toUtf8(helper), { "an argument" }, folder.utf8Path(), &error);
        REQUIRE(group);
        // This path has a process handle and no job, so the group must not claim to follow
        // children.
        CHECK(!group->tracksGroup());
        CHECK(group->processId() != 0);
        CHECK(wintest::waitFor([&] { return !group->isAlive(); }));
        const std::string ran = wintest::readText(folder.path() + L"\\ran.txt");
        const std::wstring ranFolder(reinterpret_cast<const wchar_t *>(ran.data()),
                                     ran.size() / sizeof(wchar_t));
        CHECK(_wcsicmp(ranFolder.c_str(), folder.path().c_str()) == 0);
    }
    {
        testkit::Row row("a missing program through the prompt");
        std::string error;
        CHECK(!platform::win::startElevatedProcess(folder.utf8Path() + "\\missing.exe", {},
                                                   folder.utf8Path(), &error));
        CHECK(!error.empty());
    }
}

// The launcher holds an installer or setup against changes from its check until it has started:
// the hold must not keep the program itself from starting, elevated or detached.
QL_TEST_CASE(winProcessHeldProgramStillStarts)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    const std::wstring copy = folder.path() + L"\\held setup.exe";
    // A copy is held, not the running test program, whose own image is already in use. The space
    // in the name also puts the quoting of the program path to the test. TRUE refuses to overwrite
    // an existing file.
    REQUIRE(CopyFileW(wintest::ownProgram().c_str(), copy.c_str(), TRUE));
    std::string error;
    // Lives to the end of the case, so both starts happen under the hold. It is declared after the
    // folder and so is released before the folder's destructor runs.
    std::unique_ptr<platform::FileHold> hold = platform::holdFile(wintest::toUtf8(copy), &error);
    REQUIRE(hold);
    {
        testkit::Row row("elevated run of the held file");
        const wintest::HelperRole role(L"exitcode", folder.path(), L"3010");
        CHECK_EQ(platform::runElevatedAndWait(wintest::toUtf8(copy), { HelperCase }), 3010);
    }
    {
        testkit::Row row("detached start of the held file");
        const wintest::HelperRole role(L"exitcode", folder.path(), L"0");
        std::unique_ptr<platform::ProcessGroup> group = platform::startProcessGroup(
            wintest::toUtf8(copy), { HelperCase }, folder.utf8Path(), &error);
        REQUIRE(group);
        // Needed for the next row as well: Windows refuses to delete the image of a running
        // program, so a helper still alive would make the deletion fail even without the hold.
        CHECK(wintest::waitFor([&] { return !group->isAlive(); }));
    }
    {
        testkit::Row row("still held after the starts");
        CHECK(!DeleteFileW(copy.c_str()));
    }
}
