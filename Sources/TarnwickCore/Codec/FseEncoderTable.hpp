#pragma once

#include <cstdint>
#include <span>

namespace tarnwick::codec {

// The tANS encoding side of one alphabet: frequency normalisation and the
// per-symbol constants that turn "the state the decoder must reach next" into
// the bits to write and the state before.
class FseEncoderTable {
public:
    // The encoder keeps its state as N + y, y being the decoder's state
    // (N = 2^statesLog), so that one add and one shift give the bit count.
    struct Symbol {
        std::uint32_t deltaBits = 0;  // (state + deltaBits) >> 16 is the bit count
        std::uint32_t next = 0;       // N + start of the symbol's states - its frequency
    };

    // Scales counts to frequencies summing to exactly 2^statesLog, every used
    // symbol at least 1, spending the rounding where it costs the fewest bits.
    // An alphabet with no counts gets all states on symbol 0.
    static void normalize(std::span<const std::uint32_t> counts, unsigned statesLog, std::span<std::uint16_t> freq);

    // Fills one entry per symbol from normalised frequencies.
    static void build(std::span<const std::uint16_t> freq, unsigned statesLog, std::span<Symbol> symbols);

    // One encoding step: `state` is N + the state the decoder reaches after
    // this symbol; answers the bit count and leaves N + the state before it in
    // `state`. The bits to write are the low `nbits` bits of the old state.
    static unsigned step(const Symbol& s, std::uint32_t& state) {
        const unsigned nbits = (state + s.deltaBits) >> 16;
        state = s.next + (state >> nbits);
        return nbits;
    }
};

}  // namespace tarnwick::codec
