#pragma once

#include <cstdlib>
#include <string>

namespace tarnwick::bench {

// A whole number from the environment, or the fallback when unset.
inline long envNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// Where generated trees are built and kept: TARNWICK_BENCH_DIR, else the
// temporary folder.
inline std::string benchDir() {
    const char* dir = std::getenv("TARNWICK_BENCH_DIR");
    if (dir && *dir) return dir;
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp");
}

}  // namespace tarnwick::bench
