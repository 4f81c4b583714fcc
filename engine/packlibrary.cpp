#include "engine/packlibrary.h"

#include "core/apiclient.h"
#include "delivery/libraryfolder.h"

// STAND-IN: see the header.
PackLibrary::PackLibrary(const ServiceConfig &config, ql::ApiClient *api,
                         ql::DownloadManager *downloads, Settings *settings,
                         ProjectLibrary *projects, std::function<void(const QString &)> notify,
                         QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_api(api)
    , m_downloads(downloads)
    , m_settings(settings)
    , m_projects(projects)
    , m_notify(std::move(notify))
{
}

void PackLibrary::refresh()
{
    m_api->getPublic(QStringLiteral("/v1/engine/packs?platform=%1&arch=%2")
                         .arg(ql::currentPlatform(), ql::currentArch()),
                     [](const ql::ApiResponse &) {});
}

void PackLibrary::rebuild()
{
    emit packsChanged();
}

void PackLibrary::onDownloaded(qint64 appId)
{
    Q_UNUSED(appId);
    rebuild();
}

void PackLibrary::onDownloadFailed(qint64 appId, const QString &reason)
{
    Q_UNUSED(appId);
    Q_UNUSED(reason);
    rebuild();
}
