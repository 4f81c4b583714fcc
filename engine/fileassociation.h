#pragma once

#include <QString>

namespace ql::platform {
class Registry;
class Shell;
} // namespace ql::platform

// The per-user root (under HKEY_CURRENT_USER) of file classes: "Software\Classes".
QString classesRootKey();

// Makes this program (`programPath`, any separators) the handler of project files under
// `classesRoot`, keeping the former handler to put back later. Writes only values that differ
// and tells the shell only then. On failure returns false with "Windows did not let QuorLaunch
// open .quorproj files." in `error`. GUI thread.
bool registerFileAssociation(ql::platform::Registry &registry, ql::platform::Shell &shell,
                             const QString &classesRoot, const QString &programPath,
                             QString *error = nullptr);

// Removes this user's association of project files with the launcher under `classesRoot`,
// putting back the handler that was there before; announces the change to the shell when the
// root is the real classes root and something changed. Failures of single registry calls are
// ignored.
void unregisterFileAssociation(ql::platform::Registry &registry, ql::platform::Shell &shell,
                               const QString &classesRoot);

// The extension's current handler (the default value of root\.quorproj), or empty.
QString associatedProgId(ql::platform::Registry &registry, const QString &classesRoot);
