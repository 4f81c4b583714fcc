// What the engine hub needs of Windows: editors started detached in their folder with their
// output on the null device, the running-program test of a started editor, the engine
// installer's uninstall entries in the three registry views, and the project-file
// association's registry work. The editor is a copy of this test program in a helper role.
#include "associationcases.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/wintestsupport.h"
#include "testkit.h"

#include <shellapi.h>
#include <string>
#include <vector>
#include <windows.h>

using namespace ql;

namespace {

// Passed as the first argument to a started copy to pick the case it plays. It must stay equal to
// the name of the QL_TEST_CASE below.
const char HelperCase[] = "winEngineHelperChild";

// The editor: a copy of this program as "QuorEngine.exe" in its own folder.
std::wstring copyAsEditor(const std::wstring &folder)
{
    // The in-use tests need a file of their own: this program's own file is in use for as long as
    // the tests run.
    const std::wstring exe = folder + L"\\QuorEngine.exe";
    return CopyFileW(wintest::ownProgram().c_str(), exe.c_str(), FALSE) ? exe : std::wstring();
}

} // namespace

// Not a test of its own: the role a started copy of this program plays.
QL_TEST_CASE(winEngineHelperChild)
{
    const std::wstring role = wintest::HelperRole::role();
    const std::wstring folder = wintest::HelperRole::folder();
    // In an ordinary run no role is set, so the case ends here and passes.
    if (role.empty())
        return;
    if (role == L"report") {
        // The standard handles and the working folder as the editor finds them.
        std::string text;
        // Input, output and error in this order, one word for each. Three times "ok " makes the
        // nine characters the parent compares.
        for (const DWORD which : { STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE }) {
            HANDLE handle = GetStdHandle(which);
            const bool usable = handle && handle != INVALID_HANDLE_VALUE;
            DWORD written = 0;
            // Output and error have to accept a byte, since a handle that is merely not null may
            // still be dead. Input is only looked at, not written to.
            const bool writes = which == STD_INPUT_HANDLE
                || (usable && WriteFile(handle, "x", 1, &written, nullptr));
            text += usable && writes ? "ok " : "missing ";
        }
        wchar_t current[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, current);
        int count = 0;
        // Splits the raw command line by the Windows rules, so the report shows whether the
        // quoting done at the start survives them.
        LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &count);
        text += wintest::toUtf8(current) + "\n";
        // Starts at 1 to skip the program. The brackets show where an argument ends: "b c" arrives
        // as [b c], while lost quotes would give [b][c].
        for (int i = 1; i < count; ++i)
            text += "[" + wintest::toUtf8(argv[i]) + "]";
        // The array and its strings are one allocation, released by a single LocalFree.
        LocalFree(argv);
        wintest::writeText(folder + L"\\report.txt", text);
        // Ends the process here, so the helper doesn't go on as a test run.
        ExitProcess(0);
    }
    if (role == L"editor") {
        // Stays alive until the parent writes the file "quit". The limit ends it even if the
        // parent fails before that, so no helper is left behind.
        wintest::waitFor([&] { return wintest::fileExists(folder + L"\\quit"); }, 60000);
        ExitProcess(0);
    }
}

QL_TEST_CASE(winEngineDetachedStartInItsFolderWithNullOutput)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    // Separate from the folder the report goes to, so the working folder in the report can only be
    // right if it was really passed on.
    wintest::TempFolder work;
    REQUIRE(work.isValid());
    {
        // The role has to be set while the child is started, and only then. The block ends it
        // before the rest of the case runs.
        const wintest::HelperRole role(L"report", folder.path());
        std::string error;
        REQUIRE(platform::startDetached(wintest::toUtf8(wintest::ownProgram()),
                                        { HelperCase, "b c", "--project=C:\\P Q\\a.quorproj" },
                                        work.utf8Path(), &error));
        CHECK_EQ(error, std::string());
    }
    // A detached start gives no process to wait for, so the report itself is the sign that the
    // child got that far.
    REQUIRE(wintest::waitFor(
        [&] { return !wintest::readText(folder.path() + L"\\report.txt").empty(); }));
    const std::string report = wintest::readText(folder.path() + L"\\report.txt");
    CHECK_EQ(report.substr(0, 9), std::string("ok ok ok "));
    // The newline is part of the search, so the reported folder has to end here and can't be one
    // below it.
    CHECK(report.find(wintest::toUtf8(work.path()) + "\n") != std::string::npos);
    CHECK(report.find("[" + std::string(HelperCase) + "][b c][--project=C:\\P Q\\a.quorproj]")
          != std::string::npos);
}

QL_TEST_CASE(winEngineDetachedStartFailure)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    std::string error;
    CHECK(!platform::startDetached(folder.utf8Path() + "\\missing.exe", {}, folder.utf8Path(),
                                   &error));
    // A failed start must also say why; false alone is not enough.
    CHECK(!error.empty());
}

QL_TEST_CASE(winEngineRunningEditorRefusesWriters)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    const std::wstring exe = copyAsEditor(folder.path());
    REQUIRE(!exe.empty());
    const std::string exeUtf8 = wintest::toUtf8(exe);
    // Before the start nothing is in use: neither the copy, nor a missing file, nor a folder. All
    // three have to answer false and not count a failed open as a running program.
    CHECK(!platform::isProgramFileInUse(exeUtf8));
    CHECK(!platform::isProgramFileInUse(folder.utf8Path() + "\\missing.exe"));
    CHECK(!platform::isProgramFileInUse(folder.utf8Path()));
    {
        const wintest::HelperRole role(L"editor", folder.path());
        REQUIRE(platform::startDetached(exeUtf8, { HelperCase }, folder.utf8Path()));
    }
    // Polled, because the start returns without waiting for the child to be up.
    CHECK(wintest::waitFor([&] { return platform::isProgramFileInUse(exeUtf8); }));
    // An empty file will do, since the helper only looks whether it exists.
    wintest::writeText(folder.path() + L"\\quit", "");
    // The helper notices the file and ends some time later, so this is polled too. It also makes
    // sure the program has ended before the folder is cleared away.
    CHECK(wintest::waitFor([&] { return !platform::isProgramFileInUse(exeUtf8); }));
    // A read-only program that refuses the read-write open is not running.
    REQUIRE(SetFileAttributesW(exe.c_str(), FILE_ATTRIBUTE_READONLY));
    CHECK(!platform::isProgramFileInUse(exeUtf8));
    // Windows refuses to delete a read-only file, so the attribute goes before the temporary
    // folder is removed.
    SetFileAttributesW(exe.c_str(), FILE_ATTRIBUTE_NORMAL);
}

QL_TEST_CASE(winEngineUninstallEntriesInThreeViews)
{
    using platform::RegistryRoot;
    using platform::RegistryView;
    const std::unique_ptr<platform::Registry> registry = platform::createSystemRegistry();
    REQUIRE(registry);
    const std::u16string key
        = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{0D5B7A91-4C3E-4F28-A6B1-"
          u"7E9C2D4F6A13}_is1";
    struct Entry
    {
        RegistryRoot root;
        RegistryView view;
        std::u16string version;
    };
    // Three different versions, so a value read from the wrong root or view shows up as a wrong
    // number.
    const std::vector<Entry> entries {
        { RegistryRoot::CurrentUser, RegistryView::Default, u"1.2.0" },
        { RegistryRoot::LocalMachine, RegistryView::View64, u"1.4.0" },
        { RegistryRoot::LocalMachine, RegistryView::View32, u"1.3.0" }
    };
    bool wrote = true;
    // The call stands left of `&&`, so every entry is tried even after one has failed. With
    // `wrote` first, the remaining writes would be skipped.
    for (const Entry &e : entries)
        wrote = registry->writeString(e.root, e.view, key, u"DisplayVersion", e.version) && wrote;
    if (!wrote) {
        testkit::note("HKEY_LOCAL_MACHINE is not writable here; the views are read only");
    } else {
        for (const Entry &e : entries)
            CHECK(registry->readString(e.root, e.view, key, u"DisplayVersion") == e.version);
        // The 64-bit and 32-bit views of HKEY_LOCAL_MACHINE are apart; HKEY_CURRENT_USER's
        // Software key is one tree for both.
        CHECK(registry->readString(RegistryRoot::LocalMachine, RegistryView::View32, key,
                                   u"DisplayVersion")
              != registry->readString(RegistryRoot::LocalMachine, RegistryView::View64, key,
                                      u"DisplayVersion"));
        // Written through the default view and read through the 32-bit one: the same 1.2.0 shows
        // that the two share this key.
        CHECK(registry->readString(RegistryRoot::CurrentUser, RegistryView::View32, key,
                                   u"DisplayVersion")
              == std::u16string(u"1.2.0"));
    }
    // Outside the branch on purpose: if only the machine-wide writes failed, the entry of the
    // current user is there all the same and has to go.
    for (const Entry &e : entries)
        registry->deleteTree(e.root, e.view, key);
}

static const testkit::TableRegistrar associationRows(
    "association", conformance::associationCases(), [](const conformance::AssociationCase &c) {
        const std::unique_ptr<platform::Registry> registry = platform::createSystemRegistry();
        REQUIRE(registry);
        const std::u16string top = u"Software\\QuorLaunchConformance\\" + wintest::runTag();
        conformance::Checker check;
        // The case is given a "Classes" key below the run's own one as its root, in place of the
        // user's real associations.
        c.run(*registry, top + u"\\Classes", check);
        wintest::report(check);
        // Deleted after each row, so the next one starts without keys from this one.
        registry->deleteTree(platform::RegistryRoot::CurrentUser, platform::RegistryView::Default,
                             top);
    });
