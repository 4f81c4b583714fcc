#pragma once

#include "core/serviceconfig.h"
#include "engine/libraryhooks.h"

#include <QObject>
#include <QString>
#include <QStringList>

struct Settings;
class ProjectLibrary;
namespace ql {
class ApiClient;
class DownloadManager;
} // namespace ql

// STAND-IN for the pack library: only the entry points the controller calls, with the real
// constructor. The engine hub's own class replaces this file whole. Records each call in `calls`.
class PackLibrary : public QObject
{
    Q_OBJECT

public:
    PackLibrary(const ServiceConfig &config, ql::ApiClient *api, ql::DownloadManager *downloads,
                Settings *settings, ProjectLibrary *projects, LibraryHooks hooks,
                QObject *parent = nullptr);

    void refresh();
    void rebuild();
    void onDownloaded(qint64 appId);
    void onDownloadFailed(qint64 appId, const QString &reason);

    QStringList calls;

signals:
    void packsChanged();
    void showRequested(const QString &category);

private:
    ServiceConfig m_config;
    ql::ApiClient *m_api;
    ql::DownloadManager *m_downloads;
    Settings *m_settings;
    ProjectLibrary *m_projects;
    LibraryHooks m_hooks;
};
