#include "engine/projectlibrary.h"

// STAND-IN: see the header.
ProjectLibrary::ProjectLibrary(EngineLibrary *engine, Settings *settings, LibraryHooks hooks,
                               QObject *parent)
    : QObject(parent)
    , m_engine(engine)
    , m_settings(settings)
    , m_hooks(std::move(hooks))
{
}

void ProjectLibrary::openFile(const QString &path)
{
    calls.append(QStringLiteral("openFile ") + path);
    emit showRequested();
}
