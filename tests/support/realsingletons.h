#pragma once

class AppController;

namespace ql::test {

// Registers the program's QML singletons as the program does, but handing out the objects of
// whichever controller `*current` names when an engine asks: each case of a real-window test
// builds its own controller, while a registration lasts for the whole process. Also sets up the
// interface's resources, a dark system scheme and the ChunkMap item. Call once, from
// initTestCase; `current` must outlive the process's engines.
void registerRealSingletons(AppController *const *current);

} // namespace ql::test
