#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What one start of the program was asked to do, read once from its argument list.
struct StartupRequest
{
    // "--quit": ask the running instance to end, then end.
    bool quit = false;
    // "--unregister-file-types" (only when "--quit" is absent): remove this user's project-file
    // association, then end.
    bool unregisterFileTypes = false;
    // Project file to open; empty means none.
    QString projectPath;
    // Asset category to show. Null: show no asset packs; empty but not null: show them all.
    QString assetCategory;
    // "--minimized": start without showing the window.
    bool minimized = false;
    // "--health-check": load the interface only and report whether it came up.
    bool healthCheck = false;
};

// Reads the start-up request from a full argument list (index 0 is the program). Comparisons
// are case-sensitive; unknown arguments are ignored. Pure, any thread.
StartupRequest parseCommandLine(const QStringList &arguments);

// The message a second start hands to the running instance: "open-project:" with the project
// path made absolute against `workingFolder` (the running instance has a working folder of its
// own), else "show-assets:" with the category, else "none" for a minimized start, else "show".
// Text is UTF-8. Pure, any thread.
QByteArray handOverMessage(const StartupRequest &request, const QString &workingFolder);
