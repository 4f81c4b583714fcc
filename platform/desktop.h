#pragma once

#include <memory>
#include <string>

namespace ql::platform {

// The desktop's own handlers: the file manager and the browser. Calls return at once; what the
// handler then does is not followed. Paths are UTF-8.
class Desktop
{
public:
    virtual ~Desktop() = default;

    // Opens an existing folder in the file manager. False when no handler could be started.
    virtual bool openFolder(const std::string &folder) = 0;
    // Opens a web link with the desktop's default handler. False when none could be started.
    virtual bool openLink(const std::string &url) = 0;
    // Shows the file's folder with the file selected (Windows: a new Explorer window with
    // "/select,"; posix: the freedesktop file-manager interface when the session has one, else the
    // folder is opened). False when nothing could be started.
    virtual bool showInFolder(const std::string &file) = 0;
};

// The desktop of this operating system.
std::unique_ptr<Desktop> createSystemDesktop();

} // namespace ql::platform
