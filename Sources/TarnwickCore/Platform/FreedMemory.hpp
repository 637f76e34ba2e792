#pragma once

namespace tarnwick::sys {

// Gives the memory that the process freed back to the system: after a burst
// of events or files, the allocator keeps it for the threads that used it, and
// an idle process would go on holding it.
void releaseFreedMemory();

}  // namespace tarnwick::sys
