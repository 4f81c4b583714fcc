#pragma once

#include "core/replyorder.h"
#include "core/serviceconfig.h"
#include "delivery/libraryfolder.h"
#include "engine/installrecordcache.h"
#include "engine/libraryhooks.h"

#include <QHash>
#include <QJsonArray>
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
class EngineLibrary;
class ProjectLibrary;

namespace ql {
class ApiClient;
class DownloadManager;
struct ApiResponse;
} // namespace ql

// The engine samples (QML singleton `Samples`): the service's samples catalogue joined with each
// sample's download (slot "sample"), downloads and their removal, and new projects made from a
// downloaded sample on the thread pool, shown in the projects list and opened in the editor. A
// project asked for before its sample is downloaded waits for the download. GUI thread only.
class SampleLibrary : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList samples READ samples NOTIFY samplesChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY samplesChanged)
    Q_PROPERTY(QString defaultLocation READ defaultLocation CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString busyText READ busyText NOTIFY busyChanged)

public:
    // A new project waiting for its sample's download.
    struct Pending
    {
        QString name;
        QString parentDir;
        QString line;
    };

    // (title, start folder) -> the chosen folder, or "" when cancelled. Called on the GUI thread.
    using FolderPicker = std::function<QString(const QString &, const QString &)>;

    // Follows the engine's linesChanged; loads nothing. The pointers are not owned; of the hooks
    // only notify is used. browseFolder asks pickFolder (the owner's folder picker; empty:
    // nothing is ever chosen).
    SampleLibrary(const ServiceConfig &config, ql::ApiClient *api, ql::DownloadManager *downloads,
                  Settings *settings, EngineLibrary *engine, ProjectLibrary *projects,
                  LibraryHooks hooks, FolderPicker pickFolder = {}, QObject *parent = nullptr);
    // Raises the cancel flag: a running copy stops before its next file and removes its folder.
    ~SampleLibrary() override;

    QVariantList samples() const { return m_samples; }
    bool loading() const { return m_loading; }
    // "MyProjects" of the engine workspace, native separators.
    QString defaultLocation() const;
    bool busy() const { return !m_running.isEmpty(); }
    QString busyText() const;

    // Asks the service for the catalogue; only the reply to the latest request is applied.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void rebuild();
    Q_INVOKABLE void download(qlonglong appId);
    // Drops the queue entry, the downloaded files and the record, and with them a waiting project.
    // Refused with a notice, changing nothing, while the entry is committing or a copy reads from
    // the sample.
    Q_INVOKABLE void removeDownload(qlonglong appId);
    Q_INVOKABLE void create(qlonglong appId, const QString &name, const QString &parentDir,
                            const QString &line);
    // The first problem with the name and place, or "".
    Q_INVOKABLE QString checkName(const QString &name, const QString &parentDir) const;
    Q_INVOKABLE QString browseFolder(const QString &start) const;
    Q_INVOKABLE QVariantMap sample(qlonglong appId) const;

    // The controller's report of a finished or failed download of the slot "sample".
    void onDownloaded(qint64 appId);
    void onDownloadFailed(qint64 appId);

signals:
    void samplesChanged();
    void busyChanged();

private:
    struct Running
    {
        qint64 appId = 0;
        QString name;
    };
    struct CreateResult
    {
        QString path;
        QString reason;
    };

    void onCatalogue(quint64 ticket, const ql::ApiResponse &response);
    std::optional<ql::InstallRecord> installRecord(qint64 appId) const;
    void startCreate(qint64 appId, const Pending &request);
    void createFinished(qint64 appId, const Pending &request, const QString &title,
                        const CreateResult &result);
    QString uniqueName(const QString &base) const;
    void updateBlockedSlots();

    ServiceConfig m_config;
    ql::ApiClient *m_api = nullptr;
    ql::DownloadManager *m_downloads = nullptr;
    Settings *m_settings = nullptr;
    EngineLibrary *m_engine = nullptr;
    ProjectLibrary *m_projects = nullptr;
    LibraryHooks m_hooks;
    QJsonArray m_catalogue;
    bool m_loading = false;
    ql::ReplyOrder m_catalogueOrder { ql::ReplyOrder::Rule::LatestOnly };
    QVariantList m_samples;
    QHash<qint64, Pending> m_pendingCreates;
    QList<Running> m_running; // copies under way, oldest first
    std::shared_ptr<std::atomic_bool> m_cancel;
    FolderPicker m_pickFolder;
    InstallRecordCache m_records; // the samples' records as the last rebuild read them
};
