#pragma once
// The process's memory allocator: how many pools it keeps and giving back
// what it no longer uses.

namespace os {

// Bounds the allocator's pools (arenas) to `n` for the whole process, so
// that each thread that allocates does not keep a pool of its own (which
// holds its memory after the thread's work is done). Call before any other
// thread starts. Does nothing where the allocator has no such setting.
void LimitMemoryPools(int n);

// Returns the allocator's unused memory (free pages in every pool) to the
// operating system; cheap enough to call after a burst of work.
void ReleaseFreeMemory();

}  // namespace os
