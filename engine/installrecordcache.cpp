/*
 * Answers questions about install records from memory, checking file stamps to decide what has to
 * be read from disk again. Both ways in, findEach() and list(), first call lookAt() to bring a
 * library folder's listing up to date, then recordIn() for the single install.json files. A stamp
 * is trusted at the next look only if it was settled, that is, old enough when taken. Callers
 * receive copies with libraryRoot filled in; the stored records stay without it.
 */
#include "engine/installrecordcache.h"

#include <QDir>

namespace {

QString appsFolder(const QString &root)
{
    return QDir(root).filePath(QStringLiteral(".quorlaunch/apps"));
}

// The slot a state folder's name stands for ("1234@sample"), "" for a game's ("1234").
QString slotOfName(const QString &name)
{
    const qsizetype at = name.indexOf(u'@');
    return at < 0 ? QString() : name.mid(at + 1);
}

} // namespace

InstallRecordCache::InstallRecordCache(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(&ql::platform::fileClockNow))
{
}

bool InstallRecordCache::settled(const ql::platform::FileStamp &stamp) const
{
    // A file changed at 10 s and looked at 12 s is not settled (2 s is not above 3 s) and is read
    // again next time; looked at 13.5 s it is. A stamp ahead of the clock gives a negative age and
    // stays unsettled.
    return m_clock() - stamp.latest() > SettleNs;
}

InstallRecordCache::Folder &InstallRecordCache::lookAt(const QString &root)
{
    Folder &folder = m_folders[root];
    const QString apps = appsFolder(root);
    const ql::platform::FileStamp stamp = ql::platform::fileStamp(apps.toStdString());
    // `listed` starts out false, so a folder new to the map gets listed whatever its stamp says.
    if (folder.listed && folder.settled && stamp == folder.stamp)
        return folder;
    // Taken before the listing, so that a change made while it runs shows at the next look.
    folder.stamp = stamp;
    folder.settled = settled(stamp);
    folder.listed = true;
    // Without an apps folder the list is empty, which makes the loop below drop the remembered
    // records too.
    folder.names = stamp.folder
        ? QDir(apps).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase)
        : QStringList();
    folder.lowerNames.clear();
    for (const QString &name : std::as_const(folder.names))
        folder.lowerNames.insert(name.toLower());
    // Records of state folders that are gone are dropped. The comparison ignores case because a
    // key may be spelled as lookUp() asked for it rather than as the disk has it.
    for (auto it = folder.records.begin(); it != folder.records.end();) {
        if (folder.lowerNames.contains(it.key().toLower()))
            ++it;
        else
            it = folder.records.erase(it);
    }
    return folder;
}

const std::optional<ql::InstallRecord> &
InstallRecordCache::recordIn(Folder &folder, const QString &root, const QString &name)
{
    // The returned reference points into the hash and may not outlive the next insertion there,
    // which is why both callers copy the record at once.
    auto it = folder.records.find(name);
    if (it == folder.records.end()) {
        Record fresh;
        fresh.path
            = (appsFolder(root) + u'/' + name + QStringLiteral("/install.json")).toStdString();
        it = folder.records.insert(name, std::move(fresh));
    }
    Record &entry = *it;
    const ql::platform::FileStamp stamp = ql::platform::fileStamp(entry.path);
    if (entry.settled && stamp == entry.stamp)
        return entry.record;
    // The stamp is taken before the file is read: a change made during the read then differs from
    // it and leads to another read at the next call.
    entry.stamp = stamp;
    if (!stamp.exists) {
        // Nothing to read; a file that appears later changes the stamp.
        entry.settled = true;
        entry.record.reset();
        return entry.record;
    }
    entry.settled = settled(stamp);
    ++m_reads;
    entry.record = ql::readInstallRecord(QString::fromStdString(entry.path));
    return entry.record;
}

std::optional<ql::InstallRecord> InstallRecordCache::lookUp(Folder &folder, const QString &root,
                                                            qint64 appId, const QString &slot)
{
    const QString name = ql::slotKey(appId, slot);
    // The system opens the state folder under any letter case where its names ignore case, so
    // the listing is asked the same way; where they do not, the file is simply not found.
    if (!folder.lowerNames.contains(name.toLower()))
        return std::nullopt;
    // The folder name alone does not decide: the record itself must name the same slot, which also
    // turns down a folder that matched only by ignoring case.
    std::optional<ql::InstallRecord> record = recordIn(folder, root, name);
    if (!record || record->slot != slot)
        return std::nullopt;
    record->libraryRoot = root;
    return record;
}

std::optional<ql::InstallRecord> InstallRecordCache::find(const QStringList &libraries,
                                                          qint64 appId, const QString &slot,
                                                          bool skipEmptyFolders)
{
    // findEach() returns one entry per id even when it gives up early, so first() has something to
    // return.
    return findEach(libraries, { appId }, slot, skipEmptyFolders).first();
}

QList<std::optional<ql::InstallRecord>> InstallRecordCache::findEach(const QStringList &libraries,
                                                                     const QList<qint64> &appIds,
                                                                     const QString &slot,
                                                                     bool skipEmptyFolders)
{
    QList<std::optional<ql::InstallRecord>> found(appIds.size());
    if (appIds.isEmpty() || !ql::isValidSlotName(slot))
        return found;
    QList<Folder *> folders;
    QStringList roots;
    for (const QString &root : libraries) {
        if (skipEmptyFolders && root.isEmpty())
            continue;
        // The stamp of each apps folder is checked here, before the loop over the ids, so many ids
        // do not multiply that cost.
        folders.append(&lookAt(root));
        roots.append(root);
    }
    for (qsizetype i = 0; i < appIds.size(); ++i) {
        // The inner loop ends at the first hit. With roots A and B both holding the app, A's
        // record is returned and B's file is not looked at for that id.
        for (qsizetype f = 0; f < folders.size() && !found[i]; ++f)
            found[i] = lookUp(*folders[f], roots[f], appIds[i], slot);
    }
    return found;
}

QList<ql::InstallRecord>
InstallRecordCache::list(const QString &libraryRoot,
                         const std::function<bool(const QString &slot)> &wanted)
{
    Folder &folder = lookAt(libraryRoot);
    QList<ql::InstallRecord> records;
    for (const QString &name : std::as_const(folder.names)) {
        // The slot is judged by the folder name before the file is touched, so unwanted slots cost
        // neither a stamp nor a read.
        if (!wanted(slotOfName(name)))
            continue;
        std::optional<ql::InstallRecord> record = recordIn(folder, libraryRoot, name);
        if (!record)
            continue;
        record->libraryRoot = libraryRoot;
        records.append(std::move(*record));
    }
    return records;
}

void InstallRecordCache::retain(const QStringList &libraries)
{
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        // Paths are compared as exact strings. A folder dropped here is listed and read from
        // scratch if it is asked for again.
        if (libraries.contains(it->first))
            ++it;
        else
            it = m_folders.erase(it);
    }
}
