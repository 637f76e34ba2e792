#pragma once

#include <cstdint>

namespace tarnwick {

// Bytes of file content read by the process's own scans, for the log and the
// tests that prove a scan read only what it had to.
class ReadStats {
public:
    static void add(std::int64_t bytes);
    static std::int64_t total();
};

}  // namespace tarnwick
