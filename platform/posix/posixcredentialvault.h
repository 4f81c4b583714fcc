#pragma once

#include "platform/credentialvault.h"

#include <chrono>
#include <memory>

namespace ql::platform {

// The Secret Service vault (what createSystemCredentialVault() returns), with the longest time one
// call may take before it gives up and fails; the system vault allows 30 seconds, which leaves
// room for the user to answer an unlock prompt.
std::unique_ptr<CredentialVault> createSecretServiceVault(std::chrono::milliseconds timeout);

} // namespace ql::platform
