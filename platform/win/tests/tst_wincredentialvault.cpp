// The Credential Manager backend: the record it writes, records other programs wrote, and the
// targets it refuses.
#include "platform/credentialvault.h"
#include "support/wintestsupport.h"
#include "testkit.h"

#include <cstring>
#include <wincred.h>

using namespace ql;
using platform::Credential;
using platform::CredentialVault;

namespace {

// A target below this run's own prefix, so runs don't meet. `name` ends at its first null; a
// target with a null inside has to be put together by hand, as in credentialTargetsRefused.
std::u16string target(const char16_t *name)
{
    return u"QuorLaunchWinTest/" + wintest::runTag() + u"/" + name;
}

// A falling pattern: 255, 254, down to 0, then from 255 again. From 256 bytes on it holds a zero,
// so code that treats the blob as text would cut it short; bytes(3) is ff fe fd.
std::vector<std::byte> bytes(std::size_t size)
{
    std::vector<std::byte> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::byte>(255 - (i % 256));
    return out;
}

// Asks Windows and not the vault, so a vault that reports its own work wrongly is noticed. Any
// failure to read counts as absent.
bool rawExists(const std::u16string &name)
{
    PCREDENTIALW record = nullptr;
    if (!CredReadW(reinterpret_cast<const wchar_t *>(name.c_str()), CRED_TYPE_GENERIC, 0, &record))
        return false;
    // The record belongs to the caller once the read succeeds and has to be given back with
    // CredFree.
    CredFree(record);
    return true;
}

} // namespace

QL_TEST_CASE(credentialRecordFields)
{
    const auto vault = platform::createSystemCredentialVault();
    const std::u16string name = target(u"refresh-token/1");
    REQUIRE(vault->write(name, { bytes(2400), u"QuorLaunch" }));

    PCREDENTIALW record = nullptr;
    // The vault's record is read back through the system call, to compare fields the vault's own
    // read does not hand out. The cast works because wchar_t is 16 bits wide on Windows.
    REQUIRE(
        CredReadW(reinterpret_cast<const wchar_t *>(name.c_str()), CRED_TYPE_GENERIC, 0, &record));
    CHECK_EQ(record->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    CHECK_EQ(record->Flags, 0u);
    CHECK_EQ(record->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    CHECK(std::u16string_view(reinterpret_cast<const char16_t *>(record->TargetName)) == name);
    // Null and an empty string both count as no comment; the alias below is treated the same way.
    CHECK(record->Comment == nullptr || record->Comment[0] == L'\0');
    CHECK_EQ(record->AttributeCount, 0u);
    CHECK(record->TargetAlias == nullptr || record->TargetAlias[0] == L'\0');
    // Has to hold before the next line, which would otherwise build a string view from a null
    // pointer.
    REQUIRE(record->UserName != nullptr);
    CHECK(std::u16string_view(reinterpret_cast<const char16_t *>(record->UserName))
          == u"QuorLaunch");
    CHECK_EQ(record->CredentialBlobSize, 2400u);
    const auto *blob = reinterpret_cast<const std::byte *>(record->CredentialBlob);
    CHECK(std::vector<std::byte>(blob, blob + record->CredentialBlobSize) == bytes(2400));
    // Name, user and blob all point into this one allocation, so it is freed only after the last
    // comparison.
    CredFree(record);
    CHECK(vault->remove(name));
    CHECK(!rawExists(name));
}

QL_TEST_CASE(credentialWrittenByAnotherProgramIsRead)
{
    const std::u16string name = target(u"foreign");
    std::string data = "written elsewhere";
    CREDENTIALW record = {};
    record.Type = CRED_TYPE_GENERIC;
    // The structure has a non-const pointer for a name that CredWriteW only reads, hence the
    // const_cast.
    record.TargetName = const_cast<wchar_t *>(reinterpret_cast<const wchar_t *>(name.c_str()));
    // The size of the text without its null: the blob is counted bytes, not a string.
    record.CredentialBlobSize = static_cast<DWORD>(data.size());
    record.CredentialBlob = reinterpret_cast<LPBYTE>(data.data());
    // Session persistence, unlike the local-machine persistence the vault writes. Reading must not
    // depend on it.
    record.Persist = CRED_PERSIST_SESSION;
    REQUIRE(CredWriteW(&record, 0));

    const auto vault = platform::createSystemCredentialVault();
    const std::optional<Credential> read = vault->read(name);
    REQUIRE(read.has_value());
    CHECK_EQ(read->blob.size(), data.size());
    CHECK(std::memcmp(read->blob.data(), data.data(), data.size()) == 0);
    // No user name was stored.
    CHECK(read->userName.empty());
    CHECK(vault->remove(name));
}

QL_TEST_CASE(credentialEmptyUserName)
{
    const auto vault = platform::createSystemCredentialVault();
    const std::u16string name = target(u"no-user");
    // Here an empty user name is given on purpose, while the foreign record above had none set.
    // Both have to read back as empty.
    REQUIRE(vault->write(name, { bytes(4), u"" }));
    const std::optional<Credential> read = vault->read(name);
    REQUIRE(read.has_value());
    CHECK(read->userName.empty());
    CHECK(read->blob == bytes(4));
    CHECK(vault->remove(name));
}

QL_TEST_CASE(credentialTargetsRefused)
{
    const auto vault = platform::createSystemCredentialVault();
    struct Row
    {
        const char *name;
        std::u16string target;
    };
    // The part of the second row's target before the null. It must never come into being, which
    // the loop checks after each row.
    const std::u16string cut = target(u"cut");
    const Row rows[] = {
        { "empty target", u"" },
        // Passed on as a C string it would name, and overwrite, the credential "…/cut".
        { "target with a null", cut + std::u16string(1, u'\0') + u"rest" },
        { "target above the generic length limit",
          std::u16string(CRED_MAX_GENERIC_TARGET_NAME_LENGTH + 1, u'x') },
    };
    // Writing, reading and removing each have to refuse the target by themselves. For the removal
    // false is the expected answer.
    for (const Row &r : rows) {
        testkit::Row row(r.name);
        CHECK(!vault->write(r.target, { bytes(3), u"QuorLaunch" }));
        CHECK(!vault->read(r.target).has_value());
        CHECK(!vault->remove(r.target));
        CHECK(!rawExists(cut));
    }
    {
        testkit::Row row("user name above the length limit");
        const std::u16string name = target(u"user-long");
        CHECK(
            !vault->write(name, { bytes(3), std::u16string(CRED_MAX_USERNAME_LENGTH + 1, u'u') }));
        CHECK(!rawExists(name));
        // Exactly at the limit the same call has to succeed, which pins the bound: the limit
        // passes, one more is refused.
        CHECK(vault->write(name, { bytes(3), std::u16string(CRED_MAX_USERNAME_LENGTH, u'u') }));
        CHECK(vault->remove(name));
    }
    {
        testkit::Row row("user name with a null");
        const std::u16string name = target(u"user-null");
        // The length 11 is needed: four letters, the null and six letters. Without it the string
        // would end at the null and be the valid name "Quor".
        CHECK(!vault->write(name, { bytes(3), std::u16string(u"Quor\0Launch", 11) }));
        CHECK(!rawExists(name));
    }
}

// The vault refuses blobs above the limit itself; this records whether the system does too.
QL_TEST_CASE(credentialSystemBlobLimit)
{
    const std::u16string name = target(u"raw-over-limit");
    // One byte above the vault's limit, 2561, sent straight to the system and past the vault's own
    // check.
    std::vector<std::byte> data = bytes(CredentialVault::maxBlobSize + 1);
    CREDENTIALW record = {};
    record.Type = CRED_TYPE_GENERIC;
    record.TargetName = const_cast<wchar_t *>(reinterpret_cast<const wchar_t *>(name.c_str()));
    record.CredentialBlobSize = static_cast<DWORD>(data.size());
    record.CredentialBlob = reinterpret_cast<LPBYTE>(data.data());
    record.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const BOOL accepted = CredWriteW(&record, 0);
    // Read directly after the call, before another one can change it. It means something only if
    // the write was refused.
    const DWORD code = GetLastError();
    // Neither outcome fails the case; the answer is only noted. A stored blob is deleted so that
    // the write at the limit starts without a record.
    if (accepted) {
        testkit::note("CredWriteW stored a blob of 2561 bytes (Windows refuses above 2560); "
                      "the vault checks the limit before calling it");
        CredDeleteW(reinterpret_cast<const wchar_t *>(name.c_str()), CRED_TYPE_GENERIC, 0);
    } else {
        testkit::note("CredWriteW refused a blob of 2561 bytes with error " + std::to_string(code));
    }
    // The record still points at the same buffer; the smaller size just leaves out the last byte.
    // At the limit the system has to accept it.
    record.CredentialBlobSize = static_cast<DWORD>(CredentialVault::maxBlobSize);
    CHECK(CredWriteW(&record, 0));
    CHECK(CredDeleteW(reinterpret_cast<const wchar_t *>(name.c_str()), CRED_TYPE_GENERIC, 0));
}
