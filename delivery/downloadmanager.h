#pragma once

#include "core/apiclient.h"
#include "core/serviceconfig.h"
#include "delivery/installjob.h"
#include "delivery/libraryfolder.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTime>
#include <functional>

struct Settings;
class QTimer;

namespace ql {

namespace platform {
class FileSystem;
}

// One row of the download queue.
struct QueueEntry
{
    enum State { Queued = 0, Active = 1, Paused = 2, Failed = 3 };

    qint64 appId = 0;
    QString slot; // "" a game, an engine line, "sample" or "pack"
    QString title;
    QString library; // the library folder the content goes to
    int kind = 0; // a DownloadManager::Kind
    int state = Queued;
    QString error; // the failure reason while Failed
};

// The one download queue: every install, update and verification of a game, an engine line, a
// sample or a pack. Kept in "queue.json"; runs at most one entry at a time, inside the daily time
// window, once start() has been called. GUI thread only.
class DownloadManager : public QObject
{
    Q_OBJECT

public:
    enum Kind { Install = 0, Update = 1, Verify = 2 };
    Q_ENUM(Kind)

    // settings is shared with the controller and read for "connections", "bytesPerSecondLimit"
    // and the time window; api and settings are not owned. Loads queuePath; activates nothing.
    DownloadManager(const ServiceConfig &config, ApiClient *api, Settings *settings,
                    const QString &queuePath, QObject *parent = nullptr);
    ~DownloadManager() override;

    // Adds an entry, or re-arms a failed one with the new kind; an invalid slot is ignored.
    void enqueue(qint64 appId, const QString &title, const QString &library, Kind kind,
                 const QString &slot = {});
    bool contains(qint64 appId, const QString &slot = {}) const;
    // Drops the entry, cancelling its job (refused while it commits); cleans its temporary
    // folders and forgets a first install that never completed.
    void remove(qint64 appId, const QString &slot = {});
    // Moves the entry by offset places; to the front, it takes over from the running entry when
    // it can start itself.
    void move(qint64 appId, int offset, const QString &slot = {});
    void pause(qint64 appId, const QString &slot = {});
    void resume(qint64 appId, const QString &slot = {});
    void setBlockedApps(const QSet<qint64> &appIds);
    void setBlockedSlots(const QSet<QString> &slotKeys);
    // The 60-second work: the byte-rate limit for the running job and the time window.
    void onTick();
    // Lets the queue run.
    void start();
    // Starts no further entry until the next start(); a running one goes on.
    void stop() { m_started = false; }

    QList<QueueEntry> entries() const { return m_queue; }
    // The running job, or null. The queue deletes it at any pause, take-over, failure or end:
    // hold it in a QPointer, and never tell two jobs apart by their address.
    InstallJob *activeJob() const { return m_job; }
    qint64 activeAppId() const { return m_activeAppId; }
    QString activeSlot() const { return m_activeSlot; }

    // The manifest endpoint of a slot family, relative to the API base.
    static QString manifestPath(qint64 appId, const QString &slot);

    // For tests and the local service: the clock of the time window, and the file system the
    // jobs ask for free space and replace files through (null: the system's).
    void setClock(std::function<QTime()> clock) { m_clock = std::move(clock); }
    void setFileSystem(platform::FileSystem *fileSystem) { m_fileSystem = fileSystem; }
    // For tests that stop the program at that moment: called on the committing thread right
    // after a committed build is recorded, before its job removes the staging and chunk folders.
    void setRecordedObserver(std::function<void()> observer)
    {
        m_recordedObserver = std::move(observer);
    }

signals:
    void queueChanged();
    void progress();
    void installFinished(qlonglong appId, const QString &slot, const QString &title,
                         ql::DownloadManager::Kind kind);
    void installFailed(qlonglong appId, const QString &slot, const QString &title,
                       const QString &reason);

private:
    int indexOf(qint64 appId, const QString &slot) const;
    void loadQueue();
    void saveQueue();
    void schedule();
    void failEntry(qint64 appId, const QString &slot, const QString &reason);
    void clearActive();
    bool isBlocked(const QueueEntry &entry) const;
    bool windowAllowsNow() const;
    // Discards the staging and chunk folders that an installed slot without a queue entry still
    // has: nothing will resume from them.
    void discardLeftovers();

    // Manifest request and job start.
    void activate(int index);
    void onManifestReply(qint64 appId, const QString &slot, bool isEngineLine, bool isSample,
                         bool isPack, const ApiResponse &response);
    void startInstall(qint64 appId, const QString &slot, const SignedManifest &response);
    // Writes "manifest.json" and then "install.json" as installed, for the committed build.
    static bool recordInstalled(const QString &libraryRoot, const QString &title, qint64 appId,
                                const QString &slot, const SignedManifest &used, QString *error);
    void onJobFinished(qint64 appId, const QString &slot, const SignedManifest &used);

    ServiceConfig m_config;
    ApiClient *m_api = nullptr;
    Settings *m_settings = nullptr;
    QString m_queuePath;
    QList<QueueEntry> m_queue;
    InstallJob *m_job = nullptr;
    qint64 m_activeAppId = 0;
    QString m_activeSlot;
    bool m_awaitingManifest = false;
    bool m_started = false;
    QSet<qint64> m_blockedApps;
    QSet<QString> m_blockedSlots;
    QTimer *m_tickTimer = nullptr;
    std::function<QTime()> m_clock;
    platform::FileSystem *m_fileSystem = nullptr;
    std::function<void()> m_recordedObserver;
};

} // namespace ql
