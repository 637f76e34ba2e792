#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::codec {

// Our own LZFSE codec: the platform compression library of the design.
// Streams hold bvx-, bvxn, bvx1, bvx2 blocks and end with bvx$.
class Lzfse {
public:
    // Encodes src as one stream. Never larger than the stored (bvx-) form.
    static std::vector<std::uint8_t> encode(std::span<const std::uint8_t> src);

    // Decodes one whole stream into dst. Returns the number of bytes written,
    // or nothing when the stream is malformed, truncated, or would not fit in
    // dst. Never reads outside src nor writes outside dst.
    static std::optional<std::size_t> decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);
};

}  // namespace tarnwick::codec
