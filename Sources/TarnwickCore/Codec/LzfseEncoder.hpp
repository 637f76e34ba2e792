#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::codec {

// Chooses the block kinds of a stream and writes it: bvx- below 8 bytes,
// bvxn below 4096 bytes, bvx2 blocks from there on, and bvx- wherever the
// coded form would not be smaller. The result is never longer than the
// stored form (input + 12 bytes).
class LzfseEncoder {
public:
    static std::vector<std::uint8_t> encode(std::span<const std::uint8_t> src);
};

}  // namespace tarnwick::codec
