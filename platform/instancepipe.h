#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ql::platform {

// The single-instance channel as a Windows named pipe that only this account can reach. Pipe
// names are one namespace for every account of the machine, so the server creates the pipe's
// first instance itself (any name already taken, by anyone, fails the listen instead of being
// shared) with an access list of this account alone, and a client checks that the server end
// runs as this account before it sends a byte. On posix the channel is a socket in a private
// folder (Qt's local server does that): instancePipeIsInstanceChannel says so, and the other
// functions report that they are not available.

// What the server hands its owner, on the server's own thread. `connection` numbers the
// connections from 1. onBytes returns false to give the connection up (it is closed at once);
// onEnd says the client disconnected (or the connection was given up) and comes once per
// connection.
struct InstancePipeHandlers
{
    std::function<bool(std::uint64_t connection, const std::string &bytes)> onBytes;
    std::function<void(std::uint64_t connection)> onEnd;
};

// Listening: destroying it stops accepting and closes every connection.
class InstancePipeServer
{
public:
    virtual ~InstancePipeServer() = default;
};

// Creates the first instance of the pipe `name` ("\\.\pipe\..."), open to this account alone,
// and serves connections on a thread of its own. Nothing, with a reason, when the name exists
// already (`*taken` true: another process, of this account or not, holds it) or the pipe cannot
// be made.
std::unique_ptr<InstancePipeServer> listenInstancePipe(const std::string &name,
                                                       InstancePipeHandlers handlers,
                                                       std::string *error = nullptr,
                                                       bool *taken = nullptr);

// Connects to `name` (waiting up to connectTimeoutMs for a free instance), checks that the
// server end runs as this account, writes `message` whole and, with waitForExitMs above 0,
// waits that long for the server to close the connection. False when nobody listens
// (`*connected` false) or when the server is not this account's, the write fails or the
// connection cannot be checked (`*connected` true, with a reason). Blocks the calling thread.
bool sendToInstancePipe(const std::string &name, const std::string &message, int connectTimeoutMs,
                        int waitForExitMs, bool *connected = nullptr, std::string *error = nullptr);

// Whether the server end of the pipe `name` runs as this account: 1 yes, 0 no (or it cannot be
// told), -1 nobody listens. Takes one connection of the server, which sees it end without
// bytes. Blocks for at most connectTimeoutMs.
int instancePipeServerIsThisAccount(const std::string &name, int connectTimeoutMs);

// True where the pipe is this system's single-instance channel (Windows); false where the
// channel is a local socket and the functions above are not available (posix).
bool instancePipeIsInstanceChannel();

// The functions above as one object, so that the channel's owner can be handed another pipe.
// Calls may come from any thread.
class InstancePipe
{
public:
    virtual ~InstancePipe() = default;

    virtual bool isInstanceChannel() const = 0;
    virtual std::unique_ptr<InstancePipeServer>
    listen(const std::string &name, InstancePipeHandlers handlers, std::string *error, bool *taken)
        = 0;
    virtual bool send(const std::string &name, const std::string &message, int connectTimeoutMs,
                      int waitForExitMs, bool *connected, std::string *error)
        = 0;
    virtual int serverIsThisAccount(const std::string &name, int connectTimeoutMs) = 0;
};

// This system's pipe: the functions above.
std::shared_ptr<InstancePipe> systemInstancePipe();

} // namespace ql::platform
