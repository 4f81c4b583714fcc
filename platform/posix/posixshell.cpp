#include "platform/posix/posixshell.h"

#include "platform/posix/posixlogging.h"
#include "platform/shell.h"

#include <atomic>

namespace ql::platform {

namespace {

std::atomic<int> g_associationNotices { 0 };

class PosixShell final : public Shell
{
public:
    void notifyAssociationsChanged() override
    {
        // No desktop shell here keeps file associations of its own; record the notice so that
        // the callers' behaviour can be seen.
        const int count = ++g_associationNotices;
        qCInfo(lcPlatform, "file associations changed (notice %d)", count);
    }
};

} // namespace

int associationNoticeCount()
{
    return g_associationNotices.load();
}

std::unique_ptr<Shell> createSystemShell()
{
    return std::make_unique<PosixShell>();
}

} // namespace ql::platform
