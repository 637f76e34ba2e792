#pragma once

namespace tarnwick::sys {

// How urgent a worker thread's work is; background work yields disk and CPU
// to everything the user does.
enum class QualityOfService {
    background,  // idle I/O class, lowest CPU priority (nice 19)
    utility,     // best-effort I/O class, level 7, nice 10
};

// Set to "1", worker threads keep the priority they were started with. The
// test command sets it: background work yields to all other load by design,
// so on a machine kept busy beside the tests it would barely run at all.
inline constexpr const char* normalPriorityVariable = "TARNWICK_TEST_NORMAL_PRIORITY";

// Applies the quality of service to the calling thread, unless the variable
// above keeps it normal. Best effort: a kernel that refuses leaves the thread
// as it was.
void applyToCurrentThread(QualityOfService qos);

}  // namespace tarnwick::sys
