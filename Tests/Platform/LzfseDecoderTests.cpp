/*
 * Runs the LZFSE decoder over stored vectors and over damaged or tiny streams. The manifest drives
 * the main test: a row either must be rejected or must decode to the bytes of its .raw file. The
 * other tests cut streams short, alter single bytes and feed hand-made input, checking that
 * decoding fails or that its counts stay within the buffers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LzfseTestData.hpp"
#include "Platform/Lzfse.hpp"
#include "Platform/LzfseDecoder.hpp"

using tarnwick::sys::Lzfse;
using tarnwick::sys::LzfseDecoder;
using namespace tarnwick::test;

TEST(LzfseDecoder, EveryManifestVectorDecodesOrIsRejected) {
    const auto rows = lzfseManifest();
    // Without this floor, an empty manifest would skip the loop and its checks.
    ASSERT_GE(rows.size(), 30u) << "vectors not found at " << lzfseVectorDir();
    std::size_t valid = 0;
    std::size_t rejected = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto stream = readVectorFile(lzfseVectorDir() / (row.name + ".lzfse"));
        // The manifest keeps lengths as text, so the size is turned into a string to compare.
        ASSERT_EQ(std::to_string(stream.size()), row.encodedLength);
        if (row.kind == "must-reject") {
            // The 4 MiB of room makes it unlikely that a short buffer, not the bad stream, causes
            // the failure.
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
        // This vector carries 8 extra bytes after its end, and consumed must stop before them: a
        // 100-byte file would give 92.
        const std::size_t trailing = row.name == "trailing-garbage" ? 8 : 0;
        EXPECT_EQ(result->consumed, stream.size() - trailing);
        // Empty output has no smaller buffer to try, and size() - 1 would wrap round to a huge
        // value.
        if (!raw.empty()) {
            std::vector<std::uint8_t> small(raw.size() - 1);
            EXPECT_FALSE(Lzfse::decode(stream, small).has_value());
        }
        ++valid;
    }
    // This count is exact, so adding a must-reject vector means changing it, while the valid count
    // is only a lower bound.
    EXPECT_EQ(rejected, 9u);
    EXPECT_GE(valid, 26u);
}

TEST(LzfseDecoder, EveryTruncationOfAStreamIsRejected) {
    for (const std::string name : {"text-10k", "lzvn-allops", "concat-types", "v1-text-10k", "zeros-64k"}) {
        SCOPED_TRACE(name);
        const auto stream = readVectorFile(lzfseVectorDir() / (name + ".lzfse"));
        const auto raw = readVectorFile(lzfseVectorDir() / (name + ".raw"));
        ASSERT_FALSE(stream.empty());
        // The spare 1024 bytes rule out lack of room as the reason a cut stream fails.
        std::vector<std::uint8_t> out(raw.size() + 1024);
        for (std::size_t cut = 0; cut < stream.size(); ++cut) {
            // Copying the prefix into its own vector lets a sanitizer notice reads past the cut,
            // which would otherwise land in the rest of the stream.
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
            // A fresh copy each time keeps the damage to one position.
            auto bad = stream;
            // The mask changes with the position and keeps its low 8 bits: 0x5A at 0, 0x5B at 1.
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
    // The end marker alone is a complete stream: nothing written, 4 bytes consumed.
    EXPECT_EQ(*result, (LzfseDecoder::Result{0, 4}));
    const std::vector<std::uint8_t> unknown = {'b', 'v', 'x', '3', 0, 0, 0, 0};
    EXPECT_FALSE(LzfseDecoder::decode(unknown, out).has_value());
}
