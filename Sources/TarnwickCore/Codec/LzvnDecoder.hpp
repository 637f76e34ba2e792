#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick::codec {

// Decodes the opcode stream of one bvxn block.
class LzvnDecoder {
public:
    // Writes exactly `rawBytes` bytes into out[pos, pos + rawBytes), which the
    // caller has checked to lie inside `out`; out[0, pos) is the stream's history.
    // False when the payload is malformed, does not end with the end-of-stream
    // opcode at its last byte, or produces another number of bytes.
    static bool decode(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out, std::size_t pos,
                       std::size_t rawBytes);
};

}  // namespace tarnwick::codec
