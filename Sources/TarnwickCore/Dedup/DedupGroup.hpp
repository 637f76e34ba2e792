#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Dedup/DedupFile.hpp"

namespace tarnwick {

// Files with identical content: the one kept and the copies that may become
// clones of it.
struct DedupGroup {
    std::int64_t size = 0;
    std::string digest;  // SHA-256 of the content, 64 lower-case hex digits
    DedupFile source;
    std::vector<DedupFile> copies;

    bool operator==(const DedupGroup&) const = default;

    // What replacing every copy gives back.
    std::int64_t bytes() const {
        std::int64_t sum = 0;
        for (const auto& copy : copies) sum += copy.bytes;
        return sum;
    }
};

}  // namespace tarnwick
