/*
 * Checks the file system calls that must act on a link itself and not on what it leads to: asking
 * a path's kind, opening, removing, replacing and making folders. A case gets its own empty
 * folder, puts plain entries or links in it, runs the call and looks at the result. Links come
 * from the harness's LinkMaker; if one cannot be made, the case is skipped, not failed. Cases
 * whose link leads to something that exists build a Canary first and compare it at the end, which
 * shows whether a call wrote through the link.
 */
#include "tests/conformance/support/linkcases.h"

#include "platform/filesystem.h"
#include "tests/conformance/support/filecases.h"

#include <filesystem>
#include <map>

namespace ql::conformance {

namespace {

using platform::PathKind;

// Goes through a u8string so that the bytes are read as UTF-8; a path made straight from a
// std::string takes them in the system's narrow encoding, which on Windows need not be UTF-8.
std::filesystem::path fsPath(const std::string &utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string join(const std::string &folder, const std::string &name)
{
    return folder + "/" + name;
}

bool makeFolders(const std::string &path)
{
    std::error_code ec;
    // Success is judged by the error code alone, since create_directories returns false for a
    // folder that exists already.
    std::filesystem::create_directories(fsPath(path), ec);
    return !ec;
}

// Every entry below `folder`, links not followed, with the content of each file: what a canary
// folder must keep byte for byte.
std::map<std::string, std::string> snapshot(const std::string &folder)
{
    std::map<std::string, std::string> entries;
    std::error_code ec;
    const std::filesystem::path top = fsPath(folder);
    // The iterator does not enter linked folders by default, and the error_code forms end the walk
    // instead of throwing. A missing folder gives an empty map, which differs from a filled
    // snapshot taken earlier.
    for (std::filesystem::recursive_directory_iterator it(top, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::u8string relative = it->path().lexically_relative(top).generic_u8string();
        const std::string name(relative.begin(), relative.end());
        const std::string full = join(folder, name);
        // The link test comes first because is_directory follows links and would record a link to
        // a folder as a folder. The "file:" prefix below keeps a file that contains the word link
        // apart from a real link.
        if (it->is_symlink(ec))
            entries[name] = "link";
        else if (it->is_directory(ec))
            entries[name] = "folder";
        else
            entries[name] = "file:" + readTestFile(full).value_or("<unreadable>");
    }
    return entries;
}

// A folder outside the case's work folder that nothing may write into.
struct Canary
{
    // Builds the canary as a child of the case's folder, beside the links under test. The caller
    // has to check ok, as a failed setup leaves a canary that proves little.
    explicit Canary(const std::string &folder)
        : path(join(folder, "canary"))
    {
        // The folders come first, as the files need them. The length 3 is given because the bytes
        // start with a null, where a plain literal would end and give an empty string.
        ok = makeFolders(join(path, "inner")) && writeTestFile(join(path, "keep.txt"), "canary")
            && writeTestFile(join(path, "inner/deep.bin"), std::string("\0\x01\x02", 3));
        // Taken last, so it holds the finished tree with its three entries: inner, inner/deep.bin
        // and keep.txt.
        before = snapshot(path);
    }
    // Walks the folder again on each call; comparing the maps catches added, lost and altered
    // entries alike.
    bool unchanged() const { return snapshot(path) == before; }

    std::string path;
    bool ok = false;
    std::map<std::string, std::string> before;
};

// On false the skip is already reported and the caller must return, since the checks after it need
// the link.
bool linkToFolder(const LinkMaker &links, const std::string &target, const std::string &link,
                  Checker &check)
{
    std::string why;
    if (links.toFolder(target, link, &why))
        return true;
    check.skip("cannot make a link to a folder here: " + why);
    return false;
}

bool linkToFile(const LinkMaker &links, const std::string &target, const std::string &link,
                Checker &check)
{
    std::string why;
    if (links.toFile(target, link, &why))
        return true;
    check.skip("cannot make a link to a file here: " + why);
    return false;
}

void kindsOfPlainEntries(const LinkMaker &, const std::string &folder, Checker &check)
{
    QL_CONFORM(check, writeTestFile(join(folder, "file.bin"), "x"));
    QL_CONFORM(check, makeFolders(join(folder, "sub")));
    QL_CONFORM(check, platform::pathKind(join(folder, "file.bin")) == PathKind::File);
    QL_CONFORM(check, platform::pathKind(join(folder, "sub")) == PathKind::Folder);
    QL_CONFORM(check, platform::pathKind(join(folder, "absent")) == PathKind::Missing);
    QL_CONFORM(check, platform::pathKind(join(folder, "absent/below")) == PathKind::Missing);
    QL_CONFORM(check, platform::pathKind(std::string()) == PathKind::Missing);
}

void kindOfLinks(const LinkMaker &links, const std::string &folder, Checker &check)
{
    Canary canary(folder);
    QL_CONFORM(check, canary.ok);
    const std::string toFile = join(folder, "to-file");
    const std::string toFolder = join(folder, "to-folder");
    // The || stops at the first link that cannot be made, so the case reports one skip at the
    // most.
    if (!linkToFile(links, join(canary.path, "keep.txt"), toFile, check)
        || !linkToFolder(links, canary.path, toFolder, check))
        return;
    QL_CONFORM(check, platform::pathKind(toFile) == PathKind::Link);
    QL_CONFORM(check, platform::pathKind(toFolder) == PathKind::Link);
    // What lies behind a link is not looked at as the link's own.
    QL_CONFORM(check, platform::pathKind(join(toFolder, "keep.txt")) == PathKind::File);
    QL_CONFORM(check, canary.unchanged());
}

void kindOfDanglingLink(const LinkMaker &links, const std::string &folder, Checker &check)
{
    const std::string target = join(folder, "gone.txt");
    QL_CONFORM(check, writeTestFile(target, "soon gone"));
    const std::string link = join(folder, "dangling");
    if (!linkToFile(links, target, link, check))
        return;
    std::error_code ec;
    // The target goes only after the link stands, which leaves the link dangling. A pathKind that
    // followed it would then answer Missing.
    std::filesystem::remove(fsPath(target), ec);
    QL_CONFORM(check, !ec);
    QL_CONFORM(check, platform::pathKind(link) == PathKind::Link);
}

platform::FileOpenMode readOnly()
{
    return {};
}

platform::FileOpenMode writeCreateTruncate()
{
    platform::FileOpenMode mode;
    mode.write = true;
    mode.create = true;
    mode.truncate = true;
    return mode;
}

void openRegularFiles(const LinkMaker &, const std::string &folder, Checker &check)
{
    const std::string path = join(folder, "chunk.part");
    std::string error;
    // Missing and not to be made.
    QL_CONFORM(check, platform::openRegularFile(path, readOnly(), &error) < 0);
    QL_CONFORM(check, !error.empty());
    QL_CONFORM(check, platform::pathKind(path) == PathKind::Missing);

    // Create without truncate is used twice: on the missing file it must make an empty one, on the
    // existing file it must keep the bytes.
    platform::FileOpenMode create;
    create.write = true;
    create.create = true;
    int fd = platform::openRegularFile(path, create, &error);
    QL_CONFORM(check, fd >= 0);
    platform::closeFileDescriptor(fd);
    // An absent file would give an empty optional, which does not equal an empty string, so this
    // also proves that the file was made.
    QL_CONFORM(check, readTestFile(path) == std::string());

    QL_CONFORM(check, writeTestFile(path, "kept bytes"));
    fd = platform::openRegularFile(path, readOnly(), &error);
    QL_CONFORM(check, fd >= 0);
    platform::closeFileDescriptor(fd);
    fd = platform::openRegularFile(path, create, &error);
    QL_CONFORM(check, fd >= 0);
    platform::closeFileDescriptor(fd);
    QL_CONFORM(check, readTestFile(path) == std::string("kept bytes"));

    fd = platform::openRegularFile(path, writeCreateTruncate(), &error);
    QL_CONFORM(check, fd >= 0);
    platform::closeFileDescriptor(fd);
    QL_CONFORM(check, readTestFile(path) == std::string());
}

void openRefusesLinkToFile(const LinkMaker &links, const std::string &folder, Checker &check)
{
    Canary canary(folder);
    QL_CONFORM(check, canary.ok);
    const std::string link = join(folder, "chunk.part");
    if (!linkToFile(links, join(canary.path, "keep.txt"), link, check))
        return;
    platform::FileOpenMode readWrite;
    readWrite.write = true;
    // Three ways to open: read, write to an existing file, and create with truncate. Following the
    // link in the last one would empty the canary's keep.txt.
    for (const platform::FileOpenMode &mode : { readOnly(), readWrite, writeCreateTruncate() }) {
        std::string error;
        const int fd = platform::openRegularFile(link, mode, &error);
        QL_CONFORM(check, fd < 0);
        // On a passing run fd is negative here, so closeFileDescriptor has to put up with that; a
        // descriptor opened by mistake is closed rather than leaked.
        platform::closeFileDescriptor(fd);
        QL_CONFORM(check, !error.empty());
    }
    QL_CONFORM(check, platform::pathKind(link) == PathKind::Link);
    QL_CONFORM(check, canary.unchanged());
}

void openRefusesFolder(const LinkMaker &, const std::string &folder, Checker &check)
{
    const std::string path = join(folder, "chunk.staged");
    QL_CONFORM(check, makeFolders(join(path, "inside")));
    platform::FileOpenMode readWrite;
    readWrite.write = true;
    for (const platform::FileOpenMode &mode : { readOnly(), readWrite, writeCreateTruncate() }) {
        std::string error;
        const int fd = platform::openRegularFile(path, mode, &error);
        QL_CONFORM(check, fd < 0);
        platform::closeFileDescriptor(fd);
        QL_CONFORM(check, !error.empty());
    }
    QL_CONFORM(check, platform::pathKind(join(path, "inside")) == PathKind::Folder);
}

void removeLinkKeepsTarget(const LinkMaker &links, const std::string &folder, Checker &check)
{
    Canary canary(folder);
    QL_CONFORM(check, canary.ok);
    const std::string toFolder = join(folder, "data");
    const std::string toFile = join(folder, "x.bin");
    if (!linkToFolder(links, canary.path, toFolder, check)
        || !linkToFile(links, join(canary.path, "keep.txt"), toFile, check))
        return;
    std::string error;
    QL_CONFORM(check, platform::removeLink(toFolder, &error));
    QL_CONFORM(check, platform::removeLink(toFile, &error));
    // The names themselves must be gone, while the canary check below shows that the removal did
    // not go through the folder link into its content.
    QL_CONFORM(check, platform::pathKind(toFolder) == PathKind::Missing);
    QL_CONFORM(check, platform::pathKind(toFile) == PathKind::Missing);
    QL_CONFORM(check, canary.unchanged());
}

void removeLinkRefusesOthers(const LinkMaker &, const std::string &folder, Checker &check)
{
    const std::string file = join(folder, "x.bin");
    const std::string sub = join(folder, "sub");
    QL_CONFORM(check, writeTestFile(file, "stays"));
    QL_CONFORM(check, makeFolders(sub));
    std::string error;
    QL_CONFORM(check, !platform::removeLink(file, &error));
    // Only the first refusal's text is checked, as the string may stay filled from then on and
    // would say nothing about later calls.
    QL_CONFORM(check, !error.empty());
    QL_CONFORM(check, !platform::removeLink(sub, &error));
    QL_CONFORM(check, !platform::removeLink(join(folder, "absent"), &error));
    QL_CONFORM(check, readTestFile(file) == std::string("stays"));
    QL_CONFORM(check, platform::pathKind(sub) == PathKind::Folder);
}

void replaceOntoLinks(const LinkMaker &links, const std::string &folder, Checker &check)
{
    Canary canary(folder);
    QL_CONFORM(check, canary.ok);
    const std::string toFile = join(folder, "x.bin");
    const std::string toFolder = join(folder, "y.bin");
    if (!linkToFile(links, join(canary.path, "keep.txt"), toFile, check)
        || !linkToFolder(links, canary.path, toFolder, check))
        return;
    const std::unique_ptr<platform::FileSystem> files = platform::createSystemFileSystem();
    // The two names first lead to a file and to a folder, yet both must end as plain files: the
    // link is replaced, never written through.
    for (const std::string &target : { toFile, toFolder }) {
        const std::string staged = target + ".staged";
        QL_CONFORM(check, writeTestFile(staged, "the build's"));
        std::string error;
        QL_CONFORM(check, files->replaceFile(staged, target, &error));
        QL_CONFORM(check, platform::pathKind(target) == PathKind::File);
        QL_CONFORM(check, readTestFile(target) == std::string("the build's"));
    }
    QL_CONFORM(check, canary.unchanged());
}

void makePlainFolders(const LinkMaker &, const std::string &folder, Checker &check)
{
    const std::string root = join(folder, "install");
    QL_CONFORM(check, makeFolders(join(root, "a")));
    QL_CONFORM(check, writeTestFile(join(root, "a/old.txt"), "old"));
    std::string error;
    QL_CONFORM(check, platform::makeFolderInside(root, "a/b/c", &error));
    QL_CONFORM(check, error.empty());
    QL_CONFORM(check, platform::pathKind(join(root, "a/b/c")) == PathKind::Folder);
    QL_CONFORM(check, readTestFile(join(root, "a/old.txt")) == std::string("old"));
    // Made already: passes again.
    QL_CONFORM(check, platform::makeFolderInside(root, "a/b/c", &error));
    // An empty relative path stands for the root itself, which exists and so passes.
    QL_CONFORM(check, platform::makeFolderInside(root, "", &error));
    // From install/a the two steps up lead to install and then to the case's folder, so out would
    // land beside the root; such a path is refused and nothing is made.
    QL_CONFORM(check, !platform::makeFolderInside(root, "a/../../out", &error));
    QL_CONFORM(check, !testPathExists(join(folder, "out")));
}

// `linked` (inside the install folder) is made a link to the canary; the build then needs
// `needed` as a folder.
void linkedFolderBecomesReal(const LinkMaker &links, const std::string &folder, Checker &check,
                             const std::string &linked, const std::string &needed)
{
    Canary canary(folder);
    QL_CONFORM(check, canary.ok);
    const std::string root = join(folder, "install");
    // The parent of the link has to exist before the link is made. For a/b the slash is at 1 and
    // install/a is made; data has no slash, so the root alone will do.
    const std::size_t slash = linked.rfind('/');
    if (slash != std::string::npos)
        QL_CONFORM(check, makeFolders(join(root, linked.substr(0, slash))));
    else
        QL_CONFORM(check, makeFolders(root));
    if (!linkToFolder(links, canary.path, join(root, linked), check))
        return;
    std::string error;
    QL_CONFORM(check, platform::makeFolderInside(root, needed, &error));
    QL_CONFORM(check, error.empty());
    QL_CONFORM(check, platform::pathKind(join(root, linked)) == PathKind::Folder);
    QL_CONFORM(check, platform::pathKind(join(root, needed)) == PathKind::Folder);
    // A file written below tells more than the kinds do: if a link were still on the way, x.bin
    // would turn up in the canary and the last check would fail.
    QL_CONFORM(check, writeTestFile(join(root, needed + "/x.bin"), "inside"));
    QL_CONFORM(check, readTestFile(join(root, needed + "/x.bin")) == std::string("inside"));
    QL_CONFORM(check, canary.unchanged());
}

void linkedFirstLevelFolder(const LinkMaker &links, const std::string &folder, Checker &check)
{
    linkedFolderBecomesReal(links, folder, check, "data", "data");
}

void linkedDeepFolder(const LinkMaker &links, const std::string &folder, Checker &check)
{
    // Here the link sits in the middle of the needed path, so following it would make c inside the
    // canary.
    linkedFolderBecomesReal(links, folder, check, "a/b", "a/b/c");
}

void linkToFileWhereFolderBelongs(const LinkMaker &links, const std::string &folder, Checker &check)
{
    Canary canary(folder);
    QL_CONFORM(check, canary.ok);
    const std::string root = join(folder, "install");
    QL_CONFORM(check, makeFolders(root));
    if (!linkToFile(links, join(canary.path, "keep.txt"), join(root, "data"), check))
        return;
    std::string error;
    // A link in the way is replaced even when it leads to a file, whereas a real file stops the
    // call, as the next case shows.
    QL_CONFORM(check, platform::makeFolderInside(root, "data/sub", &error));
    QL_CONFORM(check, platform::pathKind(join(root, "data/sub")) == PathKind::Folder);
    QL_CONFORM(check, canary.unchanged());
}

void regularFileWhereFolderBelongs(const LinkMaker &, const std::string &folder, Checker &check)
{
    const std::string root = join(folder, "install");
    QL_CONFORM(check, makeFolders(root));
    QL_CONFORM(check, writeTestFile(join(root, "data"), "a user's file"));
    std::string error;
    // The call has to fail rather than clear the way, because the file's content would be lost.
    QL_CONFORM(check, !platform::makeFolderInside(root, "data/sub", &error));
    QL_CONFORM(check, !error.empty());
    QL_CONFORM(check, readTestFile(join(root, "data")) == std::string("a user's file"));
}

} // namespace

const std::vector<LinkCase> &linkCases()
{
    static const std::vector<LinkCase> cases = {
        { "kinds of a file, a folder and a missing name", &kindsOfPlainEntries },
        { "links to a file and to a folder are links", &kindOfLinks },
        { "a dangling link is a link", &kindOfDanglingLink },
        { "open a regular file", &openRegularFiles },
        { "open refuses a link to a file", &openRefusesLinkToFile },
        { "open refuses a folder", &openRefusesFolder },
        { "remove a link and keep its target", &removeLinkKeepsTarget },
        { "remove a link refuses a file and a folder", &removeLinkRefusesOthers },
        { "replace onto a link puts a file in its place", &replaceOntoLinks },
        { "make folders inside", &makePlainFolders },
        { "make folders inside: linked first-level folder", &linkedFirstLevelFolder },
        { "make folders inside: linked deep folder", &linkedDeepFolder },
        { "make folders inside: link to a file where the build has a folder",
          &linkToFileWhereFolderBelongs },
        { "make folders inside: a regular file where a folder belongs fails",
          &regularFileWhereFolderBelongs },
    };
    return cases;
}

} // namespace ql::conformance
