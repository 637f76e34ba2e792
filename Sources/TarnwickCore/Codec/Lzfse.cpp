/*
 * Forwards whole-stream calls to the encoder and decoder, reducing the decoder's result to its
 * byte count.
 */
#include "Codec/Lzfse.hpp"

#include "Codec/LzfseDecoder.hpp"
#include "Codec/LzfseEncoder.hpp"

namespace tarnwick::codec {

std::vector<std::uint8_t> Lzfse::encode(std::span<const std::uint8_t> src) { return LzfseEncoder::encode(src); }

std::optional<std::size_t> Lzfse::decode(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
    const auto result = LzfseDecoder::decode(src, dst);
    // Failure stays an empty result, distinct from a count of 0.
    if (!result) {
        return std::nullopt;
    }
    return result->written;
}

}  // namespace tarnwick::codec
