#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ql::platform {

struct SignatureCheck
{
    enum class Outcome {
        Trusted, // the signature and its chain hold; `signer` is set
        Rejected, // the system did not accept the file; `code` is its result
        NoSigner, // accepted, but no signer certificate could be read
        Unsupported, // this system cannot check signatures (posix): never trusted
    };
    Outcome outcome = Outcome::Unsupported;
    std::uint32_t code = 0;
    // The signer certificate's simple display name.
    std::u16string signer;
};

// Checks the code signature of the file at `path` (UTF-8) and its whole certificate chain,
// with revocation checks; when revocation data cannot be had, once more without them. May
// fetch revocation data over the network, so it can take a while; safe on any thread.
SignatureCheck checkCodeSignature(const std::string &path);

struct VersionResource
{
    // The four parts of the fixed product version, most significant first.
    std::array<std::uint16_t, 4> productVersion {};
    // "ProductName" of the first translation, as stored (untrimmed).
    std::u16string productName;
};

// Reads the version resource of the file at `path` (UTF-8): the fixed product version and the
// product name of its first translation. Nothing when the file has no resource, no fixed
// information, no translation table or no product name (always nothing on posix).
std::optional<VersionResource> readVersionResource(const std::string &path);

} // namespace ql::platform
