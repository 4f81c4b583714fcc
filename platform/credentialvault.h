#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ql::platform {

// One generic credential of the current user, as the system's credential vault keeps it.
struct Credential
{
    std::vector<std::byte> blob;
    std::u16string userName;
};

// The per-user credential vault (Windows Credential Manager; here the Secret Service).
// Every call blocks for as long as the vault takes; call from one thread at a time.
class CredentialVault
{
public:
    // The largest blob a generic credential may hold on Windows; writes above it are refused.
    static constexpr std::size_t maxBlobSize = 2560;
    // The longest target name and user name Windows takes (UTF-16 code units); a target is also
    // never empty, and neither holds a null character. Calls with other names fail.
    static constexpr std::size_t maxTargetLength = 32767;
    static constexpr std::size_t maxUserNameLength = 513;
    // Target names are matched without regard to letter case: one credential per name,
    // whichever case a caller writes or reads it in.

    virtual ~CredentialVault() = default;

    // The credential stored under the target name, or nothing when it is absent or unreadable.
    virtual std::optional<Credential> read(const std::u16string &target) = 0;
    // Stores (creates or replaces) the credential; false when the vault refused it.
    virtual bool write(const std::u16string &target, const Credential &credential) = 0;
    // Deletes the credential; false when it did not exist or could not be deleted.
    virtual bool remove(const std::u16string &target) = 0;
};

// The vault of this operating system.
std::unique_ptr<CredentialVault> createSystemCredentialVault();

} // namespace ql::platform
