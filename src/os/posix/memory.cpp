/*
 * Tunes the C library's allocator: caps its arenas and returns free heap memory.
 */
#include "os/memory.h"

#include <malloc.h>

namespace os {

void LimitMemoryPools(int n) {
  if (n > 0) (void)::mallopt(M_ARENA_MAX, n);
}

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace os
