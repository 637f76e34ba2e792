#pragma once

#include <cstddef>
#include <cstdint>

#include "Codec/LzfseFormat.hpp"

namespace tarnwick::codec {

// Appends fields least significant bit first into a buffer the caller sized
// for the worst case plus 8 bytes (flush stores whole words); the decoder
// reads them back from the end.
class LzfseBitWriter {
public:
    explicit LzfseBitWriter(std::uint8_t* out) : begin_(out), out_(out) {}

    // n at most 32, value below 2^n.
    void write(std::uint64_t value, unsigned n) {
        acc_ |= value << count_;
        count_ += n;
        if (count_ >= 32) {
            LzfseFormat::store(out_, static_cast<std::uint32_t>(acc_));
            out_ += 4;
            acc_ >>= 32;
            count_ -= 32;
        }
    }

    // Adds a field without flushing: at most 56 bits may be added between
    // two calls of flush().
    void add(std::uint64_t value, unsigned n) {
        acc_ |= value << count_;
        count_ += n;
    }

    // Stores the whole bytes gathered so far.
    void flush() {
        LzfseFormat::store(out_, acc_);
        out_ += count_ >> 3;
        acc_ >>= count_ & ~7u;
        count_ &= 7;
    }

    // Flushes the partial byte (zero padded) and answers the payload size;
    // `bits` gets the header's count of used bits in the last byte, -7..0.
    std::size_t finish(int& bits) {
        const unsigned bytes = (count_ + 7) / 8;
        for (unsigned i = 0; i < bytes; ++i) {
            out_[i] = static_cast<std::uint8_t>(acc_ >> (8 * i));
        }
        bits = static_cast<int>(count_) - static_cast<int>(8 * bytes);
        out_ += bytes;
        acc_ = 0;
        count_ = 0;
        return static_cast<std::size_t>(out_ - begin_);
    }

private:
    std::uint8_t* begin_;
    std::uint8_t* out_;
    std::uint64_t acc_ = 0;
    unsigned count_ = 0;
};

}  // namespace tarnwick::codec
