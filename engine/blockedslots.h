#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

namespace ql {

class DownloadManager;

// The one set of blocked slot keys of a download queue, put together from the parts of several
// owners (the engine lines block the lines whose editor runs; samples and packs block what they
// are copying from). DownloadManager::setBlockedSlots replaces the whole set, so owners never
// call it themselves: each sets its own part here and the union goes to the queue.
// GUI thread only.
class BlockedSlots : public QObject
{
    Q_OBJECT

public:
    // The registry of `queue`, made on first use as the queue's child, so that every owner that
    // holds the queue finds the same one. Null for a null queue.
    static BlockedSlots *of(DownloadManager *queue);

    // Replaces the part of `owner` (any stable name: "engine", "sample", "pack"). The queue is
    // handed the union only when the union changed.
    void setPart(const QString &owner, const QSet<QString> &slotKeys);
    QSet<QString> part(const QString &owner) const { return m_parts.value(owner); }
    // The union of all parts, as last handed to the queue.
    QSet<QString> all() const { return m_all; }

private:
    explicit BlockedSlots(DownloadManager *queue);

    DownloadManager *m_queue;
    QHash<QString, QSet<QString>> m_parts;
    QSet<QString> m_all;
};

} // namespace ql
