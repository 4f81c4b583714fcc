#pragma once

// The engine hub's samples and packs against the local service: the engine lines' rig (queue,
// engine catalogue, registry, desktop and the real editor), the service's sample and pack
// catalogues with real builds, and the projects in a temporary documents folder.

#include "devservice/enginecatalogues.h"
#include "engine/enginelibrary.h"
#include "engine/projectlibrary.h"
#include "platform/shell.h"
#include "tests/support/enginerig.h"
#include "tests/support/files.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTest>
#include <QThreadPool>
#include <functional>
#include <memory>

namespace hubrig {

// Holds the global pool's only thread, so that work handed to the pool waits until release():
// copies and scans can then be caught while they are under way. Restores the pool on destruction,
// also when a test fails early.
class PoolGate
{
public:
    PoolGate()
        : m_threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QThreadPool::globalInstance()->start([gate = m_gate] { gate->acquire(); });
    }
    ~PoolGate()
    {
        release();
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(m_threads);
    }
    void release()
    {
        if (!m_released)
            m_gate->release();
        m_released = true;
    }

private:
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    int m_threads;
    bool m_released = false;
};

struct Hub
{
    Hub()
        : rig(engine.queue)
    {
        QStandardPaths::setTestModeEnabled(true);
        // The user's data folder holds the trash here; a fresh test user may not have one yet.
        QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
        catalogues = std::make_unique<ql::dev::EngineCatalogues>(&rig.server, rig.routes.get(),
                                                                 rig.mirror.get(), rig.key);
        shell = ql::platform::createSystemShell();
        documents = rig.dir.filePath(QStringLiteral("Documents"));
        hooks.notify = [this](const QString &text) {
            notices.append(text);
        };
    }
    ~Hub()
    {
        // The editors that creates started end with the test.
        for (const QString &dir : std::as_const(lineDirs))
            engine.quitEditor(dir + QStringLiteral("/QuorEngine.exe"));
        projects.reset();
        catalogues.reset();
    }

    // Signs in and lets the queue run.
    bool signInAndStart()
    {
        if (!rig.signInNow())
            return false;
        rig.manager->start();
        return true;
    }

    // The engine lines and projects over the rig's queue.
    void makeEngine()
    {
        engine.make();
        ProjectEnvironment environment;
        environment.registry = engine.registry.get();
        environment.shell = shell.get();
        environment.desktop = &engine.desktop;
        environment.documentsFolder = documents;
        environment.programPath = QStringLiteral("/opt/quorlaunch/quorlaunch");
        rig.settings.engineFileAssociation = false;
        projects = std::make_unique<ProjectLibrary>(engine.engine.get(), &rig.settings, hooks,
                                                    nullptr, environment);
    }

    // An installed engine line with the local service's editor.
    QString installLine(const QString &line, const QString &version)
    {
        const QString dir = engine.install(line, true, 1, version);
        lineDirs.append(dir);
        return dir;
    }

    // The projects the editor of an install folder was started with, in start order. Editors of
    // installLine's folders are asked to quit at the end of the test.
    QStringList editorProjects(const QString &installDir)
    {
        QStringList projects;
        const QList<QByteArray> runs
            = ql::test::readFile(installDir + QStringLiteral("/QuorEngine.runs")).split('\n');
        for (const QByteArray &run : runs) {
            if (!run.trimmed().isEmpty())
                projects.append(QJsonDocument::fromJson(run).object().value("project").toString());
        }
        return projects;
    }

    // Waits until n installs of the queue have ended, finished or failed.
    bool waitInstalls(int n, int timeoutMs = 30000) { return rig.waitDone(n, timeoutMs); }

    QString lastNotice() const { return notices.isEmpty() ? QString() : notices.last(); }

    // Runs action once, when the first of the queue's jobs reaches Committing (while the commit
    // is under way). The returned flag tells whether it ran; the watch ends with context.
    std::shared_ptr<bool> atFirstCommit(QObject *context, std::function<void()> action)
    {
        auto fired = std::make_shared<bool>(false);
        auto watched = std::make_shared<QPointer<ql::InstallJob>>();
        ql::DownloadManager *manager = rig.manager.get();
        const auto watchJob = [manager, context, fired, watched, action] {
            ql::InstallJob *job = manager->activeJob();
            if (!job || job == *watched)
                return;
            *watched = job;
            QObject::connect(job, &ql::InstallJob::stateChanged, context,
                             [fired, action](ql::InstallJob::State state) {
                                 if (state == ql::InstallJob::Committing && !*fired) {
                                     *fired = true;
                                     action();
                                 }
                             });
        };
        QObject::connect(manager, &ql::DownloadManager::queueChanged, context, watchJob);
        QObject::connect(manager, &ql::DownloadManager::progress, context, watchJob);
        return fired;
    }

    enginetest::EngineRig engine;
    ql::test::QueueRig &rig;
    std::unique_ptr<ql::dev::EngineCatalogues> catalogues;
    std::unique_ptr<ql::platform::Shell> shell;
    QString documents;
    LibraryHooks hooks;
    QStringList notices;
    QStringList lineDirs;
    std::unique_ptr<ProjectLibrary> projects;
};

} // namespace hubrig
