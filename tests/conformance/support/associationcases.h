#pragma once

// The project-file association's registry work (engine/fileassociationcore.h), run against every
// registry backend alike: the emulation here and the Windows registry under Wine.

#include "conformancecheck.h"
#include "platform/registry.h"

#include <string>
#include <vector>

namespace ql::conformance {

struct AssociationCase
{
    std::string name;
    // `root` is a classes root of the case's own below HKEY_CURRENT_USER (it does not exist yet);
    // the harness removes it afterwards.
    void (*run)(platform::Registry &registry, const std::u16string &root, Checker &check);
};

const std::vector<AssociationCase> &associationCases();

} // namespace ql::conformance
