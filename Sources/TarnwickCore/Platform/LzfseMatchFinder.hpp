#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::sys {

// Turns input into literal runs and matches: hash chains over 4-byte prefixes,
// a check of the last distance first (it codes almost for free), and lazy
// evaluation of the next two positions. The tables are kept between calls so
// that encoding many 64 KiB blocks does not fault in fresh pages each time.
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
        unsigned depth = 0;       // chain links followed per position
        unsigned niceLength = 0;  // a match this long is taken at once
        unsigned minMatch = 4;    // 3 or 4; a 3-byte match only counts within 1535 bytes
    };

    // Input of at most 1 GiB. Sequences cover the input exactly.
    void parse(std::span<const std::uint8_t> src, const Params& params, std::vector<Sequence>& out);

private:
    template <bool Prefix3, bool Far>
    void parseWith(std::span<const std::uint8_t> src, const Params& params, std::vector<Sequence>& out);

    std::vector<std::int32_t> head_;
    std::vector<std::int32_t> chain_;
};

}  // namespace tarnwick::sys
