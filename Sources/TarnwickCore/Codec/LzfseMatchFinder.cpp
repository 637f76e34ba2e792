#include "Codec/LzfseMatchFinder.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>

#include "Codec/LzfseFormat.hpp"

namespace tarnwick::codec {

namespace {

constexpr std::uint32_t lookahead = 4;
constexpr std::uint32_t nearDistance = 1536;

inline std::uint32_t hashAt(const std::uint8_t* p, unsigned hashLog, std::uint32_t prefixMask) {
    return ((LzfseFormat::load32(p) & prefixMask) * 2654435761u) >> (32 - hashLog);
}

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
    const unsigned hashLog = std::clamp(static_cast<unsigned>(std::bit_width(n)) - 2, 10u, 16u);
    const std::size_t window = std::min<std::size_t>(std::bit_ceil(n), std::bit_ceil(std::size_t{params.maxDistance} + 1));
    const std::size_t mask = window - 1;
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
        std::uint32_t tailMask = best.length == 0 ? prefixMask : 0xFFFFFFFFu;
        std::uint32_t tail = LzfseFormat::load32(cur + tailAt) & tailMask;
        for (unsigned attempts = params.depth; cand >= 0 && attempts > 0; --attempts) {
            const std::size_t distance = pos - static_cast<std::size_t>(cand);
            // Within one window no chain entry is stale or too far.
            if (Far && distance > params.maxDistance) {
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
        if (m.length == 0) {
            // Runs without matches are scanned faster the longer they get.
            pos += 1 + ((pos - anchor) >> 8);
            continue;
        }
        // Lazy evaluation: a better match one or two bytes on pays for the literals.
        while (m.length < params.niceLength && pos + 1 <= searchEnd) {
            const Match next = find(pos + 1);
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
        pos += m.length;
        anchor = pos;
    }
    if (anchor < n) {
        out.push_back({static_cast<std::uint32_t>(n - anchor), 0, 0});
    }
}

namespace {

// Both hashes give 17 bits; tables of fewer entries take the low bits.
// Tables twice as large as the input keep the chains nearly free of
// collisions, which costs less than the cache it takes.
constexpr unsigned hashBits = 17;
inline std::uint32_t hash4(std::uint64_t v) {
    return (static_cast<std::uint32_t>(v) * 2654435761u) >> (32 - hashBits);
}
inline std::uint32_t hash8(std::uint64_t v) {
    return static_cast<std::uint32_t>((v * 0x9E3779B185EBCA87ull) >> (64 - hashBits));
}

inline std::uint64_t lowBytes(unsigned k) { return k >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * k)) - 1; }

// The tables of one parse, held by value: the search loops copy what they
// use into locals, which stores into the tables cannot be taken to change.
template <typename Position, bool Far>
struct TwoChains {
    const std::uint8_t* begin;
    const std::uint8_t* end;
    Position* head4;
    Position* head8;
    Position* chain4;  // slot of position + 1: the previous position + 1 of the same hash
    Position* chain8;
    std::uint32_t mask4;
    std::uint32_t mask8;
    std::size_t window;  // Far only: chain slots wrap around
    std::uint32_t maxDistance;
    unsigned niceLength;

    // The heads of a search sit at random places in large tables: asking
    // for them before inserting the positions up to it hides the wait.
    void prefetchHeads(std::size_t pos) const {
        const std::uint64_t v = LzfseFormat::load64(begin + pos);
        __builtin_prefetch(head8 + (hash8(v) & mask8));
        __builtin_prefetch(head4 + (hash4(v) & mask4));
    }

    void insert(std::size_t from, std::size_t to) const {
        const std::uint8_t* const b = begin;
        Position* const h4 = head4;
        Position* const h8 = head8;
        Position* const c4 = chain4;
        Position* const c8 = chain8;
        const std::uint32_t m4 = mask4;
        const std::uint32_t m8 = mask8;
        const std::size_t wrap = window - 1;
        for (std::size_t i = from; i < to; ++i) {
            const std::uint64_t v = LzfseFormat::load64(b + i);
            const std::uint32_t x = hash4(v) & m4;
            const std::uint32_t y = hash8(v) & m8;
            const auto at = static_cast<Position>(i + 1);
            const std::size_t slot = Far ? (i + 1) & wrap : i + 1;
            c4[slot] = h4[x];
            h4[x] = at;
            c8[slot] = h8[y];
            h8[y] = at;
        }
    }

    // Best match at pos that scores above `floor` and is longer than
    // `shortest`; length 0 when there is none.
    [[gnu::always_inline]] inline Match find(std::size_t pos, std::uint32_t repeat, int floor, std::uint32_t shortest,
                                             unsigned depth8, unsigned depth4) const {
        const std::uint8_t* const b = begin;
        const std::uint8_t* const e = end;
        const std::size_t n = static_cast<std::size_t>(e - b);
        const std::size_t wrap = window - 1;
        const unsigned nice = niceLength;
        // Oldest stored position + 1 within reach.
        const std::uint32_t limit =
            Far && pos + 1 > maxDistance ? static_cast<std::uint32_t>(pos + 1 - maxDistance) : 1u;
        std::uint32_t bestLength = shortest;
        int bestScore = floor;
        std::uint32_t bestDistance = 0;
        bool bestRepeat = false;
        const std::uint8_t* const cur = b + pos;
        const std::uint64_t first = LzfseFormat::load64(cur);
        if (repeat != 0 && repeat <= pos && LzfseFormat::load32(cur - repeat) == static_cast<std::uint32_t>(first)) {
            const std::uint32_t len = matchLength(cur, cur - repeat, e);
            if (len > bestLength && static_cast<int>(4 * len) > bestScore) {
                bestLength = len;
                bestScore = static_cast<int>(4 * len);
                bestDistance = repeat;
                bestRepeat = true;
                if (len >= nice || pos + len >= n) {
                    return {bestLength, bestDistance, true};
                }
            }
        }
        auto consider = [&](std::uint32_t cand) {
            const std::uint32_t len = matchLength(cur, b + (cand - 1), e);
            const std::uint32_t distance = static_cast<std::uint32_t>(pos + 1 - cand);
            const bool rep = distance == repeat;
            const int sc = static_cast<int>(4 * len) - (rep ? 0 : static_cast<int>(std::bit_width(distance)));
            if (len > bestLength && sc > bestScore) {
                bestLength = len;
                bestScore = sc;
                bestDistance = distance;
                bestRepeat = rep;
                return true;
            }
            return false;
        };
        // 8-byte chain. A candidate can only win if it matches up to one byte
        // past the length to beat: the 8 bytes ending there turn most of them
        // away before a full length measurement.
        std::uint32_t cand = head8[hash8(first) & mask8];
        if (cand >= limit && pos + bestLength < n && depth8 != 0) {
            const Position* const chain = chain8;
            std::uint32_t tailAt = bestLength >= 8 ? bestLength - 7 : 0;
            std::uint64_t tail = LzfseFormat::load64(cur + tailAt);
            for (unsigned attempts = depth8;;) {
                if (LzfseFormat::load64(b + (cand - 1 + tailAt)) == tail && consider(cand)) {
                    if (bestLength >= nice || pos + bestLength >= n) {
                        return {bestLength, bestDistance, bestRepeat};
                    }
                    tailAt = bestLength - 7;
                    tail = LzfseFormat::load64(cur + tailAt);
                }
                if (--attempts == 0) {
                    break;
                }
                cand = chain[Far ? cand & wrap : cand];
                if (cand < limit) {
                    break;
                }
            }
        }
        // 4-byte chain, for matches of 4 to 7 bytes.
        if (bestLength < 7 && depth4 != 0) {
            cand = head4[hash4(first) & mask4];
            if (cand >= limit) {
                const Position* const chain = chain4;
                std::uint64_t keep = lowBytes(std::max(bestLength + 1, 4u));
                std::uint64_t want = first & keep;
                for (unsigned attempts = depth4;;) {
                    if ((LzfseFormat::load64(b + (cand - 1)) & keep) == want && consider(cand)) {
                        if (bestLength >= 7 || pos + bestLength >= n) {
                            break;
                        }
                        keep = lowBytes(bestLength + 1);
                        want = first & keep;
                    }
                    if (--attempts == 0) {
                        break;
                    }
                    cand = chain[Far ? cand & wrap : cand];
                    if (cand < limit) {
                        break;
                    }
                }
            }
        }
        return {bestDistance != 0 ? bestLength : 0, bestDistance, bestRepeat};
    }
};

}  // namespace

template <typename Position, bool Far>
void LzfseMatchFinder::parseTwoChains(std::span<const std::uint8_t> src, const Params& params,
                                      std::vector<Sequence>& out) {
    const std::size_t n = src.size();
    constexpr bool small = sizeof(Position) == 2;
    const auto width = static_cast<unsigned>(std::bit_width(n));
    const unsigned log = std::clamp(width, 8u, hashBits);
    const std::size_t size4 = std::size_t{1} << log;
    const std::size_t size8 = std::size_t{1} << log;
    // Far: a power of two above the longest distance, so that no slot within
    // reach is overwritten.
    const std::size_t window = Far ? std::bit_ceil(std::size_t{params.maxDistance} + 1) : n + 1;
    auto& heads = [this]() -> std::vector<Position>& {
        if constexpr (small) return heads16_; else return heads32_;
    }();
    auto& chains = [this]() -> std::vector<Position>& {
        if constexpr (small) return chains16_; else return chains32_;
    }();
    if (heads.size() < size4 + size8) {
        heads.resize(size4 + size8);
    }
    std::fill_n(heads.begin(), size4 + size8, Position{0});
    if (chains.size() < 2 * window) {
        chains.resize(2 * window);
    }
    const TwoChains<Position, Far> t{src.data(),
                                     src.data() + n,
                                     heads.data(),
                                     heads.data() + size4,
                                     chains.data(),
                                     chains.data() + window,
                                     static_cast<std::uint32_t>(size4 - 1),
                                     static_cast<std::uint32_t>(size8 - 1),
                                     window,
                                     params.maxDistance,
                                     params.niceLength};

    // Every search reads 8 bytes at its position.
    const std::size_t searchEnd = n - 8;
    const unsigned nice = params.niceLength;
    std::size_t inserted = 0;
    std::uint32_t repeat = 0;
    std::size_t anchor = 0;
    std::size_t pos = 0;
    while (pos <= searchEnd) {
        t.prefetchHeads(pos);
        t.insert(inserted, pos);
        inserted = pos;
        Match pending = t.find(pos, repeat, INT_MIN, 0, params.depth, params.shortDepth);
        if (pending.length == 0) {
            // Runs without matches are scanned faster the longer they get.
            pos += 1 + ((pos - anchor) >> 8);
            continue;
        }
        // One byte on, a better match pays for the literal it leaves behind.
        // Looking two bytes on as well found a little more (text 0.4 %,
        // libraries 0.2 %) for a tenth more time.
        std::size_t pendingAt = pos;
        while (pending.length < nice && pendingAt + 1 <= searchEnd) {
            const std::size_t at = pendingAt + 1;
            const int floor = score(pending) + 4;
            const std::uint32_t shortest = floor < 0 ? 0u : static_cast<std::uint32_t>(floor / 4);
            t.prefetchHeads(at);
            t.insert(inserted, at);
            inserted = at;
            const Match found = t.find(at, repeat, floor, shortest, params.lazyDepth, params.lazyShortDepth);
            if (found.length == 0) {
                break;
            }
            pending = found;
            pendingAt = at;
        }
        out.push_back({static_cast<std::uint32_t>(pendingAt - anchor), pending.length, pending.distance});
        repeat = pending.distance;
        pos = pendingAt + pending.length;
        anchor = pos;
    }
    if (anchor < n) {
        out.push_back({static_cast<std::uint32_t>(n - anchor), 0, 0});
    }
}

void LzfseMatchFinder::parse(std::span<const std::uint8_t> src, const Params& params, std::vector<Sequence>& out) {
    out.clear();
    const std::size_t n = src.size();
    if (n < lookahead + 4) {
        if (n > 0) {
            out.push_back({static_cast<std::uint32_t>(n), 0, 0});
        }
        return;
    }
    const bool far = n - 1 > params.maxDistance;
    if (params.minMatch == 3) {
        far ? parseWith<true, true>(src, params, out) : parseWith<true, false>(src, params, out);
    } else if (n < 16) {
        parseWith<false, false>(src, params, out);
    } else if (n <= 65536 && !far) {
        parseTwoChains<std::uint16_t, false>(src, params, out);
    } else {
        far ? parseTwoChains<std::uint32_t, true>(src, params, out) : parseTwoChains<std::uint32_t, false>(src, params, out);
    }
}

}  // namespace tarnwick::codec
