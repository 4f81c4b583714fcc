#pragma once

// The engine lines against the local service: the queue rig, the service's engine catalogue, a
// registry emulation and a recording desktop in temporary folders, and helpers that lay down
// engine installs with signed saved manifests and the real editor of the local service.

#include "devservice/contentbuilder.h"
#include "devservice/enginecatalogue.h"
#include "engine/enginelibrary.h"
#include "platform/registry.h"
#include "tests/support/queuerig.h"
#include "tests/support/recordingdesktop.h"

#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace enginetest {

constexpr qint64 EngineAppId = 9000;

// The editor of the local service, built for this platform.
QString editorProgram();

struct EngineRig
{
    EngineRig();
    ~EngineRig();

    // Makes the engine lines over the rig (replacing an earlier object).
    EngineLibrary *make();
    // refresh() and wait for its reply.
    bool refreshNow();

    // A build of the line: the editor as "QuorEngine.exe", one data file, a launch entry.
    static ql::dev::ContentBuilder editorBuild(qint64 buildId, const QString &args = QString());
    // Lays down an install of `line` in `library` (default: the rig's): files, "install.json" and,
    // when `manifest`, the signed saved manifest. Returns the install folder.
    QString install(const QString &line, bool installed = true, qint64 buildId = 1,
                    const QString &version = QString(), bool manifest = true,
                    const QString &args = QString(), const QString &library = QString());
    // Writes an uninstall entry of the engine's installer under one of the three roots.
    void addCopy(const QString &root, const QString &version, const QString &location,
                 const QString &uninstall = QString());
    // A folder with "QuorEngine.exe" (the real editor) in it.
    QString copyFolder(const QString &name);

    // Starts the editor in `folder` (its working folder) as the program file there, and waits
    // until the running test sees it.
    bool startEditor(const QString &exe);
    // Asks every editor started in `folder` to quit and waits until its program file is free.
    bool quitEditor(const QString &exe);

    ql::test::QueueRig queue;
    ql::dev::EngineCatalogue catalogue;
    QTemporaryDir registryDir;
    std::unique_ptr<ql::platform::Registry> registry;
    ql::test::RecordingDesktop desktop;
    QStringList notices;
    int saves = 0;
    // The file system clock the lines judge their records' stamps by; empty: the system's.
    InstallRecordCache::Clock fileClock;
    std::unique_ptr<EngineLibrary> engine;
    QStringList startedEditors; // exe paths to quit at the end
};

} // namespace enginetest
