#pragma once

#include <array>
#include <cstdint>

namespace tarnwick {

// What the encoder wrote for one file.
struct DecmpfsPayload {
    enum class Storage {
        inline_,  // the stream sits in "com.apple.decmpfs" after the header
        resourceFork,
    };

    Storage storage = Storage::inline_;
    std::int64_t uncompressedSize = 0;
    std::int64_t estimatedDiskBytes = 0;  // 0 inline; else the fork length raised to a multiple of 4096
    std::array<std::uint8_t, 32> digest{};  // SHA-256 of exactly the bytes read, in file order

    bool operator==(const DecmpfsPayload&) const = default;
};

}  // namespace tarnwick
