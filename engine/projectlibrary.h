#pragma once

#include "engine/libraryhooks.h"

#include <QObject>
#include <QString>
#include <QStringList>

struct Settings;
class EngineLibrary;

// STAND-IN for the project library: the constructor, `openFile` and `showRequested` that
// start-up and the controller use. The engine hub's own class replaces this file whole.
class ProjectLibrary : public QObject
{
    Q_OBJECT

public:
    ProjectLibrary(EngineLibrary *engine, Settings *settings, LibraryHooks hooks,
                   QObject *parent = nullptr);

    // Shows the projects view; opens nothing in this stand-in.
    void openFile(const QString &path);

    QStringList calls;

signals:
    void showRequested();
    void projectsChanged();

private:
    EngineLibrary *m_engine;
    Settings *m_settings;
    LibraryHooks m_hooks;
};
