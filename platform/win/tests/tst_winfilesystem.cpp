// The file replace of the Windows backend: locked files (which the commit retries on), long
// paths, relative and unusual paths, a move between volumes, and the system's error texts.
#include "filecases.h"
#include "platform/filesystem.h"
#include "platform/win/winfilesystem.h"
#include "platform/win/winstrings.h"
#include "support/wintestsupport.h"
#include "testkit.h"

#include <cstring>
#include <cwchar>
#include <io.h>

using namespace ql;
using conformance::readTestFile;
using conformance::writeTestFile;

namespace {

// A handle on a file opened for reading and writing with no sharing, as a running program
// holds its own files.
class ExclusiveHold
{
public:
    // A failed open is not reported here: it leaves INVALID_HANDLE_VALUE in the member, so a test
    // has to ask isHeld() before it relies on the lock.
    explicit ExclusiveHold(const std::wstring &path)
        : m_handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~ExclusiveHold() { release(); }
    // A copy would own the same handle, and the second destructor would close it again.
    ExclusiveHold(const ExclusiveHold &) = delete;
    ExclusiveHold &operator=(const ExclusiveHold &) = delete;

    bool isHeld() const { return m_handle != INVALID_HANDLE_VALUE; }
    // Tests call this before the object goes out of scope, and the destructor then calls it again.
    // Resetting the member makes that second call do nothing.
    void release()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    // INVALID_HANDLE_VALUE stands for both a failed open and a hold already released.
    HANDLE m_handle;
};

// The texts a refused replace of a held file may carry: the system's own for the two codes
// that Windows gives for it.
bool isLockedFileText(const std::string &error)
{
    // The expected texts come from the same function that words the backend's errors, so the
    // comparison does not depend on the language of the system.
    return error == platform::win::systemErrorText(ERROR_SHARING_VIOLATION)
        || error == platform::win::systemErrorText(ERROR_ACCESS_DENIED);
}

} // namespace

QL_TEST_CASE(replaceOverLockedTarget)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    const std::string from = folder.utf8Path() + "\\editor.exe.staged";
    const std::string to = folder.utf8Path() + "\\editor.exe";
    REQUIRE(writeTestFile(from, "new build"));
    REQUIRE(writeTestFile(to, "running build"));
    const auto files = platform::createSystemFileSystem();

    // The hold comes after both files are written, because with no sharing even the test's own
    // writes to the target would be refused.
    ExclusiveHold hold(wintest::toWide(to));
    REQUIRE(hold.isHeld());
    std::string error;
    // As the commit does: every attempt while the file is held fails, and loses nothing.
    for (int attempt = 0; attempt < 5; ++attempt) {
        testkit::Row row("attempt " + std::to_string(attempt + 1));
        CHECK(!files->replaceFile(from, to, &error));
        CHECK(isLockedFileText(error));
        // Only the source can be read inside the loop; the held target admits no reader, so its
        // content is checked once the hold is released.
        CHECK(readTestFile(from) == std::string("new build"));
    }
    // The variable still has the text of the last attempt. Either code is accepted above, and the
    // note records which of the two this system gave.
    if (error == platform::win::systemErrorText(ERROR_ACCESS_DENIED))
        testkit::note("a held target gives the access-denied text: \"" + error + "\"");
    else
        testkit::note("a held target gives the sharing-violation text: \"" + error + "\"");
    hold.release();
    CHECK(readTestFile(to) == std::string("running build"));

    // Freed within the attempts: the next one succeeds.
    error.clear();
    // The same call that failed five times now has to work, which shows that the failed attempts
    // left nothing behind that blocks a later one.
    CHECK(files->replaceFile(from, to, &error));
    CHECK(error.empty());
    CHECK(readTestFile(to) == std::string("new build"));
    // The replace is a move, not a copy: the staged name must be gone afterwards.
    CHECK(!conformance::testPathExists(from));
}

QL_TEST_CASE(replaceWithLockedSource)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    const std::string from = folder.utf8Path() + "\\held.staged";
    const std::string to = folder.utf8Path() + "\\held.txt";
    REQUIRE(writeTestFile(from, "staged"));
    REQUIRE(writeTestFile(to, "installed"));
    const auto files = platform::createSystemFileSystem();
    // Here the file being moved is the locked one. A rename needs delete access to its source, so
    // it must fail although the target is free.
    ExclusiveHold hold(wintest::toWide(from));
    REQUIRE(hold.isHeld());
    std::string error;
    CHECK(!files->replaceFile(from, to, &error));
    CHECK(isLockedFileText(error));
    // The source cannot be read back until the exclusive handle is closed.
    hold.release();
    CHECK(readTestFile(to) == std::string("installed"));
    CHECK(readTestFile(from) == std::string("staged"));
}

QL_TEST_CASE(replaceLongPaths)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    // Well past the 260 characters of a plain Win32 path, in both separators.
    std::wstring deep = *platform::win::extendedPath(folder.utf8Path());
    // The same folder is kept in two spellings: the extended wide form for the test's own Win32
    // calls, and plain UTF-8 with forward slashes for replaceFile, which has to do the conversion
    // itself.
    std::string deepUtf8 = folder.utf8Path();
    // A part has 26 characters and its number, plus a separator: ten times 28 and twice 29 make
    // 338 characters, so the length required below is passed however short the temporary folder's
    // path is.
    for (int i = 0; i < 12; ++i) {
        const std::wstring part = L"a-rather-long-folder-name-" + std::to_wstring(i);
        deep += L"\\" + part;
        deepUtf8 += "/" + wintest::toUtf8(part);
        // CreateDirectoryW makes just the last part of a path, so the levels are created one by
        // one from the top.
        REQUIRE(CreateDirectoryW(deep.c_str(), nullptr));
    }
    REQUIRE(deepUtf8.size() > 300);
    const std::string from = deepUtf8 + "/file.staged";
    const std::string to = deepUtf8 + "/file.bin";
    const auto writeLong = [](const std::wstring &path, const char *text) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        DWORD written = 0;
        // WriteFile can succeed with fewer bytes than asked for, so the count is compared too and
        // a short write is a failure.
        const bool ok
            = WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr)
            && written == std::strlen(text);
        CloseHandle(file);
        return ok;
    };
    // One read of at most 256 bytes is enough for the 8-byte texts used here; a longer file would
    // come back cut.
    const auto readLong = [](const std::wstring &path) -> std::optional<std::string> {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return std::nullopt;
        char buffer[256];
        DWORD read = 0;
        const BOOL ok = ReadFile(file, buffer, sizeof(buffer), &read, nullptr);
        CloseHandle(file);
        if (!ok)
            return std::nullopt;
        // The buffer has no terminating zero, so the string takes its length from the count that
        // ReadFile gave.
        return std::string(buffer, read);
    };
    REQUIRE(writeLong(deep + L"\\file.staged", "deep new"));
    REQUIRE(writeLong(deep + L"\\file.bin", "deep old"));

    const auto files = platform::createSystemFileSystem();
    std::string error;
    CHECK(files->replaceFile(from, to, &error));
    CHECK_EQ(error, std::string());
    CHECK(readLong(deep + L"\\file.bin") == std::string("deep new"));
    // INVALID_FILE_ATTRIBUTES is the answer for a name that cannot be found, so the staged file
    // was moved away.
    CHECK(GetFileAttributesW((deep + L"\\file.staged").c_str()) == INVALID_FILE_ATTRIBUTES);
    // The query for free space has to accept a path beyond the plain limit as well.
    CHECK(files->freeSpace(deepUtf8).has_value());
}

QL_TEST_CASE(extendedPathForms)
{
    wchar_t current[MAX_PATH] = {};
    // The expected value of the relative row is built from this folder, so it has to be read
    // before the table.
    REQUIRE(GetCurrentDirectoryW(MAX_PATH, current) > 0);
    struct Row
    {
        const char *name;
        std::string input;
        std::wstring expected;
    };
    // In the second row the single dot drops out and x cancels with the two dots after it. The
    // already extended row keeps its dots, because Windows takes such a path literally. The
    // relative row adds a separator unless the current folder already ends in one, as a drive root
    // does.
    const Row rows[] = {
        { "drive path with slashes", "C:/games/quor/data.bin",
          L"\\\\?\\C:\\games\\quor\\data.bin" },
        { "dot parts resolved", "C:\\games\\.\\x\\..\\quor", L"\\\\?\\C:\\games\\quor" },
        { "share path", "\\\\server\\share\\dir\\f.txt", L"\\\\?\\UNC\\server\\share\\dir\\f.txt" },
        { "already extended", "\\\\?\\C:\\keep\\..\\as is", L"\\\\?\\C:\\keep\\..\\as is" },
        { "relative to the current folder", "rel\\f.txt",
          L"\\\\?\\" + std::wstring(current) + (current[wcslen(current) - 1] == L'\\' ? L"" : L"\\")
              + L"rel\\f.txt" },
        { "non-ASCII", "C:\\J\xc3\xb6rg\\\xe4\xb8\xad", L"\\\\?\\C:\\J\u00f6rg\\\u4e2d" },
    };
    for (const Row &r : rows) {
        testkit::Row row(r.name);
        const std::optional<std::wstring> path = platform::win::extendedPath(r.input);
        // CHECK hands back its result, so the optional is read only if it has a value.
        if (CHECK(path.has_value()))
            CHECK(*path == r.expected);
    }
    // Win32 path rules can take these names for devices even inside a folder, with an extension or
    // with forward slashes, so a simple conversion could end at the device.
    for (const char *device : { "C:\\games\\NUL", "C:\\games\\con.txt", "C:/games/COM1" }) {
        testkit::Row row(std::string("device name ") + device);
        // Either refused, or a plain file path: never the device itself.
        const std::optional<std::wstring> path = platform::win::extendedPath(device);
        // Searching backwards from position 0 can match at the very start only, which makes this a
        // prefix test. A device path would begin with another prefix and fail it.
        CHECK(!path || path->rfind(L"\\\\?\\C:\\games\\", 0) == 0);
    }
    {
        testkit::Row row("invalid input");
        CHECK(!platform::win::extendedPath("").has_value());
        // The bytes FF and FE do not occur in valid UTF-8, so there is no wide form to return.
        CHECK(!platform::win::extendedPath("C:\\bad\xff\xfe").has_value());
        // The explicit length of 6 keeps the null and the letter after it in the string. Taken as
        // a C string the path would end after the first letter and look valid.
        CHECK(!platform::win::extendedPath(std::string("C:\\a\0b", 6)).has_value());
    }
}

QL_TEST_CASE(replaceRefusedPaths)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    const std::string to = folder.utf8Path() + "\\target.txt";
    REQUIRE(writeTestFile(to, "kept"));
    const auto files = platform::createSystemFileSystem();
    struct Row
    {
        const char *name;
        std::string from;
    };
    // The embedded null needs the explicit length of 4, or the literal would end in front of it.
    // The rows spoil the source path alone, while the target stays a good one that a wrong step
    // could damage.
    const Row rows[] = {
        { "invalid UTF-8", folder.utf8Path() + "\\bad\xff.staged" },
        { "embedded null", folder.utf8Path() + std::string("\\a\0b", 4) },
        { "empty", "" },
    };
    for (const Row &r : rows) {
        testkit::Row row(r.name);
        std::string error;
        CHECK(!files->replaceFile(r.from, to, &error));
        CHECK(!error.empty());
        // Reading the target in every row shows that the refusal came before anything happened to
        // it.
        CHECK(readTestFile(to) == std::string("kept"));
    }
    {
        testkit::Row row("target is a folder");
        const std::string from = folder.utf8Path() + "\\f.staged";
        REQUIRE(writeTestFile(from, "staged"));
        const std::wstring sub = wintest::toWide(folder.utf8Path() + "\\sub");
        REQUIRE(CreateDirectoryW(sub.c_str(), nullptr));
        // With a file inside, the folder is not empty, and reading that file later shows whether
        // the refused replace disturbed the folder's content.
        REQUIRE(writeTestFile(folder.utf8Path() + "\\sub\\inside.txt", "inside"));
        std::string error;
        CHECK(!files->replaceFile(from, folder.utf8Path() + "\\sub", &error));
        CHECK(!error.empty());
        CHECK(readTestFile(from) == std::string("staged"));
        CHECK(readTestFile(folder.utf8Path() + "\\sub\\inside.txt") == std::string("inside"));
    }
}

QL_TEST_CASE(replaceRelativePaths)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    wchar_t previous[MAX_PATH] = {};
    REQUIRE(GetCurrentDirectoryW(MAX_PATH, previous) > 0);
    // The current folder belongs to the whole process, so it must be put back before the test
    // ends. Windows also does not delete a folder while a process has it as its current one.
    REQUIRE(SetCurrentDirectoryW(folder.path().c_str()));
    const auto files = platform::createSystemFileSystem();
    CHECK(writeTestFile(folder.utf8Path() + "\\r.staged", "relative"));
    // The folder named out does not exist. The path works because the two dots are resolved in the
    // text first, which leaves r.txt in the current folder. The null pointer shows that a caller
    // may go without the error text.
    CHECK(files->replaceFile("r.staged", "./out/../r.txt", nullptr));
    SetCurrentDirectoryW(previous);
    // This path is absolute, so the result is found although the current folder has already been
    // changed back.
    CHECK(readTestFile(folder.utf8Path() + "\\r.txt") == std::string("relative"));
}

QL_TEST_CASE(systemErrorTexts)
{
    struct Row
    {
        const char *name;
        DWORD code;
    };
    const Row rows[] = {
        { "file not found", ERROR_FILE_NOT_FOUND },
        { "access denied", ERROR_ACCESS_DENIED },
        { "sharing violation", ERROR_SHARING_VIOLATION },
        { "disk full", ERROR_DISK_FULL },
    };
    for (const Row &r : rows) {
        testkit::Row row(r.name);
        const std::string text = platform::win::systemErrorText(r.code);
        CHECK(!text.empty());
        // This wording is the fallback for codes without a system text, as the last check shows,
        // so a well-known code must not produce it.
        CHECK(text.find("system error") == std::string::npos);
        // The system's messages normally end in a line break, which would spoil a text shown
        // inside a sentence or in quotes.
        CHECK(text.back() != '\n' && text.back() != '\r' && text.back() != ' ');
    }
    // A code the system has no message for still gives a usable text, with the number in decimal:
    // 0x2ABCDEF1 is 717020913.
    CHECK_EQ(platform::win::systemErrorText(0x2ABCDEF1u), std::string("system error 717020913"));
}

// Windows refuses to replace a read-only file (access denied); some systems replace it. Either
// way nothing may be lost: on failure both files stay as they were.
QL_TEST_CASE(replaceOverReadOnlyTarget)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    const std::string from = folder.utf8Path() + "\\ro.staged";
    const std::string to = folder.utf8Path() + "\\ro.txt";
    REQUIRE(writeTestFile(from, "new"));
    REQUIRE(writeTestFile(to, "read-only"));
    const std::wstring target = wintest::toWide(to);
    // The attribute is set after the file has its content, because a read-only file cannot be
    // opened for writing.
    REQUIRE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    const auto files = platform::createSystemFileSystem();
    std::string error;
    if (files->replaceFile(from, to, &error)) {
        testkit::note("a read-only target was replaced (Windows refuses with access denied)");
        CHECK(readTestFile(to) == std::string("new"));
        CHECK(!conformance::testPathExists(from));
    } else {
        testkit::note("a read-only target was refused: \"" + error + "\"");
        // On refusal the reason must be exactly access denied; a sharing violation would mean that
        // some handle was still open on the file.
        CHECK_EQ(error, platform::win::systemErrorText(ERROR_ACCESS_DENIED));
        CHECK(readTestFile(to) == std::string("read-only"));
        CHECK(readTestFile(from) == std::string("new"));
    }
    // Windows does not delete a read-only file, so the attribute is cleared to let the temporary
    // folder be removed.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The descriptor a link-refusing open hands over reads and writes bytes as they are: no line-end
// translation and no end at a Ctrl-Z, which a text-mode descriptor would apply.
QL_TEST_CASE(openRegularFileIsBinary)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    const std::string path = folder.utf8Path() + "\\chunk.part";
    // The length is given in full: 8 bytes with a line end, a Ctrl-Z and a lone carriage return.
    // Read as text they would shrink to 3, since the CR LF becomes one character and reading stops
    // at the Ctrl-Z.
    const std::string bytes("a\r\nb\x1a\nc\r", 8);
    REQUIRE(writeTestFile(path, bytes));
    int fd = platform::openRegularFile(path, {});
    REQUIRE(fd >= 0);
    char buffer[64] = {};
    const int got = _read(fd, buffer, sizeof buffer);
    platform::closeFileDescriptor(fd);
    CHECK_EQ(got, int(bytes.size()));
    // A failed _read returns -1, which would turn into a huge length as a size_t, so a count that
    // is not positive gives an empty string.
    CHECK(std::string(buffer, got > 0 ? std::size_t(got) : 0) == bytes);

    // The default mode above served for reading. Writing has to be asked for, and truncation drops
    // the old content so that none of it can remain behind the new bytes.
    platform::FileOpenMode write;
    write.write = true;
    write.create = true;
    write.truncate = true;
    fd = platform::openRegularFile(path, write);
    REQUIRE(fd >= 0);
    CHECK_EQ(_write(fd, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
    platform::closeFileDescriptor(fd);
    // The count from _write does not include carriage returns added in text mode, so it would be 8
    // either way. Reading the file back is what would reveal them: the two line feeds would make
    // it 10 bytes.
    CHECK(readTestFile(path) == bytes);
}
