#pragma once

namespace tarnwick::sys {

// How urgent a worker thread's work is; background work yields disk and CPU
// to everything the user does.
enum class QualityOfService {
    background,  // idle I/O class, lowest CPU priority (nice 19)
    utility,     // best-effort I/O class, level 7, nice 10
};

// Applies the quality of service to the calling thread. Best effort: a kernel
// that refuses leaves the thread as it was.
void applyToCurrentThread(QualityOfService qos);

}  // namespace tarnwick::sys
