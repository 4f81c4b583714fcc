#pragma once

#include "platform/instancepipe.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ql::test {

struct FakeInstancePipeState;

// The single-instance pipe of a system where it is the channel, kept in this process: servers
// are found by name, a name is held by one server at a time, and a send hands its message to the
// server's handlers on a thread of the pipe's own, as the system pipe does. Names can be held by
// "another account" to drive the refusals. Thread-safe.
class FakeInstancePipe final : public platform::InstancePipe
{
public:
    // One call of send, as it was made.
    struct Send
    {
        std::string name;
        std::string message;
        int connectTimeoutMs = 0;
        int waitForExitMs = 0;
    };

    // `instanceChannel` is what isInstanceChannel answers (false: a system whose channel is a
    // socket, where the owner must not use this pipe at all).
    explicit FakeInstancePipe(bool instanceChannel = true);
    ~FakeInstancePipe() override;

    bool isInstanceChannel() const override;
    // Fails with `*taken` when a server (of this account or another) holds the name, or with the
    // reason given to failNextListen.
    std::unique_ptr<platform::InstancePipeServer> listen(const std::string &name,
                                                         platform::InstancePipeHandlers handlers,
                                                         std::string *error, bool *taken) override;
    // Delivers `message` in pieces of pieceSize bytes (all at once when 0) and ends the
    // connection; with waitForExitMs, then waits that long for the server to go. Refused after
    // connecting when another account holds the name.
    bool send(const std::string &name, const std::string &message, int connectTimeoutMs,
              int waitForExitMs, bool *connected, std::string *error) override;
    // Takes a connection of this account's server that ends without bytes, as the system pipe.
    int serverIsThisAccount(const std::string &name, int connectTimeoutMs) override;

    // From now on `name` is held by a server of another account.
    void holdForOtherAccount(const std::string &name);
    // The next listen fails with `reason`, the name being free.
    void failNextListen(const std::string &reason);
    void setPieceSize(std::size_t bytes);

    // Whether a server of this account listens under `name`.
    bool listening(const std::string &name) const;
    std::vector<Send> sends() const;
    // Connections that a server's handler gave up (onBytes returned false).
    int givenUp() const;

private:
    std::shared_ptr<FakeInstancePipeState> m_state;
    bool m_instanceChannel;
};

} // namespace ql::test
