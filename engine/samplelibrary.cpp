#include "engine/samplelibrary.h"

// STAND-IN: see the header.
SampleLibrary::SampleLibrary(const ServiceConfig &config, ql::ApiClient *api,
                             ql::DownloadManager *downloads, Settings *settings,
                             EngineLibrary *engine, ProjectLibrary *projects, LibraryHooks hooks,
                             QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_api(api)
    , m_downloads(downloads)
    , m_settings(settings)
    , m_engine(engine)
    , m_projects(projects)
    , m_hooks(std::move(hooks))
{
}

void SampleLibrary::refresh()
{
    calls.append(QStringLiteral("refresh"));
}

void SampleLibrary::rebuild()
{
    calls.append(QStringLiteral("rebuild"));
    emit samplesChanged();
}

void SampleLibrary::onDownloaded(qint64 appId)
{
    calls.append(QStringLiteral("onDownloaded %1").arg(appId));
    rebuild();
}

void SampleLibrary::onDownloadFailed(qint64 appId, const QString &reason)
{
    calls.append(QStringLiteral("onDownloadFailed %1 %2").arg(appId).arg(reason));
    rebuild();
}
