#pragma once

#include <cstddef>
#include <cstdint>

#include "Codec/LzfseFormat.hpp"

namespace tarnwick::codec {

// Reads an LZFSE payload as a bit stack from its end backward. Every read is
// bounded by the payload: a read past its start sets the failed flag and
// yields 0, so decoding loops check once per symbol group instead of per bit.
class LzfseBitReader {
public:
    // `bits` is the header's count in -7..0 of used bits in the last byte.
    // Fails when the count is out of range or the padding above it is not zero.
    LzfseBitReader(const std::uint8_t* payload, std::size_t size, int bits)
        : data_(payload), size_(size) {
        if (bits < -7 || bits > 0) {
            failed_ = true;
            return;
        }
        const std::int64_t total = static_cast<std::int64_t>(size) * 8 + bits;
        if (total < 0) {
            failed_ = true;
            return;
        }
        remaining_ = static_cast<std::uint64_t>(total);
        if (bits < 0 && (payload[size - 1] >> (8 + bits)) != 0) {
            failed_ = true;
        }
    }

    // n at most 56.
    std::uint64_t read(unsigned n) {
        if (n > remaining_) {
            failed_ = true;
            remaining_ = 0;
            return 0;
        }
        remaining_ -= n;
        const std::size_t byte = static_cast<std::size_t>(remaining_ >> 3);
        const unsigned shift = static_cast<unsigned>(remaining_ & 7);
        std::uint64_t word;
        if (byte + 8 <= size_) {
            word = LzfseFormat::load64(data_ + byte);
        } else {
            word = 0;
            for (std::size_t i = byte; i < size_; ++i) {
                word |= static_cast<std::uint64_t>(data_[i]) << (8 * (i - byte));
            }
        }
        return (word >> shift) & ((std::uint64_t{1} << n) - 1);
    }

    // Loads the next bits at once for a group of reads of at most 57 bits in
    // all, served by readFilled without bounds checks; false, loading
    // nothing, when fewer than 64 bits are left (use read then).
    bool fill() {
        if (remaining_ < 64) {
            return false;
        }
        // A whole byte at or below the lowest bit the group can reach; the
        // word then lies within the payload.
        windowBase_ = (remaining_ - 57) & ~std::uint64_t{7};
        window_ = LzfseFormat::load64(data_ + (windowBase_ >> 3));
        return true;
    }

    std::uint64_t readFilled(unsigned n) {
        remaining_ -= n;
        // Only a read of no bits can meet a shift of 64; its mask is 0 either way.
        return (window_ >> ((remaining_ - windowBase_) & 63)) & ((std::uint64_t{1} << n) - 1);
    }

    bool failed() const { return failed_; }
    std::uint64_t remaining() const { return remaining_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint64_t remaining_ = 0;
    bool failed_ = false;
    std::uint64_t window_ = 0;
    std::uint64_t windowBase_ = 0;
};

}  // namespace tarnwick::codec
