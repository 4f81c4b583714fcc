/*
 * Plays both ends of a named pipe inside one process. listen registers a Listener under its name
 * and returns a FakeServer, whose destruction closes the listener, removes the name and wakes
 * senders waiting for that. send and serverIsThisAccount look the listener up, let go of the
 * state's mutex and call the handlers from a short-lived thread that they join, so they return
 * only once the handlers have. The state is shared by pointer, so a server may outlive the pipe
 * that made it.
 */
#include "tests/support/fakeinstancepipe.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace ql::test {

namespace {

// One listening server. Its handlers are called with `calling` held, so that the server's end
// waits for a delivery under way, as the system pipe stops its thread first.
struct Listener
{
    platform::InstancePipeHandlers handlers;
    std::mutex calling;
    // Read and cleared under `calling`; once false, no handler of this listener is called again.
    bool open = true;
    // Number of the last connection, shared by sends and account checks. It is raised before use,
    // so the first connection is 1.
    std::uint64_t connections = 0;
};

} // namespace

struct FakeInstancePipeState
{
    // Guards every field below, and is not held while handlers run, so a handler may call the
    // pipe's queries.
    mutable std::mutex mutex;
    std::condition_variable serverGone;
    std::map<std::string, std::shared_ptr<Listener>> servers;
    std::set<std::string> otherAccount;
    std::optional<std::string> listenFailure;
    std::size_t pieceSize = 0;
    std::vector<FakeInstancePipe::Send> sends;
    int givenUp = 0;

    // Takes the mutex itself, so the caller must not hold it. The returned pointer keeps the
    // listener alive even if its server goes meanwhile.
    std::shared_ptr<Listener> find(const std::string &name) const
    {
        std::lock_guard lock(mutex);
        const auto it = servers.find(name);
        return it == servers.end() ? nullptr : it->second;
    }
};

namespace {

class FakeServer final : public platform::InstancePipeServer
{
public:
    FakeServer(std::shared_ptr<FakeInstancePipeState> state, std::string name,
               std::shared_ptr<Listener> listener)
        : m_state(std::move(state))
        , m_name(std::move(name))
        , m_listener(std::move(listener))
    {
    }
    ~FakeServer() override
    {
        {
            // Waits for a delivery under way, so a handler must not destroy its own server: it
            // would wait for itself. The two locks are taken in turn, not nested, because send
            // takes the state's mutex while holding `calling`.
            std::lock_guard calling(m_listener->calling);
            m_listener->open = false;
        }
        {
            std::lock_guard lock(m_state->mutex);
            m_state->servers.erase(m_name);
        }
        // Comes after the erase, since woken senders look for the name in the map.
        m_state->serverGone.notify_all();
    }

private:
    std::shared_ptr<FakeInstancePipeState> m_state;
    std::string m_name;
    std::shared_ptr<Listener> m_listener;
};

void setText(std::string *out, const std::string &text)
{
    if (out)
        *out = text;
}

} // namespace

FakeInstancePipe::FakeInstancePipe(bool instanceChannel)
    : m_state(std::make_shared<FakeInstancePipeState>())
    , m_instanceChannel(instanceChannel)
{
}

FakeInstancePipe::~FakeInstancePipe() = default;

bool FakeInstancePipe::isInstanceChannel() const
{
    return m_instanceChannel;
}

std::unique_ptr<platform::InstancePipeServer>
FakeInstancePipe::listen(const std::string &name, platform::InstancePipeHandlers handlers,
                         std::string *error, bool *taken)
{
    if (taken)
        *taken = false;
    std::lock_guard lock(m_state->mutex);
    // Checked before the planned failure, so a listen refused for its name does not use that
    // failure up.
    if (m_state->servers.count(name) || m_state->otherAccount.count(name)) {
        if (taken)
            *taken = true;
        setText(error, "the pipe name is taken");
        return nullptr;
    }
    if (m_state->listenFailure) {
        setText(error, *m_state->listenFailure);
        m_state->listenFailure.reset();
        return nullptr;
    }
    auto listener = std::make_shared<Listener>();
    listener->handlers = std::move(handlers);
    m_state->servers.emplace(name, listener);
    return std::make_unique<FakeServer>(m_state, name, std::move(listener));
}

bool FakeInstancePipe::send(const std::string &name, const std::string &message,
                            int connectTimeoutMs, int waitForExitMs, bool *connected,
                            std::string *error)
{
    if (connected)
        *connected = false;
    std::size_t pieceSize = 0;
    bool otherAccount = false;
    {
        std::lock_guard lock(m_state->mutex);
        // Recorded before the outcome is known, so refused and undelivered sends are listed too.
        m_state->sends.push_back({ name, message, connectTimeoutMs, waitForExitMs });
        pieceSize = m_state->pieceSize;
        otherAccount = m_state->otherAccount.count(name) > 0;
    }
    if (otherAccount) {
        if (connected)
            *connected = true;
        setText(error, "the single-instance channel is held by a process of another account");
        return false;
    }
    const std::shared_ptr<Listener> listener = m_state->find(name);
    // With no server, *connected stays false and *error is left as it was.
    if (!listener)
        return false;
    if (connected)
        *connected = true;

    bool delivered = false;
    // The join below keeps the captured references valid and lets `delivered` be read without a
    // lock.
    std::thread server([&] {
        std::lock_guard calling(listener->calling);
        // The server may have been destroyed since find; `delivered` then stays false and the send
        // fails.
        if (!listener->open)
            return;
        const std::uint64_t connection = ++listener->connections;
        // Ten bytes with a piece size of 4 arrive as 4, 4 and 2. An empty message makes the step
        // 0, but the loop body never runs and only onEnd is called.
        const std::size_t step = pieceSize == 0 ? message.size() : pieceSize;
        bool kept = true;
        for (std::size_t at = 0; kept && at < message.size(); at += step)
            kept = listener->handlers.onBytes(connection, message.substr(at, step));
        if (!kept) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->givenUp;
        }
        // Also called after onBytes gave up, and the send still counts as delivered.
        listener->handlers.onEnd(connection);
        delivered = true;
    });
    server.join();
    if (!delivered) {
        setText(error, "the pipe closed before the message was written");
        return false;
    }
    if (waitForExitMs > 0) {
        std::unique_lock lock(m_state->mutex);
        // A new server under the same name counts as the old one gone, hence the pointer
        // comparison. The result of the wait is dropped: a timeout still returns true.
        m_state->serverGone.wait_for(lock, std::chrono::milliseconds(waitForExitMs), [&] {
            const auto it = m_state->servers.find(name);
            return it == m_state->servers.end() || it->second != listener;
        });
    }
    return true;
}

// Answers 0 for another account, -1 when nobody listens and 1 for a server of this account.
int FakeInstancePipe::serverIsThisAccount(const std::string &name, int)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->otherAccount.count(name))
            return 0;
    }
    const std::shared_ptr<Listener> listener = m_state->find(name);
    if (!listener)
        return -1;
    std::thread server([&] {
        std::lock_guard calling(listener->calling);
        if (listener->open)
            listener->handlers.onEnd(++listener->connections);
    });
    server.join();
    return 1;
}

// A server already listening under the name stays registered, but send and serverIsThisAccount
// check this set first and no longer reach it.
void FakeInstancePipe::holdForOtherAccount(const std::string &name)
{
    std::lock_guard lock(m_state->mutex);
    m_state->otherAccount.insert(name);
}

void FakeInstancePipe::failNextListen(const std::string &reason)
{
    std::lock_guard lock(m_state->mutex);
    m_state->listenFailure = reason;
}

void FakeInstancePipe::setPieceSize(std::size_t bytes)
{
    std::lock_guard lock(m_state->mutex);
    m_state->pieceSize = bytes;
}

bool FakeInstancePipe::listening(const std::string &name) const
{
    return m_state->find(name) != nullptr;
}

std::vector<FakeInstancePipe::Send> FakeInstancePipe::sends() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->sends;
}

int FakeInstancePipe::givenUp() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->givenUp;
}

} // namespace ql::test
