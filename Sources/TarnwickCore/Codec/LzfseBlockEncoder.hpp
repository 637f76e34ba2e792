#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick::codec {

// Writes one bvx2 block (bit-packed header, literal and LMD bitstreams) from
// a literal buffer and triples that already respect the format's maxima.
class LzfseBlockEncoder {
public:
    struct Triple {
        std::uint32_t l = 0;  // at most 315
        std::uint32_t m = 0;  // at most 2359
        std::uint32_t d = 0;  // 0: the previous triple's distance (never on the first)
    };

    // Room a block of that many literals and triples may need at most.
    static std::size_t bound(std::size_t literals, std::size_t triples);

    // At most 40,000 literals and 10,000 triples; writes the block at out,
    // which has bound() bytes of room, and answers its size.
    static std::size_t encode(std::span<const std::uint8_t> literals, std::span<const Triple> triples,
                              std::uint32_t rawBytes, std::uint8_t* out);
};

}  // namespace tarnwick::codec
