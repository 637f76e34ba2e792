#pragma once

#include <cstdint>
#include <span>

namespace tarnwick::sys {

// The tANS encoding side of one alphabet: frequency normalisation and the
// per-symbol constants that turn "the state the decoder must reach next" into
// the bits to write and the state before.
class FseEncoderTable {
public:
    struct Symbol {
        std::int32_t delta = 0;       // start of the symbol's states minus its frequency
        std::uint32_t threshold = 0;  // next states at or above it take k bits, below it k - 1
        std::uint8_t k = 0;
    };

    // Scales counts to frequencies summing to exactly 2^statesLog, every used
    // symbol at least 1, spending the rounding where it costs the fewest bits.
    // An alphabet with no counts gets all states on symbol 0.
    static void normalize(std::span<const std::uint32_t> counts, unsigned statesLog, std::span<std::uint16_t> freq);

    // Fills one entry per symbol from normalised frequencies.
    static void build(std::span<const std::uint16_t> freq, unsigned statesLog, std::span<Symbol> symbols);

    // One encoding step: `state` is the state the decoder reaches after this
    // symbol; answers the bit count and leaves the state before it in `state`.
    // The written bits are the low `nbits` bits of the old state.
    static unsigned step(const Symbol& s, unsigned statesLog, std::uint32_t& state) {
        const unsigned nbits = state >= s.threshold ? s.k : s.k - 1u;
        state = static_cast<std::uint32_t>(s.delta + static_cast<std::int32_t>(((1u << statesLog) + state) >> nbits));
        return nbits;
    }
};

}  // namespace tarnwick::sys
