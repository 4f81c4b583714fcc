#include "app/watchdog.h"

#include <cstdlib>
#include <thread>

void startHealthCheckWatchdog(std::chrono::milliseconds timeout, int exitCode)
{
    std::thread([timeout, exitCode] {
        std::this_thread::sleep_for(timeout);
        // A hung interface must not hold the check: no destructors, no flushing, no handlers.
        std::_Exit(exitCode);
    }).detach();
}
