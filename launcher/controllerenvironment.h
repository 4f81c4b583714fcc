#pragma once

#include "core/serviceconfig.h"
#include "launcher/prerequisiteinstaller.h"
#include "launcher/selfupdater.h"

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>

namespace ql::platform {
class CredentialVault;
class Desktop;
class FileSystem;
class Registry;
class Shell;
} // namespace ql::platform

// Everything the controller takes from the machine it runs on, in one value: the service it
// talks to, the platform-bound hooks, where its state lives and the few facilities tests must
// replace. `production()` builds the real ones; tests build their own (a local service with its
// test signing key, a registry and a credential vault in a temporary folder, a tray recorder).
struct ControllerEnvironment
{
    ServiceConfig config;
    ql::PrerequisiteHooks prerequisiteHooks;
    ql::SelfUpdateHooks selfUpdateHooks;
    // An installed copy (its installer left "unins000.exe" beside the executable) updates itself.
    bool installedCopy = false;
    // The full path of the program, as the Run value at login starts it.
    QString executablePath;
    // The per-user state folder ("settings.json", "queue.json", "library.json", ...).
    QString stateFolder;
    // Where the learn feed fetches its document; empty: its built-in location.
    QUrl learnSource;
    // The current time in UTC.
    std::function<QDateTime()> clock;
    // The clock the file system stamps files with (ql::platform::fileClockNow when empty), by
    // which the library lists tell a record at rest from one that may still change unseen;
    // tests run it ahead so that the records they just wrote count as at rest.
    std::function<std::int64_t()> fileClock;
    // Shows a tray balloon. Empty: the tray icon that `main` hands to the controller (the
    // offscreen and Xvfb platforms have none).
    std::function<void(const QString &title, const QString &text)> trayNotifier;
    // Whether two library paths that differ only in letter case name one folder.
    bool fileNamesIgnoreCase = false;
    // The credential vault of the sign-in and the registry of the Run value. Shared so that a
    // test can keep a handle; the controller holds them until its last child is gone.
    std::shared_ptr<ql::platform::CredentialVault> vault;
    std::shared_ptr<ql::platform::Registry> registry;

    // What the engine hub takes from the system besides the registry (where it finds the engine
    // copies and keeps the project-file association). Null pointers and empty pickers leave the
    // hub without the facility: nothing is opened, no association is written, nothing is chosen.
    // The shell hears that the associations changed; the desktop opens folders and web links.
    std::shared_ptr<ql::platform::Shell> shell;
    std::shared_ptr<ql::platform::Desktop> desktop;
    // The folder that holds the engine workspace "QuorEngine".
    QString documentsFolder;
    // The folder and file pickers, run on the GUI thread: (title, start folder) and (title,
    // start folder, filter) give the chosen path, or "" when closed without a choice.
    std::function<QString(const QString &title, const QString &start)> pickFolder;
    std::function<QString(const QString &title, const QString &start, const QString &filter)>
        pickFile;
    // The engine web site's host name, as the engine's notices name it.
    QString siteHost;

    // The real machine: built-in service values, the Windows hooks, "unins000.exe" beside
    // QCoreApplication::applicationFilePath(), the application-local data folder, the system
    // vault, registry, shell and desktop, the user's documents folder, the file dialogs and the
    // engine's web site. Call after QCoreApplication exists; the pickers need a QApplication.
    static ControllerEnvironment production();
};
