#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One LZFSE stream for one range of bytes: a compressed block of the fork, the
// inline stream, or a sample.
namespace tarnwick::BlockCodec {

// Empty for empty input; nothing when the encoder fails.
std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> raw);

// Encoded length over input length; nothing for empty input or a failure.
std::optional<double> sampleRatio(std::span<const std::uint8_t> raw);

}  // namespace tarnwick::BlockCodec
