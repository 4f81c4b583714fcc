#pragma once

class AppController;
class QQmlApplicationEngine;
class QQuickWindow;

namespace ql::test {

// Registers the program's QML singletons as the program does, but handing out the objects of
// whichever controller `*current` names when an engine asks: each case of a real-window test
// builds its own controller, while a registration lasts for the whole process. Also sets up the
// interface's resources, a dark system scheme and the ChunkMap item. Call once, from
// initTestCase; `current` must outlive the process's engines.
void registerRealSingletons(AppController *const *current);

// Loads the program's window from the module into `engine` the way the program does, over
// whichever singletons are registered, shows it and asks for it to be made active. The window
// once it is exposed; null when it did not load, is no window or did not come up.
QQuickWindow *showMainWindow(QQmlApplicationEngine &engine);

} // namespace ql::test
