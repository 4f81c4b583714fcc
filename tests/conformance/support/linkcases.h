#pragma once

// Cases of the calls that never follow a link, which every file system backend must pass alike.
// The links themselves are made by the harness, the way its system makes them.

#include "conformancecheck.h"

#include <functional>
#include <string>
#include <vector>

namespace ql::conformance {

struct LinkMaker
{
    // Each makes `link` a link to `target` (an absolute UTF-8 path), or returns false with the
    // reason when this system cannot make one; the case is then not exercised.
    std::function<bool(const std::string &target, const std::string &link, std::string *why)>
        toFolder; // a junction on Windows where the system allows one
    std::function<bool(const std::string &target, const std::string &link, std::string *why)>
        toFile;
};

struct LinkCase
{
    const char *name;
    // `folder` is an empty folder of the case's own (UTF-8, absolute).
    void (*run)(const LinkMaker &links, const std::string &folder, Checker &check);
};

const std::vector<LinkCase> &linkCases();

} // namespace ql::conformance
