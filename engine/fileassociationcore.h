#pragma once

// The registry work of the per-user ".quorproj" association, in plain C++ so that the same code
// runs against the Windows registry under Wine and the emulation here. Key paths are relative to
// HKEY_CURRENT_USER; `root` is the classes root ("Software\Classes", or a test root).

#include <string>

namespace ql::platform {
class Registry;
class Shell;
} // namespace ql::platform

namespace ql::association {

// "QuorLaunch.QuorEngineProject".
const std::u16string &progId();

// Whether `root` is the real classes root "Software\Classes" (ASCII letter case ignored): only
// then is the shell told about changes.
bool isClassesRoot(const std::u16string &root);

// A string value as the association reads it back: empty when missing, not a string, or longer
// than 511 characters (the 1024-byte buffer).
std::u16string readRegString(platform::Registry &registry, const std::u16string &key,
                             const std::u16string &name);

// The default value of root\.quorproj.
std::u16string associatedProgId(platform::Registry &registry, const std::u16string &root);

// Puts the association in place for `programPath` (native separators), keeping another
// handler's ProgID in "QuorLaunchPrevious". Writes only values that differ from what is stored,
// and tells the shell only when something was written. False when one of the four main values
// could not be written (what was written before stays).
bool registerAssociation(platform::Registry &registry, platform::Shell &shell,
                         const std::u16string &root, const std::u16string &programPath,
                         const std::u16string &description);

// Removes the program's entries and puts back the previous handler; every step runs whatever
// the others did. Tells the shell only when something was removed or restored.
void unregisterAssociation(platform::Registry &registry, platform::Shell &shell,
                           const std::u16string &root);

} // namespace ql::association
