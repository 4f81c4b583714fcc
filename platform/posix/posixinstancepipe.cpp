#include "platform/instancepipe.h"

// The posix channel is a socket in a folder of this account's own (see singleInstanceName),
// served by Qt's local server: no pipe namespace is shared with other accounts.

namespace ql::platform {

namespace {

constexpr const char *NotHere = "named pipes are a Windows facility";

} // namespace

std::unique_ptr<InstancePipeServer> listenInstancePipe(const std::string &, InstancePipeHandlers,
                                                       std::string *error, bool *taken)
{
    if (taken)
        *taken = false;
    if (error)
        *error = NotHere;
    return nullptr;
}

bool sendToInstancePipe(const std::string &, const std::string &, int, int, bool *connected,
                        std::string *error)
{
    if (connected)
        *connected = false;
    if (error)
        *error = NotHere;
    return false;
}

int instancePipeServerIsThisAccount(const std::string &, int)
{
    return -1;
}

bool instancePipeIsInstanceChannel()
{
    return false;
}

} // namespace ql::platform
