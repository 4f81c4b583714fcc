#pragma once

class AppController;
class SystemColorScheme;

// Registers what the interface's QML reaches of C++ in the module "QuorLaunch": `controller` as
// App, its engine hub objects as Engine, Projects, Samples, Packs and Learn, `scheme` as
// SystemScheme, and the ChunkMap item. Both objects must outlive every engine that loads the
// module. Once per process, before the first engine loads; GUI thread.
void registerInterfaceSingletons(AppController &controller, SystemColorScheme &scheme);
