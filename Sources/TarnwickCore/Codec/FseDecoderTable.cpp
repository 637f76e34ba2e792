/*
 * Builds the state tables a tANS decoder steps through, from symbol frequencies alone. One walk
 * hands each used symbol a run of consecutive states and works out each state's bit count and
 * base; the two builders differ in the entry they store through its callback. The next state is
 * the base plus the bits read.
 */
#include "Codec/FseDecoderTable.hpp"

#include <bit>

namespace tarnwick::codec {

namespace {

// Calls emit(state, nbits, base) for every state of every used symbol.
template <typename Emit>
std::optional<std::uint32_t> walk(std::span<const std::uint16_t> freq, unsigned statesLog, Emit emit) {
    const std::uint32_t n = 1u << statesLog;
    std::uint32_t sum = 0;
    for (const std::uint16_t f : freq) {
        sum += f;
    }
    // Checked before the first emit, as a larger sum would run past the 2^statesLog entries.
    if (sum > n) {
        return std::nullopt;
    }
    std::uint32_t state = 0;
    for (std::size_t s = 0; s < freq.size(); ++s) {
        const std::uint32_t f = freq[s];
        if (f == 0) {
            continue;
        }
        // A symbol's f states must together lead to all n next states, the first j0 covering 2^k
        // each and the others half that. With n = 8 and f = 3, k is 2 and j0 is 1: one state reads
        // 2 bits from base 4, two read 1 bit from bases 0 and 2.
        const unsigned k = statesLog - static_cast<unsigned>(std::bit_width(f) - 1);
        const std::uint32_t j0 = ((2 * n) >> k) - f;
        for (std::uint32_t j = 0; j < f; ++j, ++state) {
            if (j < j0) {
                emit(state, s, k, ((f + j) << k) - n);
            } else {
                // Not reached with k = 0: f is then n, and so is j0.
                emit(state, s, k - 1, (j - j0) << (k - 1));
            }
        }
    }
    return sum;
}

}  // namespace

// Entries at or above the returned sum keep what they held before.
std::optional<std::uint32_t> FseDecoderTable::buildLiterals(std::span<const std::uint16_t> freq, unsigned statesLog,
                                                            std::span<LiteralEntry> entries) {
    return walk(freq, statesLog, [&](std::uint32_t state, std::size_t symbol, unsigned nbits, std::uint32_t base) {
        entries[state] = LiteralEntry{static_cast<std::uint16_t>(base), static_cast<std::uint8_t>(nbits),
                                      static_cast<std::uint8_t>(symbol)};
    });
}

std::optional<std::uint32_t> FseDecoderTable::buildValues(std::span<const std::uint16_t> freq, unsigned statesLog,
                                                          std::span<const std::uint8_t> extraBits,
                                                          std::span<const std::uint32_t> valueBase,
                                                          std::span<ValueEntry> entries) {
    const auto sum = walk(freq, statesLog, [&](std::uint32_t state, std::size_t symbol, unsigned nbits, std::uint32_t base) {
        entries[state] = ValueEntry{static_cast<std::uint8_t>(nbits + extraBits[symbol]), extraBits[symbol],
                                    static_cast<std::uint16_t>(base), valueBase[symbol]};
    });
    if (sum) {
        for (std::uint32_t state = *sum; state < (1u << statesLog); ++state) {
            entries[state] = ValueEntry{0, 0, 0, ValueEntry::invalidValue};
        }
    }
    return sum;
}

}  // namespace tarnwick::codec
