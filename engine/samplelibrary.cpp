#include "engine/samplelibrary.h"

#include "core/apiclient.h"
#include "delivery/libraryfolder.h"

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
    m_api->getPublic(QStringLiteral("/v1/engine/samples?platform=%1&arch=%2")
                         .arg(ql::currentPlatform(), ql::currentArch()),
                     [](const ql::ApiResponse &) {});
}

void SampleLibrary::rebuild()
{
    emit samplesChanged();
}

void SampleLibrary::onDownloaded(qint64 appId)
{
    Q_UNUSED(appId);
    rebuild();
}

void SampleLibrary::onDownloadFailed(qint64 appId)
{
    Q_UNUSED(appId);
    rebuild();
}
