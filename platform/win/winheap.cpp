#include "platform/heap.h"

namespace ql::platform {

// The process heap is one heap for every thread; its freed blocks serve any thread.
void limitThreadHeaps() { }

} // namespace ql::platform
