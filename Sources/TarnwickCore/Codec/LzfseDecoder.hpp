#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick::codec {

// Decodes one LZFSE stream (any chain of bvx-, bvxn, bvx1, bvx2 blocks ended
// by bvx$) into a caller buffer. The buffer is the whole output and the
// history that matches copy from; its size is the output bound, so hostile
// input cannot make the decoder allocate or write beyond it.
class LzfseDecoder {
public:
    struct Result {
        std::size_t written = 0;   // bytes of output
        std::size_t consumed = 0;  // input bytes up to and including bvx$
        bool operator==(const Result&) const = default;
    };

    // Nothing when the stream is malformed, truncated, lacks bvx$, or its
    // output would not fit in dst.
    static std::optional<Result> decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);
};

}  // namespace tarnwick::codec
