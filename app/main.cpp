#include "app/instancechannel.h"
#include "app/interfaceresources.h"
#include "app/interfacesingletons.h"
#include "app/startuprequest.h"
#include "app/systemcolorscheme.h"
#include "app/trayicon.h"
#include "app/watchdog.h"
#include "app/windowrequests.h"
#include "engine/fileassociation.h"
#include "engine/packlibrary.h"
#include "engine/projectlibrary.h"
#include "launcher/appcontroller.h"
#include "platform/heap.h"
#include "platform/registry.h"
#include "platform/shell.h"

#include <QApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

// The component the program loads as its window; a test build loads a broken one instead.
#ifndef QL_MAIN_QML
#define QL_MAIN_QML "qrc:/qt/qml/QuorLaunch/Main.qml"
#endif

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
    ql::platform::limitThreadHeaps();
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

    // The assembly: resources, the controller, the QML singletons, the window, the tray.
    setUpInterfaceResources();
    SystemColorScheme scheme(systemColorSchemeReader());

    AppController controller;
    if (!request.healthCheck) {
        if (request.minimized && controller.applyStagedUpdateAtLogin())
            return 0;
        controller.start();
    }

    registerInterfaceSingletons(controller, scheme);

    // Destroyed before the controller whose objects it uses as singletons.
    QQmlApplicationEngine engine;
    engine.addImportPath(u"qrc:/qt/qml"_qs);
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
        [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral(QL_MAIN_QML)));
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
    ProjectLibrary *projects = controller.projectLibrary();
    PackLibrary *packs = controller.packLibrary();
    requests.setProjectOpener([projects](const QString &path) { projects->openFile(path); });
    requests.setAssetShower(
        [packs](const QString &category) { emit packs->showRequested(category); });
    // What the window hears of the back end's view requests (debug lines, for the process tests).
    QObject::connect(projects, &ProjectLibrary::showRequested, &app,
                     [] { qCDebug(lcStartup, "projects view requested"); });
    QObject::connect(packs, &PackLibrary::showRequested, &app, [](const QString &category) {
        qCDebug(lcStartup, "assets view requested: [%s]", qUtf8Printable(category));
    });

    // The tray: created after the engine, so that it goes first at the end. The controller holds
    // the icon through a guarded pointer.
    TrayIcon tray(
        QGuiApplication::windowIcon(), [&requests] { requests.bringToFront(); },
        [&controller] { controller.quitApp(); });
    tray.show();
    controller.trayIcon = tray.icon();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // The program runs on all the same; a hidden window comes back through a second start.
        qCInfo(lcStartup, "no notification area: the window comes back through a second start");
    }

    if (!request.minimized || !request.projectPath.isEmpty() || !request.assetCategory.isNull())
        requests.bringToFront();
    // Deferred to the event loop, project first; the window is already in front, so each only
    // raises it again on its way to the back end.
    if (!request.projectPath.isEmpty()) {
        QTimer::singleShot(0, &controller,
                           [&requests, path = request.projectPath] { requests.openProject(path); });
    }
    if (!request.assetCategory.isNull()) {
        QTimer::singleShot(0, &controller, [&requests, category = request.assetCategory] {
            requests.showAssets(category);
        });
    }
    return app.exec();
}
