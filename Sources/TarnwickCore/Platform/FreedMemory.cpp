/*
 * Tunes glibc's allocator for the whole process, keeping no state itself.
 */
#include "Platform/FreedMemory.hpp"

#include <malloc.h>

namespace tarnwick::sys {

void releaseFreedMemory() { ::malloc_trim(0); }

void allocateFromOneArena() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace tarnwick::sys
