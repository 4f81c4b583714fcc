/*
 * Keeps an ordered list of installs, saves it as JSON and runs the first entry that is able to
 * start. Requests that change the list alter the entry, let go of the running job where needed,
 * save, announce the change and then ask the scheduler for the next entry. The active app id and
 * slot name the running entry, an id of 0 meaning none, and they are cleared together with the
 * job. Entries are looked up by app id and slot because moves and removals shift positions. A
 * timer asks the scheduler again, so the queue also wakes when the time window opens.
 */
#include "delivery/downloadmanager.h"

#include "core/savefile.h"
#include "core/settings.h"
#include "delivery/installfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcQueue, "ql.delivery.queue")

namespace ql {

namespace {

constexpr int TickIntervalMs = 60000;

// A whole number clamped to 0..2 however large it is (toInt would read a number beyond an int
// as 0, an Install); anything else is an Install.
int readKind(const QJsonValue &value)
{
    const double kind = value.toDouble(0);
    if (!std::isfinite(kind) || kind != std::trunc(kind))
        return DownloadManager::Install;
    // Clamped before the cast, since converting a double outside int's range is undefined: 5e9
    // becomes 2, a Verify, and -3 becomes 0.
    return int(std::clamp(kind, 0.0, 2.0));
}

} // namespace

DownloadManager::DownloadManager(const ServiceConfig &config, ApiClient *api, Settings *settings,
                                 const QString &queuePath, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_api(api)
    , m_settings(settings)
    , m_queuePath(queuePath)
    , m_clock([] { return QTime::currentTime(); })
{
    loadQueue();
    m_tickTimer = new QTimer(this);
    m_tickTimer->setInterval(TickIntervalMs);
    connect(m_tickTimer, &QTimer::timeout, this, &DownloadManager::onTick);
    // Ticks before start() activate nothing, because schedule() returns while m_started is false.
    m_tickTimer->start();
}

DownloadManager::~DownloadManager()
{
    // The job's destructor stops its downloader and leaves the staging and chunk folders.
    delete m_job;
    m_job = nullptr;
}

int DownloadManager::indexOf(qint64 appId, const QString &slot) const
{
    for (int i = 0; i < m_queue.size(); ++i) {
        if (m_queue.at(i).appId == appId && m_queue.at(i).slot == slot)
            return i;
    }
    return -1;
}

bool DownloadManager::contains(qint64 appId, const QString &slot) const
{
    return indexOf(appId, slot) >= 0;
}

// A missing file or one that is not a JSON array leaves the queue empty. Entries come back as
// Paused or Queued only, so one that was running or had failed is queued again.
void DownloadManager::loadQueue()
{
    QFile file(m_queuePath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isArray())
        return;
    const QJsonArray array = doc.array();
    for (const QJsonValue &value : array) {
        const QJsonObject o = value.toObject();
        QueueEntry e;
        e.appId = o.value(QLatin1String("appId")).toInteger(0);
        e.slot = o.value(QLatin1String("slot")).toString();
        e.title = o.value(QLatin1String("title")).toString();
        e.library = o.value(QLatin1String("library")).toString();
        e.kind = readKind(o.value(QLatin1String("kind")));
        e.state
            = o.value(QLatin1String("paused")).toBool() ? QueueEntry::Paused : QueueEntry::Queued;
        // An element that is not an object reads as an empty one, so its id is 0 and it is skipped
        // here.
        if (!isValidSlotName(e.slot) || e.appId == 0 || e.library.isEmpty())
            continue;
        m_queue.append(e);
    }
}

void DownloadManager::saveQueue()
{
    QJsonArray array;
    for (const QueueEntry &e : std::as_const(m_queue)) {
        QJsonObject o;
        // As an integer: a double would change ids above 2^53.
        o.insert(QLatin1String("appId"), QJsonValue(qint64(e.appId)));
        o.insert(QLatin1String("slot"), e.slot);
        o.insert(QLatin1String("title"), e.title);
        o.insert(QLatin1String("library"), e.library);
        o.insert(QLatin1String("kind"), e.kind);
        o.insert(QLatin1String("paused"), e.state == QueueEntry::Paused);
        array.append(o);
    }
    QString error;
    // A failed save is only logged; the list in memory stays valid, and the next save writes it
    // whole again.
    if (!writeFileAtomic(m_queuePath, QJsonDocument(array).toJson(QJsonDocument::Indented), &error))
        qCWarning(lcQueue, "queue not saved: %s", qUtf8Printable(error));
}

// Only the hour counts, so 21:59 is judged as hour 21. Without settings there is no restriction.
bool DownloadManager::windowAllowsNow() const
{
    return !m_settings || m_settings->allowsHour(m_clock().hour());
}

bool DownloadManager::isBlocked(const QueueEntry &entry) const
{
    // The two sets are separate: blocking an app holds back its entry with the empty slot, but not
    // its named slots.
    if (entry.slot.isEmpty())
        return m_blockedApps.contains(entry.appId);
    return m_blockedSlots.contains(slotKey(entry.appId, entry.slot));
}

void DownloadManager::schedule()
{
    // The id is tested rather than m_job, as an entry can be active before it has a job.
    if (!m_started || m_activeAppId != 0)
        return;
    if (!windowAllowsNow())
        return;
    // Paused, failed and blocked entries are passed over but keep their place: with a paused entry
    // first and a queued one second, index 1 is activated.
    for (int i = 0; i < m_queue.size(); ++i) {
        const QueueEntry &e = m_queue.at(i);
        if (e.state != QueueEntry::Queued || isBlocked(e))
            continue;
        activate(i);
        return;
    }
}

void DownloadManager::enqueue(qint64 appId, const QString &title, const QString &library, Kind kind,
                              const QString &slot)
{
    if (!isValidSlotName(slot))
        return;
    // An entry that is present and has not failed stays as it is, its kind included: asking for a
    // Verify while an Update is queued leaves the Update. A failed one is queued again in its old
    // place.
    const int i = indexOf(appId, slot);
    if (i < 0) {
        QueueEntry e;
        e.appId = appId;
        e.slot = slot;
        e.title = title;
        e.library = library;
        e.kind = kind;
        m_queue.append(e);
    } else if (m_queue.at(i).state == QueueEntry::Failed) {
        QueueEntry &e = m_queue[i];
        e.state = QueueEntry::Queued;
        e.error.clear();
        e.kind = kind;
    }
    saveQueue();
    emit queueChanged();
    schedule();
}

// Leaves the entry's state alone, so the caller must set it, and a caller that still needs the
// active id and slot must copy them first.
void DownloadManager::clearActive()
{
    m_activeAppId = 0;
    m_activeSlot.clear();
    m_awaitingManifest = false;
    if (m_job) {
        // Disconnected first, so that nothing the job emits from here on reaches the queue.
        m_job->disconnect(this);
        // A result of the job's pool task may already be queued; it must not commit files for
        // an entry the queue has let go of.
        m_job->abandon();
        // Deferred deletion keeps the job alive until control is back in the event loop, in case
        // this runs inside one of its own signals.
        m_job->deleteLater();
        m_job = nullptr;
    }
}

// The slot is a reference and must not be m_activeSlot itself, which clearActive() empties before
// the signal is emitted. The state is set before schedule(), which would otherwise pick the same
// entry again.
void DownloadManager::failEntry(qint64 appId, const QString &slot, const QString &reason)
{
    QString title;
    const int i = indexOf(appId, slot);
    if (i >= 0) {
        m_queue[i].state = QueueEntry::Failed;
        m_queue[i].error = reason;
        title = m_queue.at(i).title;
    }
    qCInfo(lcQueue) << "download of" << slotKey(appId, slot) << "failed:" << reason;
    clearActive();
    saveQueue();
    emit queueChanged();
    emit installFailed(appId, slot, title, reason);
    schedule();
}

void DownloadManager::remove(qint64 appId, const QString &slot)
{
    const int i = indexOf(appId, slot);
    if (i < 0)
        return;
    if (appId == m_activeAppId && slot == m_activeSlot) {
        if (m_job && !m_job->cancel())
            return; // committing or finished: the entry completes on its own
        clearActive();
    }
    // Copied out, because the library path is still needed once the entry has left the list.
    const QueueEntry entry = m_queue.takeAt(i);
    const LibraryFolder library(entry.library);
    // The saved manifest counts beside the installed flag: it is written before the record is
    // marked installed, so a stop between the two leaves a committed build with the flag unset.
    if (const std::optional<InstallRecord> record = library.loadInstallRecord(appId, slot)) {
        // A first install that never completed leaves nothing behind; an installed build whose
        // update was dropped keeps its record.
        if (!record->installed
            && !library.loadSavedManifest(appId, m_config.trustKeys, nullptr, slot)) {
            library.forgetInstall(appId, slot);
        } else {
            const InstallPaths paths = library.installPaths(*record);
            discardFolder(paths.stagingDir);
            discardFolder(paths.chunksDir);
        }
    }
    saveQueue();
    emit queueChanged();
    schedule();
}

void DownloadManager::move(qint64 appId, int offset, const QString &slot)
{
    const int from = indexOf(appId, slot);
    if (from < 0)
        return;
    // Added in 64 bits so that a large offset cannot overflow. With three entries, moving index 1
    // by -5 gives -4, clamped to 0, and by 5 gives 6, clamped to 2.
    const int target = int(std::clamp<qint64>(qint64(from) + offset, 0, m_queue.size() - 1));
    if (target == from)
        return;
    m_queue.move(from, target);
    saveQueue();
    emit queueChanged();
    if (m_activeAppId == 0 || target != 0)
        return;
    const QueueEntry &front = m_queue.first();
    if (front.appId == m_activeAppId && front.slot == m_activeSlot)
        return;
    // Taking over is only worth it when the moved entry can start; otherwise the running entry
    // would be thrown off for nothing.
    if (front.state != QueueEntry::Queued || isBlocked(front) || !windowAllowsNow())
        return;
    // Copied before clearActive() wipes them; they are needed to find the former entry again.
    const qint64 formerApp = m_activeAppId;
    const QString formerSlot = m_activeSlot;
    clearActive();
    const int former = indexOf(formerApp, formerSlot);
    if (former >= 0)
        m_queue[former].state = QueueEntry::Queued;
    // No second save is needed: the file records only whether an entry is paused, and that has not
    // changed here.
    emit queueChanged();
    schedule();
}

void DownloadManager::pause(qint64 appId, const QString &slot)
{
    const int i = indexOf(appId, slot);
    if (i < 0)
        return;
    const bool active = appId == m_activeAppId && slot == m_activeSlot;
    if (active && m_job) {
        // In any other job state the request has no effect, and the entry runs on.
        if (m_job->state() != InstallJob::Downloading)
            return;
        m_job->pause();
    }
    // Marked before schedule() runs, so that the freed place goes to another entry.
    m_queue[i].state = QueueEntry::Paused;
    if (active)
        clearActive();
    saveQueue();
    emit queueChanged();
    schedule();
}

void DownloadManager::resume(qint64 appId, const QString &slot)
{
    const int i = indexOf(appId, slot);
    if (i < 0)
        return;
    QueueEntry &e = m_queue[i];
    // Also serves as the retry of a failed entry. Other states are left alone, or a running entry
    // would be marked as queued.
    if (e.state != QueueEntry::Paused && e.state != QueueEntry::Failed)
        return;
    e.state = QueueEntry::Queued;
    e.error.clear();
    saveQueue();
    emit queueChanged();
    schedule();
}

// A running entry is not stopped by a new block, since schedule() returns while one is active; the
// block counts at the next choice. Lifting a block can start an entry at once.
void DownloadManager::setBlockedApps(const QSet<qint64> &appIds)
{
    m_blockedApps = appIds;
    schedule();
}

// The keys must have the form slotKey() gives, as isBlocked() looks them up by exact match.
void DownloadManager::setBlockedSlots(const QSet<QString> &slotKeys)
{
    m_blockedSlots = slotKeys;
    schedule();
}

void DownloadManager::onTick()
{
    if (m_job) {
        // Passed on at each tick, so a changed limit reaches a running job within a minute.
        if (m_settings)
            m_job->setBytesPerSecondLimit(m_settings->bytesPerSecondLimit);
        // Outside the window only a downloading job is let go; one in another state carries on.
        // The entry returns to Queued in its old place, ready for when the window opens again.
        if (!windowAllowsNow() && m_job->state() == InstallJob::Downloading) {
            const qint64 formerApp = m_activeAppId;
            const QString formerSlot = m_activeSlot;
            clearActive();
            const int i = indexOf(formerApp, formerSlot);
            if (i >= 0)
                m_queue[i].state = QueueEntry::Queued;
            emit queueChanged();
        }
    }
    schedule();
}

void DownloadManager::start()
{
    m_started = true;
    // Swept before scheduling, so that no newly activated entry has folders in use yet.
    discardLeftovers();
    schedule();
}

void DownloadManager::discardLeftovers()
{
    // A stop between the record of a finished build and its clean-up leaves the folders behind;
    // an installed slot that no entry will carry on has no use for them.
    QStringList roots = m_settings ? m_settings->libraries : QStringList();
    // An entry's library may be absent from the settings, so both sources are searched.
    for (const QueueEntry &entry : std::as_const(m_queue))
        roots.append(entry.library);
    roots.removeDuplicates();
    for (const QString &root : std::as_const(roots)) {
        if (root.isEmpty())
            continue;
        const LibraryFolder library(root);
        for (const InstallRecord &record : library.listInstallRecords()) {
            // A record not marked installed keeps its folders, and so does a slot with an entry in
            // any state, even paused or failed, since resuming may use them.
            if (!record.installed || indexOf(record.appId, record.slot) >= 0)
                continue;
            const InstallPaths paths = library.installPaths(record);
            for (const QString &folder : { paths.stagingDir, paths.chunksDir }) {
                if (QFileInfo::exists(folder)) {
                    qCInfo(lcQueue) << "discarding what" << slotKey(record.appId, record.slot)
                                    << "left in" << folder;
                    discardFolder(folder);
                }
            }
        }
    }
}

} // namespace ql
