/*
 * Writes parsed sequences as an LZVN stream. For each match it picks an opcode by distance and
 * length, with up to three literals inside it, and spills the remaining length into repeat opcodes
 * that reuse the distance just sent. The sequences must cover the source in order, because one
 * pointer walks it to find the literals.
 */
#include "Platform/LzvnEncoder.hpp"

#include <algorithm>
#include <cstddef>

namespace tarnwick::sys {

namespace {

// Long runs are split at 271, which is 16 plus the largest byte. A run of 300 becomes E0 FF with
// 271 literals, then E0 0D with 29.
void putLiterals(const std::uint8_t* p, std::size_t count, std::vector<std::uint8_t>& out) {
    while (count > 0) {
        const std::size_t take = std::min<std::size_t>(count, 271);
        if (take >= 16) {
            out.push_back(0xE0);
            out.push_back(static_cast<std::uint8_t>(take - 16));
        } else {
            out.push_back(static_cast<std::uint8_t>(0xE0 | take));
        }
        out.insert(out.end(), p, p + take);
        p += take;
        count -= take;
    }
}

// What is left of a match after its first opcode, at the previous distance.
void putRepeatMatch(std::size_t m, std::vector<std::uint8_t>& out) {
    while (m > 0) {
        if (m >= 16) {
            const std::size_t take = std::min<std::size_t>(m, 271);
            out.push_back(0xF0);
            out.push_back(static_cast<std::uint8_t>(take - 16));
            m -= take;
        } else {
            out.push_back(static_cast<std::uint8_t>(0xF0 | m));
            m = 0;
        }
    }
}

}  // namespace

void LzvnEncoder::encode(std::span<const std::uint8_t> src, std::span<const LzfseMatchFinder::Sequence> sequences,
                         std::vector<std::uint8_t>& out) {
    const std::uint8_t* p = src.data();
    std::uint32_t prevD = 0;
    for (const auto& seq : sequences) {
        std::size_t l = seq.literals;
        if (seq.matchLength == 0) {
            putLiterals(p, l, out);
            p += l;
            continue;
        }
        // Up to three literals ride in the match opcode; longer runs go first on their own.
        if (l > 3) {
            putLiterals(p, l, out);
            p += l;
            l = 0;
        }
        const std::uint8_t* lits = p;
        p += l;
        std::size_t m = seq.matchLength;
        const std::uint32_t d = seq.distance;
        const auto ll = static_cast<std::uint8_t>(l << 6);
        // The three-bit length field holds up to 7 with no literals but only 1 with three, so the
        // first opcode covers 10 bytes down to 4.
        const std::size_t firstMax = 10 - 2 * l;  // keeps the opcode byte out of the other kinds
        // With no literals and a length of 3, the form below would come out as 0x06, the byte that
        // ends the stream.
        if (d == prevD && l == 0) {
            putRepeatMatch(m, out);
            p += m;
            continue;
        }
        if (d == prevD) {
            const std::size_t first = std::min(m, firstMax);
            out.push_back(static_cast<std::uint8_t>(ll | ((first - 3) << 3) | 6));
            out.insert(out.end(), lits, lits + l);
            putRepeatMatch(m - first, out);
        } else if (d < 1536) {
            const std::size_t first = std::min(m, firstMax);
            // d >> 8 is at most 5 here, which leaves 6 to mean the previous distance and 7 a full
            // 16-bit one.
            out.push_back(static_cast<std::uint8_t>(ll | ((first - 3) << 3) | (d >> 8)));
            out.push_back(static_cast<std::uint8_t>(d & 0xFF));
            out.insert(out.end(), lits, lits + l);
            putRepeatMatch(m - first, out);
        } else if (d < 16384 && m > firstMax && m <= 34) {
            // Takes the whole match in one three-byte opcode: five bits of length and 14 of
            // distance. With d = 2000, m = 20 and no literals, w is 8001 and the bytes are A4 41
            // 1F.
            const std::size_t w = (std::size_t{d} << 2) | ((m - 3) & 3);
            out.push_back(static_cast<std::uint8_t>(0xA0 | (l << 3) | ((m - 3) >> 2)));
            out.push_back(static_cast<std::uint8_t>(w & 0xFF));
            out.push_back(static_cast<std::uint8_t>(w >> 8));
            out.insert(out.end(), lits, lits + l);
        } else {
            // The distance has only two bytes here, so it must not exceed 65535.
            const std::size_t first = std::min(m, firstMax);
            out.push_back(static_cast<std::uint8_t>(ll | ((first - 3) << 3) | 7));
            out.push_back(static_cast<std::uint8_t>(d & 0xFF));
            out.push_back(static_cast<std::uint8_t>(d >> 8));
            out.insert(out.end(), lits, lits + l);
            putRepeatMatch(m - first, out);
        }
        prevD = d;
        p += m;
    }
    // The end marker is eight bytes long, this opcode and seven zeros.
    out.push_back(0x06);
    out.insert(out.end(), 7, 0);
}

}  // namespace tarnwick::sys
