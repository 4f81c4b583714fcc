// The case tables shared with the posix backend, run against the Windows backend.
#include "credentialcases.h"
#include "filecases.h"
#include "identitycases.h"
#include "registrycases.h"
#include "support/wintestsupport.h"
#include "testkit.h"

#include "platform/credentials.h"
#include "platform/files.h"
#include "platform/registry.h"

using namespace ql;

QL_TEST_CASE(conformanceCredentials)
{
    const std::unique_ptr<platform::CredentialVault> vault = platform::createSystemCredentialVault();
    REQUIRE(vault);
    int index = 0;
    for (const conformance::CredentialCase &c : conformance::credentialCases()) {
        testkit::Row row(c.name);
        const std::u16string target = u"QuorLaunchConformance/" + wintest::runTag() + u"/"
            + std::u16string(u"c") + static_cast<char16_t>(u'a' + index++);
        conformance::Checker check;
        c.run(*vault, target, check);
        wintest::report(check);
    }
}

QL_TEST_CASE(conformanceRegistry)
{
    const std::unique_ptr<platform::Registry> registry = platform::createSystemRegistry();
    REQUIRE(registry);
    const std::u16string top = u"Software\\QuorLaunchConformance";
    const std::u16string runKey = top + u"\\" + wintest::runTag();
    int index = 0;
    for (const conformance::RegistryCase &c : conformance::registryCases()) {
        testkit::Row row(c.name);
        const std::wstring number = std::to_wstring(index++);
        const std::u16string base = runKey + u"\\" + std::u16string(number.begin(), number.end());
        conformance::Checker check;
        c.run(*registry, c.root, c.view, base, check);
        wintest::report(check);
    }
    // Both roots, both views: nothing of this run stays behind.
    for (platform::RegistryRoot root : {platform::RegistryRoot::CurrentUser, platform::RegistryRoot::LocalMachine}) {
        for (platform::RegistryView view : {platform::RegistryView::View64, platform::RegistryView::View32}) {
            registry->deleteTree(root, view, runKey);
            CHECK(!registry->keyExists(root, view, runKey));
            registry->deleteEmptyKey(root, view, top);
        }
    }
}

QL_TEST_CASE(conformanceFiles)
{
    const std::unique_ptr<platform::FileSystem> files = platform::createSystemFileSystem();
    REQUIRE(files);
    for (const conformance::FileCase &c : conformance::fileCases()) {
        testkit::Row row(c.name);
        wintest::TempFolder folder;
        REQUIRE(folder.isValid());
        conformance::Checker check;
        c.run(*files, folder.utf8Path(), check);
        wintest::report(check);
    }
}

QL_TEST_CASE(conformanceIdentity)
{
    for (const conformance::IdentityCase &c : conformance::identityCases()) {
        testkit::Row row(c.name);
        conformance::Checker check;
        c.run(check);
        wintest::report(check);
    }
}
