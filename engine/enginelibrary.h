#pragma once

#include "core/serviceconfig.h"
#include "engine/libraryhooks.h"

#include <QObject>
#include <QString>
#include <QStringList>

struct Settings;
namespace ql {
class ApiClient;
class DownloadManager;
} // namespace ql

// STAND-IN for the engine library: only the entry points the controller calls, with the real
// constructor. The engine hub's own class replaces this file whole. Records each call in `calls`.
class EngineLibrary : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString defaultLine READ defaultLine NOTIFY settingsChanged)

public:
    EngineLibrary(const ServiceConfig &config, ql::ApiClient *api, ql::DownloadManager *downloads,
                  Settings *settings, LibraryHooks hooks, QObject *parent = nullptr);

    void refresh();
    void rebuild();
    // A finished download of an editor line: it becomes the default line when none is set.
    void onLineInstalled(const QString &slot);
    QString defaultLine() const;

    QStringList calls;

signals:
    void linesChanged();
    void settingsChanged();

private:
    ServiceConfig m_config;
    ql::ApiClient *m_api;
    ql::DownloadManager *m_downloads;
    Settings *m_settings;
    LibraryHooks m_hooks;
};
