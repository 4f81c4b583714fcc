#include "engine/packlibrary.h"

// STAND-IN: see the header.
PackLibrary::PackLibrary(const ServiceConfig &config, ql::ApiClient *api,
                         ql::DownloadManager *downloads, Settings *settings,
                         ProjectLibrary *projects, LibraryHooks hooks, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_api(api)
    , m_downloads(downloads)
    , m_settings(settings)
    , m_projects(projects)
    , m_hooks(std::move(hooks))
{
}

void PackLibrary::refresh()
{
    calls.append(QStringLiteral("refresh"));
}

void PackLibrary::rebuild()
{
    calls.append(QStringLiteral("rebuild"));
    emit packsChanged();
}

void PackLibrary::onDownloaded(qint64 appId)
{
    calls.append(QStringLiteral("onDownloaded %1").arg(appId));
    rebuild();
}

void PackLibrary::onDownloadFailed(qint64 appId, const QString &reason)
{
    calls.append(QStringLiteral("onDownloadFailed %1 %2").arg(appId).arg(reason));
    rebuild();
}
