/*
 * Checks how a file system backend replaces files and reports free space, along with the
 * platform's functions for letter case, syncing and file stamps. Cases prepare and inspect files
 * with writeTestFile(), readTestFile() and testPathExists(), which use the standard library, so a
 * backend is not judged by its own view of the disk. Paths are UTF-8 strings throughout and become
 * file system paths in fsPath(). One table holds the cases that need a single folder, the other
 * those that need folders on two volumes.
 */
#include "tests/conformance/support/filecases.h"

#include "platform/filenames.h"
#include "platform/filestamp.h"
#include "platform/filesync.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

namespace ql::conformance {

namespace {

// Going through u8string tells the path that the bytes are UTF-8. A path made from a plain
// std::string takes them in the system's narrow encoding, which on Windows is usually a code page,
// and non-ASCII names would then reach other files.
std::filesystem::path fsPath(const std::string &utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string join(const std::string &folder, const std::string &name)
{
    return folder + "/" + name;
}

void replaceExisting(platform::FileSystem &files, const std::string &folder, Checker &check)
{
    const std::string from = join(folder, "data.bin.staged");
    const std::string to = join(folder, "data.bin");
    QL_CONFORM(check, writeTestFile(from, "new content"));
    // The old content has 26 bytes and the new one 11, so writing over the old file without
    // cutting it would leave a visible tail.
    QL_CONFORM(check, writeTestFile(to, "old content that is longer"));
    std::string error;
    QL_CONFORM(check, files.replaceFile(from, to, &error));
    QL_CONFORM(check, error.empty());
    QL_CONFORM(check, readTestFile(to) == std::string("new content"));
    // The staged file is moved, not copied: its name must be gone afterwards.
    QL_CONFORM(check, !testPathExists(from));
}

void replaceOntoAbsent(platform::FileSystem &files, const std::string &folder, Checker &check)
{
    const std::string from = join(folder, "a.staged");
    const std::string to = join(folder, "a.txt");
    // The explicit length of 8 is needed because the content starts with a null; without it the
    // string would be empty. The null and the high byte show that the content is not handled as
    // text.
    QL_CONFORM(check, writeTestFile(from, std::string("\0binary\xff", 8)));
    QL_CONFORM(check, files.replaceFile(from, to, nullptr));
    QL_CONFORM(check, readTestFile(to) == std::string("\0binary\xff", 8));
    QL_CONFORM(check, !testPathExists(from));
}

void missingSource(platform::FileSystem &files, const std::string &folder, Checker &check)
{
    const std::string to = join(folder, "kept.txt");
    QL_CONFORM(check, writeTestFile(to, "kept"));
    std::string error;
    // The target must survive, so a backend may not remove it before it knows that the source is
    // there.
    QL_CONFORM(check, !files.replaceFile(join(folder, "absent.staged"), to, &error));
    QL_CONFORM(check, !error.empty());
    QL_CONFORM(check, readTestFile(to) == std::string("kept"));
    // No error text is asked for: still no crash.
    QL_CONFORM(check, !files.replaceFile(join(folder, "absent.staged"), to, nullptr));
}

void missingTargetFolder(platform::FileSystem &files, const std::string &folder, Checker &check)
{
    const std::string from = join(folder, "b.staged");
    QL_CONFORM(check, writeTestFile(from, "stays"));
    std::string error;
    // A failed replace leaves the source where it was, so the caller still has the new content and
    // can try again.
    QL_CONFORM(check, !files.replaceFile(from, join(folder, "no/such/folder/b.txt"), &error));
    QL_CONFORM(check, !error.empty());
    QL_CONFORM(check, readTestFile(from) == std::string("stays"));
}

void nonAsciiNames(platform::FileSystem &files, const std::string &folder, Checker &check)
{
    // The names are spelled as UTF-8 bytes. The four-byte sequence in the second one needs two
    // units in UTF-16, which tests a backend's conversion beyond the simple characters.
    const std::string from = join(folder, "J\xc3\xb6rg \xe4\xb8\xad.staged");
    const std::string to = join(folder, "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80.txt");
    QL_CONFORM(check, writeTestFile(from, "unicode"));
    QL_CONFORM(check, writeTestFile(to, "old"));
    QL_CONFORM(check, files.replaceFile(from, to, nullptr));
    QL_CONFORM(check, readTestFile(to) == std::string("unicode"));
    QL_CONFORM(check, !testPathExists(from));
}

void intoSubfolder(platform::FileSystem &files, const std::string &folder, Checker &check)
{
    std::error_code ec;
    // With the error code the call reports a failure instead of throwing, so it ends up as a
    // failed check.
    std::filesystem::create_directories(fsPath(join(folder, "sub/deeper")), ec);
    QL_CONFORM(check, !ec);
    const std::string from = join(folder, "c.staged");
    const std::string to = join(folder, "sub/deeper/c.txt");
    QL_CONFORM(check, writeTestFile(from, "moved"));
    QL_CONFORM(check, files.replaceFile(from, to, nullptr));
    QL_CONFORM(check, readTestFile(to) == std::string("moved"));
}

void emptyFile(platform::FileSystem &files, const std::string &folder, Checker &check)
{
    const std::string from = join(folder, "empty.staged");
    const std::string to = join(folder, "empty.txt");
    // A length of zero must not be taken for a missing source or a failed read; the old content
    // has to go.
    QL_CONFORM(check, writeTestFile(from, ""));
    QL_CONFORM(check, writeTestFile(to, "not empty"));
    QL_CONFORM(check, files.replaceFile(from, to, nullptr));
    QL_CONFORM(check, readTestFile(to) == std::string());
}

void ontoItself(platform::FileSystem &files, const std::string &folder, Checker &check)
{
    const std::string path = join(folder, "same.txt");
    QL_CONFORM(check, writeTestFile(path, "kept"));
    std::string error;
    // A replace that first deletes the target, or that copies and then deletes the source, would
    // lose the file here. It has to succeed without an error text and keep the content.
    QL_CONFORM(check, files.replaceFile(path, path, &error));
    QL_CONFORM(check, error.empty());
    QL_CONFORM(check, readTestFile(path) == std::string("kept"));
}

void freeSpaceOfFolder(platform::FileSystem &files, const std::string &folder, Checker &check)
{
    const std::optional<std::uint64_t> space = files.freeSpace(folder);
    if (QL_CONFORM(check, space.has_value()))
        QL_CONFORM(check, *space > 0);
}

void freeSpaceOfMissingFolder(platform::FileSystem &files, const std::string &folder,
                              Checker &check)
{
    // No value means that the space is unknown, which must not be confused with a full volume that
    // has 0 bytes free.
    QL_CONFORM(check, !files.freeSpace(join(folder, "no/such/folder")).has_value());
}

void fromOtherVolume(platform::FileSystem &files, const std::string &folder,
                     const std::string &otherVolume, Checker &check)
{
    const std::string from = join(otherVolume, "chunk.staged");
    const std::string to = join(folder, "chunk.bin");
    // 300000 bytes against the 3 of the old file: a copy that ends early shows in the comparison.
    QL_CONFORM(check, writeTestFile(from, std::string(300000, 'v')));
    QL_CONFORM(check, writeTestFile(to, "old"));
    std::string error;
    QL_CONFORM(check, files.replaceFile(from, to, &error));
    QL_CONFORM(check, error.empty());
    QL_CONFORM(check, readTestFile(to) == std::string(300000, 'v'));
    // A rename cannot cross volumes, so the source has to be deleted as a step of its own after
    // the copy.
    QL_CONFORM(check, !testPathExists(from));
}

void ontoOtherVolume(platform::FileSystem &files, const std::string &folder,
                     const std::string &otherVolume, Checker &check)
{
    const std::string from = join(folder, "data.staged");
    const std::string to = join(otherVolume, "data.bin");
    QL_CONFORM(check, writeTestFile(from, "across"));
    QL_CONFORM(check, files.replaceFile(from, to, nullptr));
    QL_CONFORM(check, readTestFile(to) == std::string("across"));
    QL_CONFORM(check, !testPathExists(from));
}

void missingFolderOnOtherVolume(platform::FileSystem &files, const std::string &folder,
                                const std::string &otherVolume, Checker &check)
{
    const std::string from = join(folder, "kept.staged");
    QL_CONFORM(check, writeTestFile(from, "kept"));
    std::string error;
    // The source may be deleted only once the copy has succeeded, and here there is no folder to
    // copy into.
    QL_CONFORM(check, !files.replaceFile(from, join(otherVolume, "no/such/kept.bin"), &error));
    QL_CONFORM(check, !error.empty());
    QL_CONFORM(check, readTestFile(from) == std::string("kept"));
}

} // namespace

// Replaces the content of an existing file but does not create missing folders; the result is then
// false. Binary mode keeps line ends and other bytes as given.
bool writeTestFile(const std::string &path, const std::string &content)
{
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing writes out what is still buffered, so the state is read only after it; a full disk
    // may not show earlier. A failed open is caught here as well, because the stream keeps its
    // failed state.
    out.close();
    return !out.fail();
}

// An empty file gives an empty string and a file that cannot be opened gives nothing, a difference
// that emptyFile relies on.
std::optional<std::string> readTestFile(const std::string &path)
{
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in)
        return std::nullopt;
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return content;
}

bool testPathExists(const std::string &path)
{
    // With an error code the query does not throw; a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    return std::filesystem::exists(fsPath(path), ec);
}

namespace {

// What the platform says of letter case in file names is what its file system does.
void letterCaseOfNames(platform::FileSystem &, const std::string &folder, Checker &check)
{
    QL_CONFORM(check, writeTestFile(join(folder, "Mixed Case.txt"), "x"));
    // Comparing for equality checks both directions: the swapped spelling must be found where
    // names ignore case and must not be found where they do not.
    QL_CONFORM(check,
               testPathExists(join(folder, "mIXED cASE.TXT")) == platform::fileNamesIgnoreCase());
}

// A batch of written files is synced as a whole; the first file that cannot be synced stops it
// with the system's text and its place in the batch.
void syncABatch(platform::FileSystem &, const std::string &folder, Checker &check)
{
    std::vector<std::string> paths;
    // The sizes run from 0 to 3900 bytes in steps of 100, so the batch includes an empty file.
    for (int i = 0; i < 40; ++i) {
        paths.push_back(join(folder, "f" + std::to_string(i) + ".part"));
        QL_CONFORM(check, writeTestFile(paths.back(), std::string(std::size_t(i) * 100, 'x')));
        platform::startWriteBack(paths.back());
    }
    std::string error;
    // 99 is no index in this batch, so the check after the sync can tell that a success leaves the
    // value alone.
    std::size_t failed = 99;
    QL_CONFORM(check, platform::syncFiles(paths, &error, &failed));
    QL_CONFORM(check, error.empty());
    QL_CONFORM(check, failed == 99);
    // An empty batch counts as a success.
    QL_CONFORM(check, platform::syncFiles({}, &error, &failed));
    QL_CONFORM(check, readTestFile(paths.at(39)) == std::string(3900, 'x'));

    // Goes in before f25.part, which moves on to index 26. The reported place counts from 0 and
    // must be 25, although the 25 files before it can be synced.
    paths.insert(paths.begin() + 25, join(folder, "absent.part"));
    QL_CONFORM(check, !platform::syncFiles(paths, &error, &failed));
    QL_CONFORM(check, !error.empty());
    QL_CONFORM(check, failed == 25);
    // An empty path fails like a missing file, and both output pointers may be null.
    QL_CONFORM(check, !platform::syncFiles({ std::string() }, nullptr, nullptr));
    // A hint for a file that is not there does nothing.
    platform::startWriteBack(join(folder, "absent.part"));
}

// A file's stamp: what stands there, its size and its times by the clock fileClockNow() reads.
void stampOfAFile(platform::FileSystem &, const std::string &folder, Checker &check)
{
    const std::string path = join(folder, "J\xc3\xb6rg.json");
    // File systems stamp files by a clock that may run one step behind the precise one.
    const std::int64_t step = 100'000'000;
    const std::int64_t before = platform::fileClockNow();
    QL_CONFORM(check, writeTestFile(path, "twelve bytes"));
    const std::int64_t after = platform::fileClockNow();
    const platform::FileStamp stamp = platform::fileStamp(path);
    QL_CONFORM(check, stamp.exists);
    QL_CONFORM(check, !stamp.folder);
    QL_CONFORM(check, stamp.size == 12);
    // With before = 500,000,000 and after = 500,400,000, a time from 400,000,000 to 500,400,000
    // passes. Only the lower end gets the allowance, because the stamping clock may lag but must
    // not run ahead.
    QL_CONFORM(check, stamp.modified >= before - step && stamp.modified <= after);
    QL_CONFORM(check, stamp.latest() >= stamp.modified && stamp.latest() <= after);
    // Taking a stamp must not change it: two stamps of an untouched file are equal, which is what
    // makes them usable for detecting changes.
    QL_CONFORM(check, platform::fileStamp(path) == stamp);

    const platform::FileStamp missing = platform::fileStamp(join(folder, "absent.json"));
    QL_CONFORM(check, !missing.exists);
    // Here the parent folder is missing too, and the answer is the same as for a missing file.
    QL_CONFORM(check, !platform::fileStamp(join(folder, "absent/x.json")).exists);
    const platform::FileStamp self = platform::fileStamp(folder);
    QL_CONFORM(check, self.exists);
    QL_CONFORM(check, self.folder);
}

// Waits until the file system clock reads later than `time`.
void waitPast(std::int64_t time)
{
    // The loop goes on while the two are equal, so on return the clock is strictly later than
    // `time`.
    while (platform::fileClockNow() <= time)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A rewrite of the content shows in the stamp once the clock has moved past the last one.
void stampAfterARewrite(platform::FileSystem &files, const std::string &folder, Checker &check)
{
    const std::string path = join(folder, "install.json");
    QL_CONFORM(check, writeTestFile(path, "{\"build\": 1}"));
    const platform::FileStamp first = platform::fileStamp(path);
    // Adds the clock step used in stampOfAFile. If latest() is 500,000,000, the wait ends beyond
    // 600,000,000, and a stamp that lags by the full 100,000,000 is still later than the first
    // one. Without the wait both writes could get the same time.
    waitPast(first.latest() + 100'000'000);
    QL_CONFORM(check, writeTestFile(path, "{\"build\": 2}"));
    const platform::FileStamp inPlace = platform::fileStamp(path);
    // Both contents are 12 bytes long, so the size cannot give the rewrite away and the times have
    // to.
    QL_CONFORM(check, inPlace.size == first.size);
    QL_CONFORM(check, !(inPlace == first));
    QL_CONFORM(check, inPlace.modified > first.modified);

    waitPast(inPlace.latest() + 100'000'000);
    const std::string staged = join(folder, "install.json.staged");
    // Written after the wait, so the staged file's own time is already later than the stamp of the
    // file it replaces, and it stays later if the replace carries it over.
    QL_CONFORM(check, writeTestFile(staged, "{\"build\": 3}"));
    QL_CONFORM(check, files.replaceFile(staged, path, nullptr));
    const platform::FileStamp replaced = platform::fileStamp(path);
    QL_CONFORM(check, !(replaced == inPlace));
    // Compares latest() and not the modified time alone, so any of the file's times that latest()
    // covers may show the replace.
    QL_CONFORM(check, replaced.latest() > inPlace.latest());
}

} // namespace

const std::vector<FileCase> &fileCases()
{
    static const std::vector<FileCase> cases = {
        { "replace over an existing file", &replaceExisting },
        { "replace onto an absent target", &replaceOntoAbsent },
        { "missing source fails and keeps the target", &missingSource },
        { "missing target folder fails and keeps the source", &missingTargetFolder },
        { "non-ASCII file names", &nonAsciiNames },
        { "replace into a subfolder", &intoSubfolder },
        { "replace with an empty file", &emptyFile },
        { "replace a file onto itself keeps it", &ontoItself },
        { "free space of a folder", &freeSpaceOfFolder },
        { "free space of a missing folder", &freeSpaceOfMissingFolder },
        { "letter case of file names", &letterCaseOfNames },
        { "sync a batch of files", &syncABatch },
        { "stamp of a file, a folder and a missing path", &stampOfAFile },
        { "stamp after a rewrite", &stampAfterARewrite },
    };
    return cases;
}

} // namespace ql::conformance

namespace ql::conformance {

// Kept apart from fileCases() because these cases take a second folder, which a harness can offer
// only where it has two volumes.
const std::vector<FileVolumeCase> &fileVolumeCases()
{
    static const std::vector<FileVolumeCase> cases = {
        { "replace from another volume", &fromOtherVolume },
        { "replace onto another volume", &ontoOtherVolume },
        { "missing folder on another volume fails and keeps the source",
          &missingFolderOnOtherVolume },
    };
    return cases;
}

} // namespace ql::conformance
