/*
 * Expands a stream of LZ opcodes into a fixed window of the output buffer. A turn of the loop
 * turns one opcode into a literal count, a match length and a distance, then copies the literals
 * before the match. The last distance is kept between turns for opcodes that carry none. Only the
 * end opcode can lead to success; a failed call may already have written part of the window.
 */
#include "Codec/LzvnDecoder.hpp"

#include <cstring>

namespace tarnwick::codec {

namespace {

// Has to be asked before the general branch, which would take these bytes for matches: 0x1E would
// become 6 bytes at the previous distance.
bool undefinedOpcode(std::uint8_t op) {
    return op == 0x1E || op == 0x26 || op == 0x2E || op == 0x36 || op == 0x3E || (op >= 0x70 && op <= 0x7F) ||
           (op >= 0xD0 && op <= 0xDF);
}

}  // namespace

bool LzvnDecoder::decode(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out, std::size_t pos,
                         std::size_t rawBytes) {
    const std::uint8_t* p = payload.data();
    const std::uint8_t* const end = p + payload.size();
    std::uint8_t* const begin = out.data();
    std::uint8_t* o = begin + pos;
    std::uint8_t* const oEnd = o + rawBytes;
    std::size_t prevD = 0;

    while (p < end) {
        const std::uint8_t op = *p;
        std::size_t l = 0;
        std::size_t m = 0;
        std::size_t d = 0;
        bool hasMatch = true;
        if (op == 0x06) {
            return end - p == 8 && o == oEnd;
        }
        if (op == 0x0E || op == 0x16) {
            ++p;
            continue;
        }
        if (undefinedOpcode(op)) {
            return false;
        }
        if (op == 0xE0) {
            if (end - p < 2) {
                return false;
            }
            l = std::size_t{p[1]} + 16;
            p += 2;
            hasMatch = false;
        } else if (op > 0xE0 && op <= 0xEF) {
            l = op & 0x0F;
            p += 1;
            hasMatch = false;
        } else if (op == 0xF0) {
            if (end - p < 2) {
                return false;
            }
            m = std::size_t{p[1]} + 16;
            d = prevD;
            p += 2;
        } else if (op > 0xF0) {
            m = op & 0x0F;
            d = prevD;
            p += 1;
        } else if (op >= 0xA0 && op <= 0xBF) {
            if (end - p < 3) {
                return false;
            }
            // The low two bits of w finish the match length and the rest is the distance: op 0xA9
            // with w 0x0016 gives l 1, m 9 and d 5.
            const std::size_t w = std::size_t{p[1]} | (std::size_t{p[2]} << 8);
            l = (op >> 3) & 3;
            m = (((op & 7u) << 2) | (w & 3)) + 3;
            d = w >> 2;
            prevD = d;
            p += 3;
        } else {
            // The top two bits count literals, the middle three the match, and the low three pick
            // the distance form: 0x48, 0x05 gives one literal, then 4 bytes at distance 5.
            l = op >> 6;
            m = ((op >> 3) & 7u) + 3;
            const unsigned low = op & 7u;
            if (low == 7) {
                if (end - p < 3) {
                    return false;
                }
                d = std::size_t{p[1]} | (std::size_t{p[2]} << 8);
                prevD = d;
                p += 3;
            } else if (low == 6) {
                d = prevD;
                p += 1;
            } else {
                if (end - p < 2) {
                    return false;
                }
                d = (std::size_t{low} << 8) | p[1];
                prevD = d;
                p += 2;
            }
        }
        if (l > 0) {
            if (static_cast<std::size_t>(end - p) < l || static_cast<std::size_t>(oEnd - o) < l) {
                return false;
            }
            std::memcpy(o, p, l);
            o += l;
            p += l;
        }
        if (!hasMatch) {
            continue;
        }
        // A distance of 0 also covers the previous-distance kinds before any distance was set.
        if (d == 0 || d > static_cast<std::size_t>(o - begin) || static_cast<std::size_t>(oEnd - o) < m) {
            return false;
        }
        // Copied byte by byte because the ranges overlap when d < m: d 1 with m 4 repeats the last
        // byte four times.
        const std::uint8_t* src = o - d;
        for (std::size_t i = 0; i < m; ++i) {
            o[i] = src[i];
        }
        o += m;
    }
    return false;
}

}  // namespace tarnwick::codec
