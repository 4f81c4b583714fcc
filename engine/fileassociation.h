#pragma once

#include <QString>

namespace ql::platform {
class Registry;
class Shell;
} // namespace ql::platform

// The per-user root (under HKEY_CURRENT_USER) of file classes: "Software\Classes".
QString classesRootKey();

// Removes this user's association of project files with the launcher under `classesRoot`,
// putting back the handler that was there before; announces the change to the shell when the
// root is the real classes root. Failures of single registry calls are ignored.
void unregisterFileAssociation(ql::platform::Registry &registry, ql::platform::Shell &shell,
                               const QString &classesRoot);
