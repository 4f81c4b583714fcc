#pragma once

// Cases every identity backend must pass alike.

#include "conformancecheck.h"

#include <vector>

namespace ql::conformance {

struct IdentityCase
{
    const char *name;
    void (*run)(Checker &check);
};

const std::vector<IdentityCase> &identityCases();

} // namespace ql::conformance
