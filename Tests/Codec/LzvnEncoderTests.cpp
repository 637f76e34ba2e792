#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Codec/LzfseMatchFinder.hpp"
#include "Codec/LzvnDecoder.hpp"
#include "Codec/LzvnEncoder.hpp"
#include "Support/TestVolumes.hpp"

using tarnwick::codec::LzfseMatchFinder;
using tarnwick::codec::LzvnDecoder;
using tarnwick::codec::LzvnEncoder;
using Sequence = LzfseMatchFinder::Sequence;

namespace {

// The input the sequences describe: literals from seeded noise, matches
// copied forward byte by byte as a decoder does.
std::vector<std::uint8_t> inputFor(const std::vector<Sequence>& sequences) {
    std::size_t total = 0;
    for (const auto& s : sequences) {
        total += s.literals + s.matchLength;
    }
    const auto noise = tarnwick::test::seededBytes(total, 11);
    std::vector<std::uint8_t> out;
    for (const auto& s : sequences) {
        out.insert(out.end(), noise.begin() + static_cast<std::ptrdiff_t>(out.size()),
                   noise.begin() + static_cast<std::ptrdiff_t>(out.size() + s.literals));
        for (std::uint32_t i = 0; i < s.matchLength; ++i) {
            out.push_back(out[out.size() - s.distance]);
        }
    }
    return out;
}

std::vector<std::uint8_t> lzvnStream(const std::vector<std::uint8_t>& src, const std::vector<Sequence>& sequences) {
    std::vector<std::uint8_t> out;
    LzvnEncoder::encode(src, sequences, out);
    return out;
}

}  // namespace

// Each case follows a history of literals and a 4-byte match at distance 100
// (the previous distance). The bytes its sequence adds to the opcode stream
// must be the cheapest way to write it, and the stream must decode.
TEST(LzvnEncoder, WritesEachMatchWithItsCheapestOpcodes) {
    struct Case {
        const char* what;
        Sequence sequence;
        std::size_t opcodeBytes;  // without the literal bytes themselves
    } const cases[] = {
        {"near match in a small-distance op", {0, 10, 1000}, 2},
        {"near match too long for one small op goes medium", {0, 30, 1000}, 3},
        {"medium op carries 34, the rest at the previous distance", {0, 40, 5000}, 4},
        {"medium op for 34 + 1", {0, 35, 16383}, 4},
        {"first distance past the small range", {0, 5, 1536}, 3},
        {"far match: large op then a small repeat", {0, 20, 40000}, 4},
        {"one literal rides in a small op", {1, 3, 1535}, 2},
        {"three literals with a 10-byte match", {3, 10, 1000}, 3},
        {"17 literals: 15 on their own, 2 ride with the match", {17, 4, 1000}, 3},
        {"16 literals: one rides, saving the large literal op", {16, 4, 1000}, 3},
        {"bare repeat of the previous distance", {0, 300, 100}, 4},
        {"literals and a repeat in one previous-distance op", {2, 6, 100}, 1},
        {"long run of literals before a match", {285, 8, 1000}, 3 + 2},
    };
    const Sequence history{41000, 4, 100};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Sequence> before{history, {5, 0, 0}};
        const std::vector<Sequence> with{history, c.sequence, {5, 0, 0}};
        const auto src = inputFor(with);
        const auto base = lzvnStream(inputFor(before), before);
        const auto out = lzvnStream(src, with);
        EXPECT_EQ(out.size() - base.size(), c.opcodeBytes + c.sequence.literals);

        std::vector<std::uint8_t> decoded(src.size(), 0xAA);
        ASSERT_TRUE(LzvnDecoder::decode(out, decoded, 0, src.size()));
        EXPECT_EQ(decoded, src);
    }
}
