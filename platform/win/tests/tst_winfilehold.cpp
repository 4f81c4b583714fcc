// The Windows file hold: others may read the held file but neither write, replace, rename nor
// delete it until the hold ends.
#include "platform/filehold.h"
#include "support/wintestsupport.h"
#include "testkit.h"

#include <cstring>
#include <windows.h>

using namespace ql;

namespace {

// The share mode of 0 keeps everyone else out while the text is written, so the handle must be
// closed before a test asks for a hold on the same path.
bool writeFile(const std::wstring &path, const char *text)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // The length from strlen leaves out the terminating zero, so "checked" makes a file of 7
    // bytes.
    const bool ok = WriteFile(file, text, DWORD(std::strlen(text)), &written, nullptr);
    CloseHandle(file);
    return ok;
}

} // namespace

QL_TEST_CASE(winFileHoldKeepsOthersFromChangingTheFile)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    const std::wstring path = folder.path() + L"\\setup.exe";
    const std::wstring other = folder.path() + L"\\other.exe";
    REQUIRE(writeFile(path, "checked"));
    REQUIRE(writeFile(other, "swapped"));
    std::string error;
    std::unique_ptr<platform::FileHold> hold = platform::holdFile(wintest::toUtf8(path), &error);
    REQUIRE(hold);
    CHECK(hold->unchanged());
    {
        testkit::Row row("readers admitted");
        // An open succeeds only if its share mode admits the access that existing handles already
        // have. Sharing nothing but reading therefore also shows that the hold itself has no write
        // or delete access.
        HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        CHECK(reader != INVALID_HANDLE_VALUE);
        if (reader != INVALID_HANDLE_VALUE)
            CloseHandle(reader);
    }
    {
        testkit::Row row("writers refused");
        // This writer shares everything, so its own share mode cannot be the cause of a refusal;
        // what stops it is that the hold does not share writing.
        HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        CHECK(writer == INVALID_HANDLE_VALUE);
        CHECK_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        if (writer != INVALID_HANDLE_VALUE)
            CloseHandle(writer);
    }
    {
        testkit::Row row("delete refused");
        // Deleting needs delete access to the file, which fails while an open handle does not
        // share it.
        CHECK(!DeleteFileW(path.c_str()));
    }
    {
        testkit::Row row("replace refused");
        // The source is free, so it is the held target that blocks the move. The failed move must
        // also leave the source in place, because the last row moves it again.
        CHECK(!MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    }
    // The hold has to end before the last row. That row repeats the refused move with the same
    // arguments, so the hold is the one thing that differs.
    hold.reset();
    {
        testkit::Row row("free again after the hold");
        CHECK(MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    }
}

QL_TEST_CASE(winFileHoldFailures)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    {
        testkit::Row row("missing file");
        std::string error;
        CHECK(!platform::holdFile(folder.utf8Path() + "\\missing.exe", &error));
        CHECK(!error.empty());
    }
    {
        testkit::Row row("file open for writing elsewhere");
        const std::wstring path = folder.path() + L"\\busy.exe";
        REQUIRE(writeFile(path, "busy"));
        // The writer admits readers, so a plain read would get in. A hold that shuts writers out
        // cannot begin beside a handle that already has write access, and must fail instead of
        // promising what it cannot keep.
        HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        REQUIRE(writer != INVALID_HANDLE_VALUE);
        std::string error;
        CHECK(!platform::holdFile(wintest::toUtf8(path), &error));
        CloseHandle(writer);
    }
}
