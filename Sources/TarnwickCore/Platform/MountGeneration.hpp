#pragma once

#include <cstdint>

namespace tarnwick::sys {

// A number that moves whenever this process's mount table changes (a mount,
// an unmount, a mount moved), which the kernel tells by marking an open
// /proc/self/mountinfo with POLLPRI: asking costs one poll, not a read of the
// table. The descriptor stays open for the process's life. When the table
// cannot be watched, every ask moves the number. Safe from any thread.
std::uint64_t mountGeneration();

}  // namespace tarnwick::sys
