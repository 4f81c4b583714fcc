// The case tables shared with the posix backend, run against the Windows backend: every row is
// a case of its own.
#include "credentialcases.h"
#include "filecases.h"
#include "identitycases.h"
#include "linkcases.h"
#include "platform/credentialvault.h"
#include "platform/filesystem.h"
#include "platform/registry.h"
#include "registrycases.h"
#include "support/wintestsupport.h"
#include "testkit.h"

using namespace ql;

namespace {

// Turns a row's index into the last part of a key or target name, which is UTF-16 here. Copying
// char by char is enough because std::to_string gives nothing but ASCII digits and perhaps a minus
// sign: 12 becomes u"12".
std::u16string decimal(std::ptrdiff_t number)
{
    const std::string text = std::to_string(number);
    return std::u16string(text.begin(), text.end());
}

// Parent of the run keys. The association rows in tst_winengine.cpp build their keys below the
// same path, so the cleanup case removes this one with deleteEmptyKey and not with deleteTree.
const std::u16string &registryTop()
{
    static const std::u16string top = u"Software\\QuorLaunchConformance";
    return top;
}

// The rows write below this key and registryConformanceLeavesNothing deletes it, so both must get
// the same string. It is built once, at the first call, and kept for the rest of the process.
const std::u16string &registryRunKey()
{
    static const std::u16string key = registryTop() + u"\\" + wintest::runTag();
    return key;
}

const testkit::TableRegistrar credentialRows(
    "credentials", conformance::credentialCases(), [](const conformance::CredentialCase &c) {
        const std::unique_ptr<platform::CredentialVault> vault
            = platform::createSystemCredentialVault();
        REQUIRE(vault);
        // The row's position, found by pointer subtraction. It holds only while `c` refers to the
        // element inside the table and credentialCases() gives the same container at each call; a
        // copied row would give a meaningless number. The third row gets 2.
        const std::ptrdiff_t index = &c - conformance::credentialCases().data();
        conformance::Checker check;
        // The run tag keeps runs apart and the index keeps rows apart, so a credential left by one
        // row can't change the outcome of another. The third row's target ends in "/2".
        c.run(*vault, u"QuorLaunchConformance/" + wintest::runTag() + u"/" + decimal(index), check);
        wintest::report(check);
    });

const testkit::TableRegistrar
    registryRows("registry", conformance::registryCases(), [](const conformance::RegistryCase &c) {
        const std::unique_ptr<platform::Registry> registry = platform::createSystemRegistry();
        REQUIRE(registry);
        // Same pointer subtraction as for the credentials, with the same condition: `c` must be
        // the table's own element.
        const std::ptrdiff_t index = &c - conformance::registryCases().data();
        conformance::Checker check;
        // Root and view come from the row, so one table can reach several hives. Whatever a row
        // leaves below the run key is removed later by registryConformanceLeavesNothing.
        c.run(*registry, c.root, c.view, registryRunKey() + u"\\" + decimal(index), check);
        wintest::report(check);
    });

const testkit::TableRegistrar fileRows("files", conformance::fileCases(),
                                       [](const conformance::FileCase &c) {
                                           const std::unique_ptr<platform::FileSystem> files
                                               = platform::createSystemFileSystem();
                                           REQUIRE(files);
                                           // A folder of its own for the row, so files left by one
                                           // case are not seen by the next. It must outlive c.run,
                                           // which gets only its path.
                                           wintest::TempFolder folder;
                                           REQUIRE(folder.isValid());
                                           conformance::Checker check;
                                           c.run(*files, folder.utf8Path(), check);
                                           wintest::report(check);
                                       });

// Under Wine, Z:\\dev\\shm is a memory file system apart from the prefix's C: drive.
const testkit::TableRegistrar fileVolumeRows(
    "files between volumes", conformance::fileVolumeCases(),
    [](const conformance::FileVolumeCase &c) {
        const std::wstring other = L"Z:\\dev\\shm";
        const DWORD attributes = GetFileAttributesW(other.c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them. Without the
        // first comparison a missing path would pass for a folder.
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            testkit::note("no second volume at Z:\\dev\\shm; not exercised");
            return;
        }
        const std::unique_ptr<platform::FileSystem> files = platform::createSystemFileSystem();
        REQUIRE(files);
        wintest::TempFolder folder;
        // The second folder is made below the other volume, so the case gets two paths that a
        // plain rename can't join.
        wintest::TempFolder otherFolder(other);
        REQUIRE(folder.isValid());
        REQUIRE(otherFolder.isValid());
        conformance::Checker check;
        c.run(*files, folder.utf8Path(), otherFolder.utf8Path(), check);
        wintest::report(check);
    });

// Windows keeps symbolic links to files and to folders as two kinds, chosen when the link is made.
// LinkMaker takes functions without a flag for it, hence two wrappers; `false` asks for the file
// kind.
bool symbolicLinkToFile(const std::string &target, const std::string &link, std::string *why)
{
    return wintest::makeSymbolicLink(target, link, false, why);
}

bool symbolicLinkToFolder(const std::string &target, const std::string &link, std::string *why)
{
    return wintest::makeSymbolicLink(target, link, true, why);
}

// The body both link tables share. They differ only in `links`, so the same cases run over
// junctions and over symbolic links.
void runLinkCase(const conformance::LinkCase &c, const conformance::LinkMaker &links)
{
    wintest::TempFolder folder;
    REQUIRE(folder.isValid());
    conformance::Checker check;
    c.run(links, folder.utf8Path(), check);
    wintest::report(check);
}

// Folders linked by a junction, the link Windows makes without any privilege, and by a symbolic
// link; files by a symbolic link in both. Where the system (or Wine) makes neither, the row says
// so.
const testkit::TableRegistrar
    junctionRows("links, junctions", conformance::linkCases(), [](const conformance::LinkCase &c) {
        runLinkCase(c, { &wintest::makeJunction, &symbolicLinkToFile });
    });

const testkit::TableRegistrar
    symbolicLinkRows("links, symbolic links", conformance::linkCases(),
                     [](const conformance::LinkCase &c) {
                         // Folder maker first, file maker second. Both functions have the same
                         // type, so a swapped pair would still compile and make links of the wrong
                         // kind.
                         runLinkCase(c, { &symbolicLinkToFolder, &symbolicLinkToFile });
                     });

const testkit::TableRegistrar identityRows("identity", conformance::identityCases(),
                                           [](const conformance::IdentityCase &c) {
                                               conformance::Checker check;
                                               c.run(check);
                                               wintest::report(check);
                                           });

} // namespace

// Runs after the registry rows above (registration follows declaration order): both roots and
// both views, nothing of this run stays behind.
QL_TEST_CASE(registryConformanceLeavesNothing)
{
    const std::unique_ptr<platform::Registry> registry = platform::createSystemRegistry();
    REQUIRE(registry);
    for (platform::RegistryRoot root :
         { platform::RegistryRoot::CurrentUser, platform::RegistryRoot::LocalMachine }) {
        for (platform::RegistryView view :
             { platform::RegistryView::View64, platform::RegistryView::View32 }) {
            // The result is not looked at, since a row may never have written under this root and
            // view. The keyExists check below decides, and it holds both for a deleted key and for
            // one that never existed.
            registry->deleteTree(root, view, registryRunKey());
            CHECK(!registry->keyExists(root, view, registryRunKey()));
            // Must follow deleteTree: while the run key is there, its parent is not empty.
            registry->deleteEmptyKey(root, view, registryTop());
        }
    }
}
