#include "platform/shell.h"

#include <shlobj.h>
#include <windows.h>

namespace ql::platform {

namespace {

class WinShell final : public Shell
{
public:
    void notifyAssociationsChanged() override
    {
        // The association notice carries no items; Explorer rereads its whole cache.
        SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    }
};

} // namespace

std::unique_ptr<Shell> createSystemShell()
{
    return std::make_unique<WinShell>();
}

} // namespace ql::platform
