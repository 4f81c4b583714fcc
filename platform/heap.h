#pragma once

namespace ql::platform {

// Keeps the program's heap from growing with the number of threads that have allocated: an
// install's pool threads each take chunk-sized buffers, and a C library that gives every thread
// a heap of its own keeps each thread's freed buffers there, so the resident memory would follow
// how many threads took part rather than what is in use. Call once, first thing in main. Where
// the heap is shared anyway this does nothing.
void limitThreadHeaps();

} // namespace ql::platform
