#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::codec {

// The tANS decoding table of one alphabet. States are handed to symbols in
// increasing symbol order without spreading, as the format fixes; states at or
// above the frequency sum have no symbol.
class FseDecoderTable {
public:
    // One state of a literal table: the byte and how to reach the next state.
    struct LiteralEntry {
        std::uint16_t base = 0;
        std::uint8_t nbits = 0;
        std::uint8_t symbol = 0;
    };

    // One state of an L, M or D table, with the symbol's value base and extra
    // bits folded in: the state bits and extra bits are read as one field.
    struct ValueEntry {
        // The value of every state past the frequency sum: no L, M or D value
        // comes near it, so one test of the decoded values finds such a state.
        static constexpr std::uint32_t invalidValue = 0x80000000u;

        std::uint8_t totalBits = 0;
        std::uint8_t extraBits = 0;
        std::uint16_t base = 0;
        std::uint32_t valueBase = 0;
    };

    // Fills `entries` (2^statesLog of them) and answers the number of states
    // that have an entry, or nothing when the frequencies sum above the state count.
    // Value tables also fill the states past the sum, with `invalidValue`.
    static std::optional<std::uint32_t> buildLiterals(std::span<const std::uint16_t> freq, unsigned statesLog,
                                                      std::span<LiteralEntry> entries);
    static std::optional<std::uint32_t> buildValues(std::span<const std::uint16_t> freq, unsigned statesLog,
                                                    std::span<const std::uint8_t> extraBits,
                                                    std::span<const std::uint32_t> valueBase,
                                                    std::span<ValueEntry> entries);
};

}  // namespace tarnwick::codec
