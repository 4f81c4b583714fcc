#pragma once

// Cases every registry backend must pass alike, in each root and view.

#include "conformancecheck.h"
#include "platform/registry.h"

#include <string>
#include <vector>

namespace ql::conformance {

struct RegistryCase
{
    std::string name;
    platform::RegistryRoot root;
    platform::RegistryView view;
    void (*run)(platform::Registry &registry, platform::RegistryRoot root,
                platform::RegistryView view, const std::u16string &base, Checker &check);
};

// `base` is a key path below "Software" of the case's own (it does not exist yet); the case may
// leave keys below it, which the harness removes.
const std::vector<RegistryCase> &registryCases();

} // namespace ql::conformance
