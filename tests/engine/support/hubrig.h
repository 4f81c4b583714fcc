#pragma once

// The engine hub's back end wired to a real local service: the download queue rig (sign-in,
// manifests, mirror), the sample and pack catalogues with real builds, real engine lines and
// projects on temporary folders, and the notices they give.

#include "devservice/enginecatalogues.h"
#include "engine/enginelibrary.h"
#include "engine/projectlibrary.h"
#include "platform/desktop.h"
#include "platform/posix/jsonregistry.h"
#include "platform/shell.h"
#include "tests/delivery/support/queuerig.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSemaphore>
#include <QStandardPaths>
#include <QThreadPool>

namespace hubrig {

constexpr qint64 EngineAppId = 7000;

// Records what would have opened on the desktop.
class RecordingDesktop : public ql::platform::Desktop
{
public:
    bool openFolder(const std::string &folder) override
    {
        opened.push_back(folder);
        return true;
    }
    bool openLink(const std::string &url) override
    {
        opened.push_back(url);
        return true;
    }
    bool showInFolder(const std::string &file) override
    {
        opened.push_back(file);
        return true;
    }
    std::vector<std::string> opened;
};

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
    {
        QStandardPaths::setTestModeEnabled(true);
        catalogues = std::make_unique<ql::dev::EngineCatalogues>(&rig.server, rig.routes.get(),
                                                                 rig.mirror.get(), rig.key);
        rig.settings.libraries = { rig.library };
        registry = ql::platform::createRegistryAt(
            rig.dir.filePath(QStringLiteral("registry")).toStdString());
        shell = ql::platform::createSystemShell();
        documents = rig.dir.filePath(QStringLiteral("Documents"));
        hooks.notify = [this](const QString &text) {
            notices.append(text);
        };
        rig.server.routeFunction("GET", QStringLiteral("/v1/engine/versions"),
                                 [this](const ql::dev::HttpRequest &) {
                                     return ql::dev::HttpReply::json(
                                         QJsonDocument(QJsonObject { { "appId", EngineAppId },
                                                                     { "lines", engineLines } })
                                             .toJson());
                                 });
    }
    ~Hub()
    {
        projects.reset();
        engine.reset();
        catalogues.reset();
    }

    bool signInAndStart()
    {
        if (!rig.signInNow())
            return false;
        rig.makeManager();
        rig.manager->start();
        return true;
    }

    // The engine lines and projects over the rig's queue (made by signInAndStart or makeManager).
    void makeEngine()
    {
        EngineEnvironment environment;
        environment.registry = registry.get();
        environment.desktop = &desktop;
        engine = std::make_unique<EngineLibrary>(rig.config, rig.api.get(), rig.manager.get(),
                                                 &rig.settings, hooks, nullptr, environment);
        ProjectEnvironment projectEnvironment;
        projectEnvironment.registry = registry.get();
        projectEnvironment.shell = shell.get();
        projectEnvironment.desktop = &desktop;
        projectEnvironment.documentsFolder = documents;
        projectEnvironment.programPath = QStringLiteral("/opt/quorlaunch/quorlaunch");
        rig.settings.engineFileAssociation = false;
        projects = std::make_unique<ProjectLibrary>(engine.get(), &rig.settings, hooks, nullptr,
                                                    projectEnvironment);
    }

    // An installed engine line. With an editor, its launch entry is a script that writes its
    // arguments to editorLog.
    void installLine(const QString &line, const QString &version, bool withEditor = false)
    {
        const QString installDir = rig.dir.filePath(QStringLiteral("Engine/") + line);
        ql::InstallRecord record;
        record.appId = EngineAppId;
        record.slot = line;
        record.title = QStringLiteral("QuorEngine ") + line;
        record.installDir = installDir;
        record.buildId = 1;
        record.versionLabel = version;
        record.installed = true;
        QVERIFY(rig.folder().saveInstallRecord(record));
        if (!withEditor)
            return;
        ql::dev::ContentBuilder builder(EngineAppId, 1);
        const QByteArray script
            = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + editorLog().toUtf8() + "'\n";
        builder.addFile(QStringLiteral("bin/editor"), script);
        builder.addLaunch(QStringLiteral("Editor"), QStringLiteral("bin/editor"));
        QString error;
        QVERIFY2(builder.build(&error), qPrintable(error));
        QVERIFY2(builder.writeTree(installDir, &error), qPrintable(error));
        QFile::setPermissions(installDir + QStringLiteral("/bin/editor"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                  | QFileDevice::ExeOwner);
        const auto signedManifest = ql::parseSignedManifest(
            QJsonDocument::fromJson(builder.signedResponse(rig.key, QStringLiteral("ql1"), version))
                .object());
        QVERIFY(signedManifest);
        QVERIFY(rig.folder().saveSignedManifest(EngineAppId, *signedManifest, &error, line));
    }

    QString editorLog() const { return rig.dir.filePath(QStringLiteral("editor-arguments.txt")); }

    // Waits until n installs of the queue have ended, finished or failed.
    bool waitInstalls(int n, int timeoutMs = 30000) { return rig.waitDone(n, timeoutMs); }

    QString lastNotice() const { return notices.isEmpty() ? QString() : notices.last(); }

    queuerig::Rig rig;
    std::unique_ptr<ql::dev::EngineCatalogues> catalogues;
    std::unique_ptr<ql::platform::Registry> registry;
    std::unique_ptr<ql::platform::Shell> shell;
    RecordingDesktop desktop;
    QString documents;
    QJsonArray engineLines;
    LibraryHooks hooks;
    QStringList notices;
    std::unique_ptr<EngineLibrary> engine;
    std::unique_ptr<ProjectLibrary> projects;
};

} // namespace hubrig
