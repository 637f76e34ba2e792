#pragma once

namespace tarnwick::sys {

// Gives the memory that the process freed back to the system: after a burst
// of events or files, the allocator keeps it for the threads that used it, and
// an idle process would go on holding it.
void releaseFreedMemory();

// Has every thread allocate from the process's one main heap. A worker
// thread's arena of its own kept what it freed at its top resident (some
// 10 MB after a burst of 100,000 files), which releaseFreedMemory() cannot
// give back: only the main heap's top is trimmed. Called first in main,
// before any thread allocates; later calls change nothing for threads that
// already have an arena.
void allocateFromOneArena();

}  // namespace tarnwick::sys
