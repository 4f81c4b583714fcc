#pragma once

// Cases every credential vault backend must pass alike.

#include "conformancecheck.h"
#include "platform/credentialvault.h"

#include <string>
#include <vector>

namespace ql::conformance {

struct CredentialCase
{
    const char *name;
    void (*run)(platform::CredentialVault &vault, const std::u16string &target, Checker &check);
};

// `target` is a name of the case's own that no other case or run uses; the case leaves nothing
// stored under it.
const std::vector<CredentialCase> &credentialCases();

} // namespace ql::conformance
