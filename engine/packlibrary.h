#pragma once

#include "core/serviceconfig.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

struct Settings;
class ProjectLibrary;
namespace ql {
class ApiClient;
class DownloadManager;
} // namespace ql

// STAND-IN for the pack library: only the entry points the controller calls, with the real
// constructor; `refresh` asks the service for the catalogue as the real one does and keeps
// nothing of it. The engine hub's own class replaces this file whole.
class PackLibrary : public QObject
{
    Q_OBJECT

public:
    PackLibrary(const ServiceConfig &config, ql::ApiClient *api, ql::DownloadManager *downloads,
                Settings *settings, ProjectLibrary *projects,
                std::function<void(const QString &)> notify, QObject *parent = nullptr);

    void refresh();
    void rebuild();
    void onDownloaded(qint64 appId);
    void onDownloadFailed(qint64 appId, const QString &reason);

signals:
    void packsChanged();
    void showRequested(const QString &category);

private:
    ServiceConfig m_config;
    ql::ApiClient *m_api;
    ql::DownloadManager *m_downloads;
    Settings *m_settings;
    ProjectLibrary *m_projects;
    std::function<void(const QString &)> m_notify;
};
