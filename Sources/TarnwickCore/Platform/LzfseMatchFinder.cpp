/*
 * Splits input into literal runs and back references by a greedy parse with lazy lookahead.
 * Positions are entered into hash chains just before a search needs them, and each search weighs
 * the previous distance against chain candidates by a rough score. When a match is settled, the
 * bytes since the last one become its literals, and its distance becomes the next one to try
 * first. Searches move only forward, so a candidate lies before the position it is compared with.
 */
#include "Platform/LzfseMatchFinder.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "Platform/LzfseFormat.hpp"

namespace tarnwick::sys {

namespace {

constexpr std::uint32_t lookahead = 4;
// A three-byte match counts only below this distance, the same limit under which LzvnEncoder can
// write a distance in a two-byte opcode.
constexpr std::uint32_t nearDistance = 1536;

// Takes the top hashLog bits of a multiplicative hash. The mask drops the fourth byte for
// three-byte prefixes, so positions that share only three bytes still meet in one chain.
inline std::uint32_t hashAt(const std::uint8_t* p, unsigned hashLog, std::uint32_t prefixMask) {
    return ((LzfseFormat::load32(p) & prefixMask) * 2654435761u) >> (32 - hashLog);
}

// Only p is checked against end, because ref lies before it; the two may overlap when the distance
// is shorter than the match. If bytes first differ at index 5, the lowest set bit of x is between
// 40 and 47, and shifting by 3 gives 5.
inline std::uint32_t matchLength(const std::uint8_t* cur, const std::uint8_t* ref, const std::uint8_t* end) {
    const std::uint8_t* p = cur;
    while (end - p >= 8) {
        const std::uint64_t x = LzfseFormat::load64(p) ^ LzfseFormat::load64(ref);
        if (x != 0) {
            return static_cast<std::uint32_t>(p - cur) + static_cast<std::uint32_t>(std::countr_zero(x) >> 3);
        }
        p += 8;
        ref += 8;
    }
    while (p < end && *p == *ref) {
        ++p;
        ++ref;
    }
    return static_cast<std::uint32_t>(p - cur);
}

struct Match {
    std::uint32_t length = 0;
    std::uint32_t distance = 0;
    bool repeat = false;
};

// Rough bits saved: a longer match saves literals, a farther one costs extra bits.
inline int score(const Match& m) {
    // Five bytes at distance 1000 score 20 - 10 = 10, while four bytes at the repeated distance
    // score 16 and win. Four bytes at 32768 or farther score 0 or less, so they cannot replace an
    // empty best.
    return static_cast<int>(4 * m.length) - (m.repeat ? 0 : static_cast<int>(std::bit_width(m.distance)));
}

}  // namespace

template <bool Prefix3, bool Far>
void LzfseMatchFinder::parseWith(std::span<const std::uint8_t> src, const Params& params, std::vector<Sequence>& out) {
    const std::size_t n = src.size();
    constexpr std::uint32_t minMatch = Prefix3 ? 3 : 4;
    constexpr std::uint32_t prefixMask = Prefix3 ? 0xFFFFFFu : 0xFFFFFFFFu;
    auto worthIt = [&](std::uint32_t length, std::size_t distance) {
        return length >= 4 || (length >= minMatch && distance < nearDistance);
    };
    // A full 64 KiB block has a bit width of 17 and so gets 15 bits, or 32768 heads.
    const unsigned hashLog = std::clamp(static_cast<unsigned>(std::bit_width(n)) - 2, 10u, 16u);
    // A power of two, so that a mask can replace a remainder. It is larger than maxDistance or
    // covers the whole input, so a link within reach has not been overwritten.
    const std::size_t window = std::min<std::size_t>(std::bit_ceil(n), std::bit_ceil(std::size_t{params.maxDistance} + 1));
    const std::size_t mask = window - 1;
    // Only the heads are cleared. A chain slot is written before a head leads to it, so links left
    // from an earlier call are not followed.
    head_.assign(std::size_t{1} << hashLog, -1);
    if (chain_.size() < window) {
        chain_.resize(window);
    }
    std::int32_t* const head = head_.data();
    std::int32_t* const chain = chain_.data();

    const std::uint8_t* const base = src.data();
    const std::uint8_t* const end = base + n;
    const std::size_t searchEnd = n - lookahead;  // last position with 4 bytes to hash
    std::size_t inserted = 0;
    std::uint32_t repeat = 0;

    // Also enters positions that a match or a quick scan passed over. It stops short of pos, so a
    // position cannot find itself at distance 0.
    auto insertUpTo = [&](std::size_t pos) {
        for (; inserted < pos; ++inserted) {
            const std::uint32_t h = hashAt(base + inserted, hashLog, prefixMask);
            chain[inserted & mask] = head[h];
            head[h] = static_cast<std::int32_t>(inserted);
        }
    };

    auto find = [&](std::size_t pos) {
        insertUpTo(pos);
        Match best;
        const std::uint8_t* cur = base + pos;
        if (repeat != 0 && repeat <= pos) {
            const std::uint32_t len = matchLength(cur, cur - repeat, end);
            if (worthIt(len, repeat)) {
                best = {len, repeat, true};
                if (len >= params.niceLength) {
                    return best;
                }
            }
        }
        // A match that reaches the end cannot be beaten, and the tail load below needs one more
        // byte after it.
        if (pos + best.length >= n) {
            return best;
        }
        std::int32_t cand = head[hashAt(cur, hashLog, prefixMask)];
        const std::uint32_t first = LzfseFormat::load32(cur) & prefixMask;
        // A candidate can only beat `best` if it also matches the byte just past
        // it; comparing the four bytes ending there turns most of them away
        // before a full length measurement. With no best yet, the prefix
        // compare covers the first byte.
        std::uint32_t tailAt = best.length >= 4 ? best.length - 3 : 0;
        // With a best of 6, tailAt is 3 and the load covers bytes 3 to 6, the last being the one a
        // longer match must add.
        std::uint32_t tailMask = best.length == 0 ? prefixMask : 0xFFFFFFFFu;
        std::uint32_t tail = LzfseFormat::load32(cur + tailAt) & tailMask;
        for (unsigned attempts = params.depth; cand >= 0 && attempts > 0; --attempts) {
            const std::size_t distance = pos - static_cast<std::size_t>(cand);
            // Within one window no chain entry is stale or too far.
            if (Far && distance > params.maxDistance) {
                // Links run from newest to oldest, so everything further down the chain is farther
                // still. Stopping here also avoids slots that newer positions may have reused.
                break;
            }
            const std::uint8_t* ref = base + cand;
            if ((LzfseFormat::load32(ref) & prefixMask) == first &&
                (LzfseFormat::load32(ref + tailAt) & tailMask) == tail) {
                const std::uint32_t len = matchLength(cur, ref, end);
                const Match m{len, static_cast<std::uint32_t>(distance), distance == repeat};
                if (len > best.length && worthIt(len, distance) && score(m) > score(best)) {
                    best = m;
                    if (len >= params.niceLength || pos + len >= n) {
                        break;
                    }
                    tailAt = len >= 4 ? len - 3 : 0;
                    tailMask = 0xFFFFFFFFu;
                    tail = LzfseFormat::load32(cur + tailAt);
                }
            }
            cand = chain[static_cast<std::size_t>(cand) & mask];
        }
        return best;
    };

    std::size_t anchor = 0;
    std::size_t pos = 0;
    while (pos <= searchEnd) {
        Match m = find(pos);
        // After 512 bytes without a match the step is 1 + 2 = 3.
        if (m.length == 0) {
            // Runs without matches are scanned faster the longer they get.
            pos += 1 + ((pos - anchor) >> 8);
            continue;
        }
        // Lazy evaluation: a better match one or two bytes on pays for the literals.
        while (m.length < params.niceLength && pos + 1 <= searchEnd) {
            const Match next = find(pos + 1);
            // One byte is worth 4 points in score, so starting a byte later must win by more than
            // that literal costs; two bytes later must win by more than 7. The anchor stays put,
            // which turns the skipped bytes into literals.
            if (next.length != 0 && score(next) > score(m) + 4) {
                m = next;
                pos += 1;
                continue;
            }
            if (pos + 2 > searchEnd) {
                break;
            }
            const Match after = find(pos + 2);
            if (after.length != 0 && score(after) > score(m) + 7) {
                m = after;
                pos += 2;
                continue;
            }
            break;
        }
        out.push_back({static_cast<std::uint32_t>(pos - anchor), m.length, m.distance});
        repeat = m.distance;
        // A match is at least three bytes, so this passes pos + 2, the farthest position already
        // searched and entered.
        pos += m.length;
        anchor = pos;
    }
    if (anchor < n) {
        out.push_back({static_cast<std::uint32_t>(n - anchor), 0, 0});
    }
}

void LzfseMatchFinder::parse(std::span<const std::uint8_t> src, const Params& params, std::vector<Sequence>& out) {
    out.clear();
    const std::size_t n = src.size();
    // Inputs under 8 bytes become one literal run, and empty input gives no sequences. This also
    // keeps n - lookahead in parseWith from wrapping.
    if (n < lookahead + 4) {
        if (n > 0) {
            out.push_back({static_cast<std::uint32_t>(n), 0, 0});
        }
        return;
    }
    // No distance can exceed n - 1, so when that is within reach the distance test is compiled out
    // of the search loop.
    const bool far = n - 1 > params.maxDistance;
    if (params.minMatch == 3) {
        far ? parseWith<true, true>(src, params, out) : parseWith<true, false>(src, params, out);
    } else {
        far ? parseWith<false, true>(src, params, out) : parseWith<false, false>(src, params, out);
    }
}

}  // namespace tarnwick::sys
