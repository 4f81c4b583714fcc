#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// One request that a second start hands to the running instance.
struct InstanceRequest
{
    enum class Kind { Show, OpenProject, ShowAssets, Quit };

    Kind kind = Kind::Show;
    // The project path (OpenProject) or the asset category (ShowAssets, may be empty).
    QString argument;

    bool operator==(const InstanceRequest &) const = default;
};

// Turns one whole message into its request: "show" and "quit" match exactly, "open-project:" and
// "show-assets:" are prefixes (tested in that order) of UTF-8 text. Nothing for "none" and for
// any other content. Pure, any thread.
std::optional<InstanceRequest> decodeInstanceMessage(const QByteArray &message);

// Collects the bytes of one connection, which may come in several reads. "quit" is decided as
// soon as the bytes equal it (its sender waits for this side to end); everything else, including
// "show", which is also the start of "show-assets:", is decided when the sender disconnects.
class InstanceMessageReader
{
public:
    // Bytes beyond this are not a message of ours; the connection is then given up.
    static constexpr qsizetype MaxMessageSize = 256 * 1024;

    // Appends one read's bytes. Returns the request when it is decided by them.
    std::optional<InstanceRequest> append(const QByteArray &bytes);
    // The sender disconnected: the whole message is known. Returns its request, if any.
    std::optional<InstanceRequest> finish();
    // A request was returned or the message was given up: further bytes are ignored.
    bool isDone() const { return m_done; }
    // Bytes taken so far.
    qsizetype size() const { return m_size; }

private:
    QByteArray m_buffer;
    qsizetype m_size = 0;
    bool m_done = false;
};
