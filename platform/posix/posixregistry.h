#pragma once

#include "platform/registry.h"

#include <memory>
#include <string>

namespace ql::platform {

// The registry emulation kept as "registry.json" in `folder` (UTF-8 path; created on the first
// write). Every call reads the file, and every change writes it whole through a save-file, so
// several instances (and processes) over one folder see each other's writes.
//
// It follows 64-bit Windows: HKEY_CURRENT_USER is one tree for both views; below
// HKEY_LOCAL_MACHINE\Software the 32-bit view is the subtree "Software\WOW6432Node", and the
// default view is the 64-bit one. Key components are non-empty, at most 255 characters, and a
// path may not begin with '\' (one trailing '\' is ignored). A file that cannot be parsed is
// never overwritten: reads then find nothing and writes fail.
std::unique_ptr<Registry> createRegistryAt(const std::string &folder);

} // namespace ql::platform
