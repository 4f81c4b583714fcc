/*
 * Turns the bytes of one connection into at most one request. append() gathers reads until the
 * buffer equals "quit" or passes the size limit, and finish() decodes what was gathered once the
 * sender is gone. Whichever decides first sets the done flag, after which both return nothing.
 */
#include "app/instancemessage.h"

namespace {

const QByteArray showMessage = QByteArrayLiteral("show");
const QByteArray quitMessage = QByteArrayLiteral("quit");
const QByteArray openProjectPrefix = QByteArrayLiteral("open-project:");
const QByteArray showAssetsPrefix = QByteArrayLiteral("show-assets:");

} // namespace

std::optional<InstanceRequest> decodeInstanceMessage(const QByteArray &message)
{
    if (message == showMessage)
        return InstanceRequest { InstanceRequest::Kind::Show, {} };
    if (message == quitMessage)
        return InstanceRequest { InstanceRequest::Kind::Quit, {} };
    // A bare "open-project:" still yields a request, with an empty path; nothing here rejects it.
    if (message.startsWith(openProjectPrefix))
        return InstanceRequest { InstanceRequest::Kind::OpenProject,
                                 QString::fromUtf8(message.mid(openProjectPrefix.size())) };
    if (message.startsWith(showAssetsPrefix)) {
        // An empty category is meaningful (all packs), so keep it non-null.
        QString category = QString::fromUtf8(message.mid(showAssetsPrefix.size()));
        if (category.isNull())
            category = QStringLiteral("");
        return InstanceRequest { InstanceRequest::Kind::ShowAssets, category };
    }
    return std::nullopt;
}

std::optional<InstanceRequest> InstanceMessageReader::append(const QByteArray &bytes)
{
    if (m_done)
        return std::nullopt;
    m_size += bytes.size();
    // The refused read is counted too, so size() can end above the limit; exactly 262144 bytes
    // still pass.
    if (m_size > MaxMessageSize) {
        m_buffer.clear();
        m_done = true;
        return std::nullopt;
    }
    m_buffer.append(bytes);
    // The whole buffer must match: "qu" then "it" decides on the second read, but "quit" with more
    // bytes in the same read does not.
    if (m_buffer == quitMessage) {
        m_done = true;
        return decodeInstanceMessage(m_buffer);
    }
    return std::nullopt;
}

std::optional<InstanceRequest> InstanceMessageReader::finish()
{
    if (m_done)
        return std::nullopt;
    m_done = true;
    return decodeInstanceMessage(m_buffer);
}
