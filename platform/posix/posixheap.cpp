#include "platform/heap.h"

#include <cstdlib> // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ql::platform {

void limitThreadHeaps()
{
#if defined(__GLIBC__)
    // glibc's default is eight heaps per processor. Four keep an install's memory flat; two
    // made the threads of a 4 GiB install wait on the heap's locks (a fifth slower).
    mallopt(M_ARENA_MAX, 4);
#endif
}

} // namespace ql::platform
