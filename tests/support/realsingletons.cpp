/*
 * Publishes a controller's objects to QML as singletons and loads the main window over them. The
 * controller registrations keep the address of the caller's pointer and read it only when an
 * engine creates the singleton, so a later engine can get another controller. Registration
 * therefore comes before showMainWindow(), with *current set by then.
 */
#include "tests/support/realsingletons.h"

#include "app/interfaceresources.h"
#include "app/systemcolorscheme.h"
#include "engine/enginelibrary.h"
#include "engine/learnfeed.h"
#include "engine/packlibrary.h"
#include "engine/projectlibrary.h"
#include "engine/samplelibrary.h"
#include "launcher/appcontroller.h"
#include "qml/chunkmap.h"

#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

namespace ql::test {

void registerRealSingletons(AppController *const *current)
{
    setUpInterfaceResources();
    // Static, as the registration lasts for the process and its callback returns this object's
    // address.
    static SystemColorScheme scheme([] { return SystemColorScheme::Scheme::Dark; });
    const auto share = [current](const char *name, auto pick) {
        qmlRegisterSingletonType<QObject>(
            "QuorLaunch", 1, 0, name, [current, pick](QQmlEngine *, QJSEngine *) -> QObject * {
                QObject *object = pick(*current);
                // Without this the engine would own the singleton and delete it at its own end,
                // while C++ code still holds it.
                QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
                return object;
            });
    };
    share("App", [](AppController *c) -> QObject * { return c; });
    share("Engine", [](AppController *c) -> QObject * { return c->engineLibrary(); });
    share("Projects", [](AppController *c) -> QObject * { return c->projectLibrary(); });
    share("Samples", [](AppController *c) -> QObject * { return c->sampleLibrary(); });
    share("Packs", [](AppController *c) -> QObject * { return c->packLibrary(); });
    share("Learn", [](AppController *c) -> QObject * { return c->learnFeed(); });
    qmlRegisterSingletonType<QObject>(
        "QuorLaunch", 1, 0, "SystemScheme", [](QQmlEngine *, QJSEngine *) -> QObject * {
            QQmlEngine::setObjectOwnership(&scheme, QQmlEngine::CppOwnership);
            return &scheme;
        });
    qmlRegisterType<ChunkMap>("QuorLaunch", 1, 0, "ChunkMap");
}

QQuickWindow *showMainWindow(QQmlApplicationEngine &engine)
{
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/QuorLaunch/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return nullptr;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        return nullptr;
    window->show();
    window->requestActivate();
    // Exposure is waited for, activation is not, so the window may still be inactive here. The
    // engine owns it, so the pointer dies with the engine.
    return QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

} // namespace ql::test
