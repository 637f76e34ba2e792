#pragma once

#include <cstdint>
#include <vector>

namespace tarnwick {

// One file's row of the digest cache: the key a cached digest is valid for
// (device, inode, size and modification time in nanoseconds) and, when it
// is stored, the digest.
struct DedupDigestRow {
    std::uint64_t dev = 0;  // sys::volumeIdentity
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::vector<std::uint8_t> digest;

    bool operator==(const DedupDigestRow&) const = default;
};

}  // namespace tarnwick
