#include "Codec/LzvnEncoder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tarnwick::codec {

namespace {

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

// Opcode bytes of a literal run or of a repeat match of `count` bytes: both go
// out in pieces of at most 271, and a piece of 16 or more takes two bytes.
std::size_t runOpsCost(std::size_t count) {
    std::size_t cost = 0;
    while (count > 0) {
        const std::size_t take = std::min<std::size_t>(count, 271);
        cost += take >= 16 ? 2 : 1;
        count -= take;
    }
    return cost;
}

enum class FirstOp { repeat, small, medium, large };

struct MatchPlan {
    std::size_t carried = 0;  // literals that ride in the match's first op
    FirstOp op = FirstOp::large;
    std::size_t first = 0;    // match bytes of the first op; 0 for a bare repeat match
    std::size_t cost = SIZE_MAX;
};

// The cheapest way to write l literals and a match of m at distance d: up to
// three literals can ride in the first match op, which then carries fewer
// match bytes (M <= 10 - 2L keeps its opcode byte out of the other kinds); a
// medium op carries up to 34; what is left goes out at the previous distance.
MatchPlan planMatch(std::size_t l, std::size_t m, std::uint32_t d, std::uint32_t prevD) {
    MatchPlan best;
    for (std::size_t c = 0; c <= std::min<std::size_t>(l, 3); ++c) {
        const std::size_t literalCost = runOpsCost(l - c);
        auto consider = [&](FirstOp op, std::size_t header, std::size_t first) {
            const std::size_t cost = literalCost + header + runOpsCost(m - first);
            if (cost < best.cost) {
                best = {c, op, first, cost};
            }
        };
        const std::size_t shortFirst = std::min(m, 10 - 2 * c);
        if (d == prevD) {
            // A previous-distance op needs a literal; without one the match is a bare repeat.
            c == 0 ? consider(FirstOp::repeat, 0, 0) : consider(FirstOp::repeat, 1, shortFirst);
            continue;
        }
        if (d < 1536) {
            consider(FirstOp::small, 2, shortFirst);
        }
        if (d < 16384) {
            consider(FirstOp::medium, 3, std::min<std::size_t>(m, 34));
        }
        consider(FirstOp::large, 3, shortFirst);
    }
    return best;
}

}  // namespace

void LzvnEncoder::encode(std::span<const std::uint8_t> src, std::span<const LzfseMatchFinder::Sequence> sequences,
                         std::vector<std::uint8_t>& out) {
    const std::uint8_t* p = src.data();
    std::uint32_t prevD = 0;
    for (const auto& seq : sequences) {
        const std::size_t l = seq.literals;
        if (seq.matchLength == 0) {
            putLiterals(p, l, out);
            p += l;
            continue;
        }
        const std::size_t m = seq.matchLength;
        const std::uint32_t d = seq.distance;
        const MatchPlan plan = planMatch(l, m, d, prevD);
        putLiterals(p, l - plan.carried, out);
        p += l - plan.carried;
        const std::size_t c = plan.carried;
        const auto cc = static_cast<std::uint8_t>(c << 6);
        const std::size_t first = plan.first;
        switch (plan.op) {
        case FirstOp::repeat:
            if (first != 0) {
                out.push_back(static_cast<std::uint8_t>(cc | ((first - 3) << 3) | 6));
            }
            break;
        case FirstOp::small:
            out.push_back(static_cast<std::uint8_t>(cc | ((first - 3) << 3) | (d >> 8)));
            out.push_back(static_cast<std::uint8_t>(d & 0xFF));
            break;
        case FirstOp::medium: {
            const std::size_t w = (std::size_t{d} << 2) | ((first - 3) & 3);
            out.push_back(static_cast<std::uint8_t>(0xA0 | (c << 3) | ((first - 3) >> 2)));
            out.push_back(static_cast<std::uint8_t>(w & 0xFF));
            out.push_back(static_cast<std::uint8_t>(w >> 8));
            break;
        }
        case FirstOp::large:
            out.push_back(static_cast<std::uint8_t>(cc | ((first - 3) << 3) | 7));
            out.push_back(static_cast<std::uint8_t>(d & 0xFF));
            out.push_back(static_cast<std::uint8_t>(d >> 8));
            break;
        }
        out.insert(out.end(), p, p + c);
        p += c;
        putRepeatMatch(m - first, out);
        prevD = d;
        p += m;
    }
    out.push_back(0x06);
    out.insert(out.end(), 7, 0);
}

}  // namespace tarnwick::codec
