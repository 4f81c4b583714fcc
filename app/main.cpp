#include "app/instancechannel.h"
#include "app/interfaceresources.h"
#include "app/startuprequest.h"
#include "app/systemcolorscheme.h"
#include "app/watchdog.h"
#include "app/windowrequests.h"
#include "engine/fileassociation.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "qml/chunkmap.h"

#include <QApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>

Q_LOGGING_CATEGORY(lcStartup, "ql.app.startup", QtInfoMsg)

namespace {

int unregisterFileTypes()
{
    const QString classesRoot = classesRootKey();
    if (!classesRoot.isEmpty()) {
        const auto registry = ql::platform::createSystemRegistry();
        const auto shell = ql::platform::createSystemShell();
        unregisterFileAssociation(*registry, *shell, classesRoot);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(u"Quorware"_qs);
    QCoreApplication::setApplicationName(u"QuorLaunch"_qs);
    QCoreApplication::setApplicationVersion(u"0.4.0"_qs);
    // Closing the window only hides it; the process stays reachable.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    const StartupRequest request = parseCommandLine(QCoreApplication::arguments());

    if (request.quit) {
        QString reason;
        const QString name = instanceChannelName(&reason);
        if (name.isEmpty())
            qCWarning(lcStartup, "cannot reach a running instance: %s", qUtf8Printable(reason));
        sendToRunningInstance(name, QByteArrayLiteral("quit"), true);
        return 0;
    }
    if (request.unregisterFileTypes)
        return unregisterFileTypes();

    if (request.healthCheck)
        startHealthCheckWatchdog();

    // The handler outlives the server, which outlives the engine that owns the window.
    WindowRequests requests;
    InstanceServer server(requests);

    if (!request.healthCheck) {
        QString reason;
        const QString name = instanceChannelName(&reason);
        if (name.isEmpty()) {
            qCWarning(lcStartup, "running without a single-instance channel: %s",
                      qUtf8Printable(reason));
        } else {
            const QByteArray message = handOverMessage(request, QDir::currentPath());
            bool connected = false;
            if (sendToRunningInstance(name, message, false, &connected, &reason))
                return 0;
            if (connected) {
                // An instance is there but did not take the request; a second one would
                // only compete with it for the channel.
                qCCritical(lcStartup, "%s", qUtf8Printable(reason));
                return 1;
            }
            bool instanceAnswered = false;
            if (!server.listen(name, nullptr, &instanceAnswered) && instanceAnswered) {
                // Another start became the instance between our hand-over and our listen (two
                // starts at once, as when several files are opened together): it gets the
                // request, and this start ends instead of running a second, unreachable copy.
                if (sendToRunningInstance(name, message, false))
                    return 0;
            }
        }
    }

    setUpInterfaceResources();
    SystemColorScheme scheme(systemColorSchemeReader());
    qmlRegisterSingletonInstance("QuorLaunch", 1, 0, "SystemScheme", &scheme);
    qmlRegisterType<ChunkMap>("QuorLaunch", 1, 0, "ChunkMap");
    QQmlApplicationEngine engine;
    engine.addImportPath(u"qrc:/qt/qml"_qs);
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
        [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(u"qrc:/qt/qml/QuorLaunch/Main.qml"_qs));
    if (engine.rootObjects().isEmpty()) {
        qCCritical(lcStartup, "the window could not be loaded");
        return 1;
    }
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (request.healthCheck)
        return window ? 0 : 1;
    if (!window) {
        qCCritical(lcStartup, "the interface's root object is not a window");
        return 1;
    }
    requests.setWindow(window);

    if (!request.minimized || !request.projectPath.isEmpty() || !request.assetCategory.isNull())
        requests.bringToFront();
    if (!request.projectPath.isEmpty()) {
        QTimer::singleShot(0, &app,
                           [&requests, path = request.projectPath] { requests.openProject(path); });
    }
    if (!request.assetCategory.isNull()) {
        QTimer::singleShot(0, &app, [&requests, category = request.assetCategory] {
            requests.showAssets(category);
        });
    }
    return app.exec();
}
