#include "platform/credentialvault.h"
#include "platform/win/winstrings.h"

#include <wincred.h>

namespace ql::platform {

namespace {

static_assert(CredentialVault::maxTargetLength == CRED_MAX_GENERIC_TARGET_NAME_LENGTH);
static_assert(CredentialVault::maxUserNameLength == CRED_MAX_USERNAME_LENGTH);

using win::hasNull;
using win::wide;

// Generic credentials of the current user in the Credential Manager. Each target holds one
// record; the caller splits larger secrets into parts.
class WinCredentialVault final : public CredentialVault
{
public:
    std::optional<Credential> read(const std::u16string &target) override
    {
        if (!validTarget(target))
            return std::nullopt;
        PCREDENTIALW record = nullptr;
        if (!CredReadW(wide(target), CRED_TYPE_GENERIC, 0, &record))
            return std::nullopt;
        Credential credential;
        if (record->CredentialBlobSize > 0 && record->CredentialBlob) {
            const auto *bytes = reinterpret_cast<const std::byte *>(record->CredentialBlob);
            credential.blob.assign(bytes, bytes + record->CredentialBlobSize);
        }
        if (record->UserName)
            credential.userName = reinterpret_cast<const char16_t *>(record->UserName);
        CredFree(record);
        return credential;
    }

    bool write(const std::u16string &target, const Credential &credential) override
    {
        // The documented limits, checked here too: some systems (Wine among them) store larger
        // blobs and user names, which Windows refuses.
        if (!validTarget(target) || credential.blob.size() > maxBlobSize
            || hasNull(credential.userName) || credential.userName.size() > maxUserNameLength)
            return false;
        CREDENTIALW record = {};
        record.Flags = 0;
        record.Type = CRED_TYPE_GENERIC;
        record.TargetName = const_cast<wchar_t *>(wide(target));
        record.Comment = nullptr;
        record.CredentialBlobSize = static_cast<DWORD>(credential.blob.size());
        // The API takes a non-const pointer but only reads the blob.
        record.CredentialBlob = credential.blob.empty()
            ? nullptr
            : reinterpret_cast<LPBYTE>(const_cast<std::byte *>(credential.blob.data()));
        record.Persist = CRED_PERSIST_LOCAL_MACHINE;
        record.AttributeCount = 0;
        record.Attributes = nullptr;
        record.TargetAlias = nullptr;
        record.UserName = credential.userName.empty()
            ? nullptr
            : const_cast<wchar_t *>(wide(credential.userName));
        return CredWriteW(&record, 0) != FALSE;
    }

    bool remove(const std::u16string &target) override
    {
        if (!validTarget(target))
            return false;
        return CredDeleteW(wide(target), CRED_TYPE_GENERIC, 0) != FALSE;
    }

private:
    static bool validTarget(const std::u16string &target)
    {
        return !target.empty() && target.size() <= maxTargetLength && !hasNull(target);
    }
};

} // namespace

std::unique_ptr<CredentialVault> createSystemCredentialVault()
{
    return std::make_unique<WinCredentialVault>();
}

} // namespace ql::platform
