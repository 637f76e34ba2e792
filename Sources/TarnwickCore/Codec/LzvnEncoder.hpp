#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Codec/LzfseMatchFinder.hpp"

namespace tarnwick::codec {

// Writes the LZVN opcode stream of one bvxn block (no block header).
class LzvnEncoder {
public:
    // Sequences from the match finder with distances of at most 65,535;
    // appends the opcodes, the end-of-stream opcode included, to out.
    static void encode(std::span<const std::uint8_t> src, std::span<const LzfseMatchFinder::Sequence> sequences,
                       std::vector<std::uint8_t>& out);
};

}  // namespace tarnwick::codec
