#pragma once

namespace tarnwick::sys {

// An exclusive flock(2) on one of Tarnwick's own files (sys::openOwnFile),
// never an fcntl record lock, which any close of the file in the process
// would drop. Without waiting it fails with EWOULDBLOCK while another holds
// the lock; a wait cut short by a signal waits again. 0, or -1 with errno set.
int lockExclusive(int fd, bool wait);
int unlockFile(int fd);

}  // namespace tarnwick::sys
