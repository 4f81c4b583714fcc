#pragma once

#include "delivery/libraryfolder.h"
#include "platform/filestamp.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

// The install records of the library folders as last read, for the lists that are rebuilt at
// every change of the queue: a record's file is read again only when its stamp (size, times,
// identity) differs from the one taken before the last read, or when that read came so soon
// after the file's last change that a further change could still carry the same stamp. A
// folder's list of slots is taken again in the same way, by the stamp of its "apps" folder.
// So every answer is what ql::loadInstallRecord or ql::listInstallRecords would read at that
// moment, a record changed by another program included, for the price of a stamp per record.
// One per owner, used on the owner's thread.
class InstallRecordCache
{
public:
    // Nanoseconds since 1970 by the clock the file system stamps files with.
    using Clock = std::function<std::int64_t()>;
    // How long after a file's last change its stamp is taken to tell every later change: the
    // coarsest file systems a library folder may lie on keep times in steps of 2 s.
    static constexpr std::int64_t SettleNs = 3'000'000'000;

    // `clock`: empty for the file system's own (tests hand in one that runs ahead).
    explicit InstallRecordCache(Clock clock = {});

    // The first record of appId's slot among `libraries`, in their order, as looking each
    // folder up with ql::loadInstallRecord; empty folder paths are passed over when
    // `skipEmptyFolders`.
    std::optional<ql::InstallRecord> find(const QStringList &libraries, qint64 appId,
                                          const QString &slot = {}, bool skipEmptyFolders = false);
    // The same for many ids at once, each folder's list of slots looked at once for all of them;
    // the answers in the order of `appIds`.
    QList<std::optional<ql::InstallRecord>> findEach(const QStringList &libraries,
                                                     const QList<qint64> &appIds,
                                                     const QString &slot = {},
                                                     bool skipEmptyFolders = false);
    // The readable records of `libraryRoot` whose state folder names a slot that `wanted`
    // takes, in the order of ql::listInstallRecords (folder name, letter case ignored).
    QList<ql::InstallRecord> list(const QString &libraryRoot,
                                  const std::function<bool(const QString &slot)> &wanted);
    // Forgets the folders that are not in `libraries`.
    void retain(const QStringList &libraries);

    // Record files read so far: what tests count to see that only what changed was read again.
    quint64 reads() const { return m_reads; }

private:
    struct Record
    {
        std::string path; // UTF-8, of "install.json"
        ql::platform::FileStamp stamp; // taken before the last read
        bool settled = false; // the last read came late enough after the last change
        std::optional<ql::InstallRecord> record;
    };
    struct Folder
    {
        ql::platform::FileStamp stamp; // of ".quorlaunch/apps"
        bool settled = false;
        bool listed = false;
        QStringList names; // of the state folders, sorted as listInstallRecords sorts them
        QSet<QString> lowerNames;
        QHash<QString, Record> records; // by state folder name
    };

    Folder &lookAt(const QString &root);
    // The record in the state folder `name` as it is on disk now, libraryRoot not set.
    const std::optional<ql::InstallRecord> &recordIn(Folder &folder, const QString &root,
                                                     const QString &name);
    bool settled(const ql::platform::FileStamp &stamp) const;
    std::optional<ql::InstallRecord> lookUp(Folder &folder, const QString &root, qint64 appId,
                                            const QString &slot);

    Clock m_clock;
    // Node-based, so that a folder looked at stays where it is while more are added.
    std::unordered_map<QString, Folder> m_folders;
    quint64 m_reads = 0;
};
