#include "engine/enginelibrary.h"

#include "core/settings.h"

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
    calls.append(QStringLiteral("refresh"));
}

void EngineLibrary::rebuild()
{
    calls.append(QStringLiteral("rebuild"));
    emit linesChanged();
}

void EngineLibrary::onLineInstalled(const QString &slot)
{
    calls.append(QStringLiteral("onLineInstalled ") + slot);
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
