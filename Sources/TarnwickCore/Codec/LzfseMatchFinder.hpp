#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::codec {

// Turns input into literal runs and matches. Two hash chains: one over
// 8-byte prefixes, searched deep, whose candidates nearly all share 8 bytes,
// and one over 4-byte prefixes, searched shallow, for matches of 4 to 7
// bytes. The last distance is checked first (it codes almost for free), and
// the next position is looked at for a better match (lazy evaluation) in a
// few links of each chain. The 3-byte form (LZVN) keeps a single 4-byte chain
// with 3-byte matches near by and looks two positions ahead. Tables are kept between
// calls so that encoding many 64 KiB blocks does not fault in fresh pages.
class LzfseMatchFinder {
public:
    struct Sequence {
        std::uint32_t literals = 0;
        std::uint32_t matchLength = 0;  // 0 only on a final run of literals
        std::uint32_t distance = 0;
        bool operator==(const Sequence&) const = default;
    };

    struct Params {
        unsigned maxDistance = 0;
        unsigned depth = 0;           // chain links followed per position
        unsigned niceLength = 0;      // a match this long is taken at once
        unsigned minMatch = 4;        // 3 or 4; a 3-byte match only counts within 1535 bytes
        unsigned shortDepth = 0;      // 4-byte chain links when no 8-byte match turned up
        unsigned lazyDepth = 0;       // 8-byte chain links one byte ahead
        unsigned lazyShortDepth = 0;  // 4-byte chain links there
    };

    // Input of at most 1 GiB. Sequences cover the input exactly.
    void parse(std::span<const std::uint8_t> src, const Params& params, std::vector<Sequence>& out);

private:
    template <bool Prefix3, bool Far>
    void parseWith(std::span<const std::uint8_t> src, const Params& params, std::vector<Sequence>& out);
    template <typename Position, bool Far>
    void parseTwoChains(std::span<const std::uint8_t> src, const Params& params, std::vector<Sequence>& out);

    std::vector<std::int32_t> head_;
    std::vector<std::int32_t> chain_;
    // Positions + 1 (0 ends a chain): 16 bits for inputs up to 64 KiB, so
    // that the tables take half the cache.
    std::vector<std::uint16_t> heads16_;
    std::vector<std::uint16_t> chains16_;
    std::vector<std::uint32_t> heads32_;
    std::vector<std::uint32_t> chains32_;
};

}  // namespace tarnwick::codec
