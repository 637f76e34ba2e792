#include "Foundation/BlockCodec.hpp"

#include "Codec/Lzfse.hpp"

namespace tarnwick::BlockCodec {

std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> raw) {
    if (raw.empty()) {
        return std::vector<std::uint8_t>{};
    }
    // The room the platform library is given; our encoder never needs more
    // than the stored form (n + 12), so this only guards the contract.
    const std::size_t capacity = raw.size() + raw.size() / 16 + 256;
    auto encoded = codec::Lzfse::encode(raw);
    if (encoded.empty() || encoded.size() > capacity) {
        return std::nullopt;
    }
    return encoded;
}

std::optional<double> sampleRatio(std::span<const std::uint8_t> raw) {
    if (raw.empty()) {
        return std::nullopt;
    }
    const auto encoded = compress(raw);
    if (!encoded) {
        return std::nullopt;
    }
    return static_cast<double>(encoded->size()) / static_cast<double>(raw.size());
}

}  // namespace tarnwick::BlockCodec
