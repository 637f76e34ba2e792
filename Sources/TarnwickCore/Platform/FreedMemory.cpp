#include "Platform/FreedMemory.hpp"

#include <malloc.h>

namespace tarnwick::sys {

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace tarnwick::sys
