#pragma once

#include <chrono>

// The health check's limit: a check still running this long after its start has hung.
inline constexpr std::chrono::milliseconds healthCheckTimeout { 45000 };
inline constexpr int healthCheckTimeoutExitCode = 3;

// Starts a detached thread that, after `timeout`, ends the whole process at once with `exitCode`
// and without clean-up. It shares nothing with the rest of the program.
void startHealthCheckWatchdog(std::chrono::milliseconds timeout = healthCheckTimeout,
                              int exitCode = healthCheckTimeoutExitCode);
