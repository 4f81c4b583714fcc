#pragma once

#include "core/serviceconfig.h"
#include "engine/libraryhooks.h"

#include <QObject>
#include <QString>
#include <QStringList>

struct Settings;
class EngineLibrary;
class ProjectLibrary;
namespace ql {
class ApiClient;
class DownloadManager;
} // namespace ql

// STAND-IN for the sample library: only the entry points the controller calls, with the real
// constructor; `refresh` asks the service for the catalogue as the real one does and keeps
// nothing of it. The engine hub's own class replaces this file whole.
class SampleLibrary : public QObject
{
    Q_OBJECT

public:
    SampleLibrary(const ServiceConfig &config, ql::ApiClient *api, ql::DownloadManager *downloads,
                  Settings *settings, EngineLibrary *engine, ProjectLibrary *projects,
                  LibraryHooks hooks, QObject *parent = nullptr);

    void refresh();
    void rebuild();
    void onDownloaded(qint64 appId);
    void onDownloadFailed(qint64 appId);

signals:
    void samplesChanged();

private:
    ServiceConfig m_config;
    ql::ApiClient *m_api;
    ql::DownloadManager *m_downloads;
    Settings *m_settings;
    EngineLibrary *m_engine;
    ProjectLibrary *m_projects;
    LibraryHooks m_hooks;
};
