/*
 * Wraps the free instance-pipe functions in an object, so that the channel's owner can be given a
 * different InstancePipe; each method forwards its arguments and returns the result unchanged.
 */
#include "platform/instancepipe.h"

namespace ql::platform {

namespace {

class SystemInstancePipe final : public InstancePipe
{
public:
    bool isInstanceChannel() const override { return instancePipeIsInstanceChannel(); }
    std::unique_ptr<InstancePipeServer> listen(const std::string &name,
                                               InstancePipeHandlers handlers, std::string *error,
                                               bool *taken) override
    {
        // The handlers were taken by value, so moving them passes the callbacks on without another
        // copy.
        return listenInstancePipe(name, std::move(handlers), error, taken);
    }
    bool send(const std::string &name, const std::string &message, int connectTimeoutMs,
              int waitForExitMs, bool *connected, std::string *error) override
    {
        return sendToInstancePipe(name, message, connectTimeoutMs, waitForExitMs, connected, error);
    }
    int serverIsThisAccount(const std::string &name, int connectTimeoutMs) override
    {
        return instancePipeServerIsThisAccount(name, connectTimeoutMs);
    }
};

} // namespace

std::shared_ptr<InstancePipe> systemInstancePipe()
{
    // Each call makes a new object, but it has no fields, so separate instances behave alike.
    return std::make_shared<SystemInstancePipe>();
}

} // namespace ql::platform
