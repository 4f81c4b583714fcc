/*
 * Publishes existing C++ objects to QML under one module name and version, so QML works on the
 * very instances the controller hands out. ChunkMap alone is registered as a type, which QML
 * creates itself.
 */
#include "app/interfacesingletons.h"

#include "app/systemcolorscheme.h"
#include "engine/enginelibrary.h"
#include "engine/learnfeed.h"
#include "engine/packlibrary.h"
#include "engine/projectlibrary.h"
#include "engine/samplelibrary.h"
#include "launcher/appcontroller.h"
#include "qml/chunkmap.h"

#include <QQmlEngine>

void registerInterfaceSingletons(AppController &controller, SystemColorScheme &scheme)
{
    qmlRegisterSingletonInstance("QuorLaunch", 1, 0, "App", &controller);
    // The getters run once, here: QML keeps the object returned now, without owning it, and would
    // not notice if a getter later returned another.
    qmlRegisterSingletonInstance("QuorLaunch", 1, 0, "Engine", controller.engineLibrary());
    qmlRegisterSingletonInstance("QuorLaunch", 1, 0, "Projects", controller.projectLibrary());
    qmlRegisterSingletonInstance("QuorLaunch", 1, 0, "Samples", controller.sampleLibrary());
    qmlRegisterSingletonInstance("QuorLaunch", 1, 0, "Packs", controller.packLibrary());
    qmlRegisterSingletonInstance("QuorLaunch", 1, 0, "Learn", controller.learnFeed());
    qmlRegisterType<ChunkMap>("QuorLaunch", 1, 0, "ChunkMap");
    // Qt 6.4 tells QML nothing of the system's light or dark choice: the theme reads it here.
    qmlRegisterSingletonInstance("QuorLaunch", 1, 0, "SystemScheme", &scheme);
}
