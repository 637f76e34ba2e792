/*
 * Decodes by passing both buffers to the decoder and reducing its result to the written byte
 * count, or none on failure.
 */
#include "Platform/Lzfse.hpp"

#include "Platform/LzfseDecoder.hpp"

namespace tarnwick::sys {

std::optional<std::size_t> Lzfse::decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
    const auto result = LzfseDecoder::decode(src, dst);
    if (!result) {
        return std::nullopt;
    }
    return result->written;
}

}  // namespace tarnwick::sys
