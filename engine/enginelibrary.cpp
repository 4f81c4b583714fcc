#include "engine/enginelibrary.h"

#include "core/apiclient.h"
#include "core/settings.h"
#include "delivery/libraryfolder.h"

// STAND-IN: see the header.
EngineLibrary::EngineLibrary(const ServiceConfig &config, ql::ApiClient *api,
                             ql::DownloadManager *downloads, Settings *settings, LibraryHooks hooks,
                             QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_api(api)
    , m_downloads(downloads)
    , m_settings(settings)
    , m_hooks(std::move(hooks))
{
}

void EngineLibrary::refresh()
{
    m_api->getPublic(QStringLiteral("/v1/engine/versions?platform=%1&arch=%2")
                         .arg(ql::currentPlatform(), ql::currentArch()),
                     [](const ql::ApiResponse &) {});
}

void EngineLibrary::rebuild()
{
    emit linesChanged();
}

void EngineLibrary::onLineInstalled(const QString &slot)
{
    if (m_settings->engineDefaultLine.isEmpty()) {
        m_settings->engineDefaultLine = slot;
        if (m_hooks.saveSettings)
            m_hooks.saveSettings();
        emit settingsChanged();
    }
    rebuild();
}

QString EngineLibrary::defaultLine() const
{
    return m_settings->engineDefaultLine;
}
