/*
 * Keeps one process-wide byte count in a relaxed atomic: additions are not lost, but order no
 * other memory.
 */
#include "Foundation/ReadStats.hpp"

#include <atomic>

namespace tarnwick {

namespace {
std::atomic<std::int64_t> readBytes{0};
}

void ReadStats::add(std::int64_t bytes) { readBytes.fetch_add(bytes, std::memory_order_relaxed); }

std::int64_t ReadStats::total() { return readBytes.load(std::memory_order_relaxed); }

}  // namespace tarnwick
