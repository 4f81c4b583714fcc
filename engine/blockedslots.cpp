/*
 * Keeps one key set per owner and hands the queue their union when it changes.
 */
#include "engine/blockedslots.h"

#include "delivery/downloadmanager.h"

namespace ql {

BlockedSlots *BlockedSlots::of(DownloadManager *queue)
{
    if (!queue)
        return nullptr;
    if (auto *existing = queue->findChild<BlockedSlots *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    // The constructor makes the queue its parent, so the registry is deleted with it.
    return new BlockedSlots(queue);
}

BlockedSlots::BlockedSlots(DownloadManager *queue)
    : QObject(queue)
    , m_queue(queue)
{
}

void BlockedSlots::setPart(const QString &owner, const QSet<QString> &slotKeys)
{
    if (slotKeys.isEmpty())
        m_parts.remove(owner);
    else
        m_parts.insert(owner, slotKeys);
    // Rebuilt in full: with parts {a, b} and {b}, removing the first must keep b blocked.
    QSet<QString> all;
    for (const QSet<QString> &keys : std::as_const(m_parts))
        all.unite(keys);
    if (all == m_all)
        return;
    m_all = all;
    m_queue->setBlockedSlots(m_all);
}

} // namespace ql
