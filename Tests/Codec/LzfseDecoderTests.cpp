#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LzfseTestData.hpp"
#include "Codec/Lzfse.hpp"
#include "Codec/LzfseDecoder.hpp"
#include "Codec/LzfseFormat.hpp"

using tarnwick::codec::Lzfse;
using tarnwick::codec::LzfseDecoder;
using namespace tarnwick::test;
namespace F = tarnwick::codec::LzfseFormat;

TEST(LzfseDecoder, EveryManifestVectorDecodesOrIsRejected) {
    const auto rows = lzfseManifest();
    ASSERT_GE(rows.size(), 30u) << "vectors not found at " << lzfseVectorDir();
    std::size_t valid = 0;
    std::size_t rejected = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto stream = readVectorFile(lzfseVectorDir() / (row.name + ".lzfse"));
        ASSERT_EQ(std::to_string(stream.size()), row.encodedLength);
        if (row.kind == "must-reject") {
            std::vector<std::uint8_t> out(4 << 20);
            EXPECT_FALSE(LzfseDecoder::decode(stream, out).has_value());
            ++rejected;
            continue;
        }
        const auto raw = readVectorFile(lzfseVectorDir() / (row.name + ".raw"));
        ASSERT_EQ(std::to_string(raw.size()), row.rawLength);
        // An exact-size buffer must suffice; one byte less must fail rather than truncate.
        std::vector<std::uint8_t> out(raw.size());
        const auto result = LzfseDecoder::decode(stream, out);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->written, raw.size());
        EXPECT_TRUE(out == raw);
        const std::size_t trailing = row.name == "trailing-garbage" ? 8 : 0;
        EXPECT_EQ(result->consumed, stream.size() - trailing);
        if (!raw.empty()) {
            std::vector<std::uint8_t> small(raw.size() - 1);
            EXPECT_FALSE(Lzfse::decode(stream, small).has_value());
        }
        ++valid;
    }
    EXPECT_EQ(rejected, 9u);
    EXPECT_GE(valid, 26u);
}

TEST(LzfseDecoder, EveryTruncationOfAStreamIsRejected) {
    for (const std::string name : {"text-10k", "lzvn-allops", "concat-types", "v1-text-10k", "zeros-64k"}) {
        SCOPED_TRACE(name);
        const auto stream = readVectorFile(lzfseVectorDir() / (name + ".lzfse"));
        const auto raw = readVectorFile(lzfseVectorDir() / (name + ".raw"));
        ASSERT_FALSE(stream.empty());
        std::vector<std::uint8_t> out(raw.size() + 1024);
        for (std::size_t cut = 0; cut < stream.size(); ++cut) {
            std::vector<std::uint8_t> part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
            ASSERT_FALSE(LzfseDecoder::decode(part, out).has_value()) << "cut at " << cut;
        }
    }
}

TEST(LzfseDecoder, SingleByteCorruptionsNeverOverrun) {
    // Every outcome is allowed except a sanitizer report: flip each byte of a few streams.
    for (const std::string name : {"text-4096", "lzvn-mix", "v1-text-10k"}) {
        SCOPED_TRACE(name);
        const auto stream = readVectorFile(lzfseVectorDir() / (name + ".lzfse"));
        std::vector<std::uint8_t> out(1 << 20);
        for (std::size_t i = 0; i < stream.size(); ++i) {
            auto bad = stream;
            bad[i] ^= static_cast<std::uint8_t>(0x5A + i);
            const auto result = LzfseDecoder::decode(bad, out);
            if (result) {
                EXPECT_LE(result->written, out.size());
                EXPECT_LE(result->consumed, bad.size());
            }
        }
    }
}

TEST(LzfseDecoder, EmptyAndMagicOnlyInputs) {
    std::vector<std::uint8_t> out(16);
    EXPECT_FALSE(LzfseDecoder::decode({}, out).has_value());
    const std::vector<std::uint8_t> end = {'b', 'v', 'x', '$'};
    const auto result = LzfseDecoder::decode(end, out);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (LzfseDecoder::Result{0, 4}));
    const std::vector<std::uint8_t> unknown = {'b', 'v', 'x', '3', 0, 0, 0, 0};
    EXPECT_FALSE(LzfseDecoder::decode(unknown, out).has_value());
}

namespace {

// A stream of "abcdefgh" stored, then a bvx1 block of two triples (no
// literals, 4 bytes at distance 1 each) whose only L symbol (value 0) has
// frequency `lFrequency`, and bvx$. M and D take all their states and read no
// bits. With frequency 1 the L state moves from 0 to the 6 bits at the top of
// the payload's last byte; with 64 it reads nothing and stays 0.
std::vector<std::uint8_t> twoTripleStream(std::uint16_t lFrequency, std::uint8_t nextLState) {
    std::vector<std::uint8_t> s = {'b', 'v', 'x', '-', 8, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const std::size_t at = s.size();
    constexpr std::size_t header = F::v1HeaderSize;
    constexpr std::size_t payload = 8;
    s.resize(at + header + payload);
    F::store(s.data() + at, F::magicV1);
    F::store<std::uint32_t>(s.data() + at + 4, 8);  // raw bytes
    F::store<std::uint32_t>(s.data() + at + 8, payload);
    F::store<std::uint32_t>(s.data() + at + 16, 2);  // matches
    F::store<std::uint32_t>(s.data() + at + 24, payload);
    const std::size_t freq = at + 50;
    F::store(s.data() + freq, lFrequency);                            // L symbol 0: value 0
    F::store<std::uint16_t>(s.data() + freq + 2 * (20 + 4), 64);        // M symbol 4: value 4
    F::store<std::uint16_t>(s.data() + freq + 2 * (20 + 20 + 1), 256);  // D symbol 1: distance 1
    s[at + header + payload - 1] = static_cast<std::uint8_t>(nextLState << 2);
    s.insert(s.end(), {'b', 'v', 'x', '$'});
    return s;
}

}  // namespace

TEST(LzfseDecoder, AStateBeyondTheFrequencySumIsRejected) {
    // The tables are kept between blocks: a table with every L state used
    // leaves valid entries at states 1 to 63 behind, and a later table with
    // one used state must not let its state 5 or 63 reach them.
    std::vector<std::uint8_t> out(32);
    const auto full = LzfseDecoder::decode(twoTripleStream(64, 5), out);
    ASSERT_TRUE(full.has_value());
    ASSERT_EQ(full->written, 16u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 16), "abcdefghhhhhhhhh");

    const auto used = LzfseDecoder::decode(twoTripleStream(1, 0), out);
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(used->written, 16u);
    EXPECT_FALSE(LzfseDecoder::decode(twoTripleStream(1, 5), out).has_value());
    EXPECT_FALSE(LzfseDecoder::decode(twoTripleStream(1, 63), out).has_value());
}
