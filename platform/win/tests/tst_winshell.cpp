// The association notice goes to the shell and returns at once, with or without a desktop.
#include "platform/shell.h"
#include "testkit.h"

#include <windows.h>

QL_TEST_CASE(associationNoticeReturns)
{
    const auto shell = ql::platform::createSystemShell();
    REQUIRE(shell);
    const ULONGLONG start = GetTickCount64();
    shell->notifyAssociationsChanged();
    shell->notifyAssociationsChanged();
    // SHCNF_IDLIST posts the notice; it must not wait for Explorer to refresh.
    CHECK(GetTickCount64() - start < 5000);
}
