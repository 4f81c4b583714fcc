#pragma once

#include "core/replyorder.h"
#include "core/serviceconfig.h"
#include "delivery/libraryfolder.h"
#include "engine/installrecordcache.h"
#include "engine/projectpacks.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

struct Settings;
class ProjectLibrary;

namespace ql {
class ApiClient;
class DownloadManager;
struct ApiResponse;
} // namespace ql

// The first install record of the pack (slot "pack") in the library folders, in their order,
// whatever its state.
std::optional<ql::InstallRecord> packInstallRecord(const Settings &settings, qint64 appId);

// The asset packs of the engine hub (QML singleton `Packs`): the service's catalogue joined with
// each pack's download (slot "pack"), the download queue, the pack jobs and the copies found in
// the user's valid projects. Add and update jobs run one at a time on the thread pool once the
// pack is downloaded and no download of it is queued; removal from a project goes to the recycle
// bin. GUI thread only.
class PackLibrary : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList packs READ packs NOTIFY packsChanged)
    Q_PROPERTY(QStringList categories READ categories NOTIFY packsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY packsChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString busyText READ busyText NOTIFY busyChanged)

public:
    // One add (kind 0) or update (kind 1) of a pack in a project (its project file path as the
    // projects list gives it).
    struct Job
    {
        qint64 appId = 0;
        QString projectPath;
        int kind = 0;
        bool replaceEdited = false;
    };

    // Follows the projects' projectsChanged with a scan; sends nothing. The pointers are not
    // owned.
    PackLibrary(const ServiceConfig &config, ql::ApiClient *api, ql::DownloadManager *downloads,
                Settings *settings, ProjectLibrary *projects,
                std::function<void(const QString &)> notify, QObject *parent = nullptr);
    // Raises the cancel flag: a running job stops at its next file; its result is not shown.
    ~PackLibrary() override;

    QVariantList packs() const { return m_packs; }
    QStringList categories() const { return m_categories; }
    bool loading() const { return m_loading; }
    bool busy() const { return m_busy; }
    QString busyText() const { return m_busyText; }

    // Asks for the catalogue (only the latest request's reply is applied) and rescans.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void rebuild();
    Q_INVOKABLE QVariantMap pack(qlonglong appId) const;
    Q_INVOKABLE void download(qlonglong appId);
    // Refused with a notice, changing nothing, while the queue entry commits or a job copies from
    // the pack.
    Q_INVOKABLE void removeDownload(qlonglong appId);
    Q_INVOKABLE void addToProject(qlonglong appId, const QString &projectPath);
    // Refused with "%1 is not in that project." when the last scan found no copy there.
    Q_INVOKABLE void updateInProject(qlonglong appId, const QString &projectPath,
                                     bool replaceEdited);
    // Refused with a notice while a job targets the pack in that project.
    Q_INVOKABLE void removeFromProject(qlonglong appId, const QString &projectPath);

    // The controller's report of a finished or failed download of the slot "pack". A failure
    // ends the jobs waiting for it, each with a notice that gives the reason.
    void onDownloaded(qint64 appId);
    void onDownloadFailed(qint64 appId, const QString &reason);

    // The move to the recycle bin (the system's by default); for tests.
    void setTrashFunction(PackTrashFunction trash) { m_trash = std::move(trash); }
    QList<Job> waitingJobs() const { return m_waiting; }
    QList<Job> readyJobs() const { return m_ready; }

signals:
    void packsChanged();
    void showRequested(const QString &category);
    void busyChanged();

private:
    void onCatalogue(quint64 ticket, const ql::ApiResponse &response);
    void refreshInstalled();
    void runNext();
    void enqueueJob(const Job &job);
    void jobFinished(const Job &job, const QString &title, const ql::packs::AddResult &result);
    // The failure reason of the pack's queue entry when it is in the failed state.
    std::optional<QString> queueFailure(qint64 appId) const;
    // Tells the user that the job did not happen, and why.
    void failJob(const Job &job, const QString &reason);
    QString packFolder(qint64 appId) const;
    // The pack's id: from its downloaded folder's manifest when the record (as the caller found
    // it) says it is downloaded, else from a copy of it in a project.
    QString packIdFor(qint64 appId, const std::optional<ql::InstallRecord> &record) const;
    // The pack's copy in the project: its id, or "" when there is none.
    QString copyIn(qint64 appId, const QString &packId, const QString &projectPath) const;
    bool jobTargets(qint64 appId, const QString &projectPath) const;
    void updateBlockedSlots();

    ServiceConfig m_config;
    ql::ApiClient *m_api = nullptr;
    ql::DownloadManager *m_downloads = nullptr;
    Settings *m_settings = nullptr;
    ProjectLibrary *m_projects = nullptr;
    std::function<void(const QString &)> m_notify;
    PackTrashFunction m_trash;
    QJsonArray m_catalogue;
    bool m_loading = false;
    ql::ReplyOrder m_catalogueOrder { ql::ReplyOrder::Rule::LatestOnly };
    QVariantList m_packs;
    QStringList m_categories;
    QHash<QString, QList<ql::packs::Installed>> m_installed;
    ql::ReplyOrder m_scanOrder { ql::ReplyOrder::Rule::LatestOnly }; // installed-pack scans
    QList<Job> m_waiting;
    QList<Job> m_ready;
    std::optional<Job> m_running;
    bool m_busy = false;
    QString m_busyText;
    std::shared_ptr<std::atomic_bool> m_cancel;
    InstallRecordCache m_records; // the packs' records as the last rebuild read them
};
