#pragma once

#include <memory>

namespace ql::platform {

// Notices and requests to the desktop shell.
class Shell
{
public:
    virtual ~Shell() = default;

    // Tells the shell that file associations changed, so that icons and "Open with" refresh.
    virtual void notifyAssociationsChanged() = 0;
};

// The shell of this operating system. On posix the notice is recorded and has no other effect.
std::unique_ptr<Shell> createSystemShell();

} // namespace ql::platform
