#include "platform/codesign.h"

namespace ql::platform {

// This system has no code-signature check that could vouch for a Windows setup: fail closed.
SignatureCheck checkCodeSignature(const std::string &)
{
    SignatureCheck check;
    check.outcome = SignatureCheck::Outcome::Unsupported;
    return check;
}

std::optional<VersionResource> readVersionResource(const std::string &)
{
    return std::nullopt;
}

} // namespace ql::platform
