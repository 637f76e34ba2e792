/*
 * Checks the LZFSE encoder on generated inputs and on vector files from disk. An encoded stream is
 * read back in two ways: the decoder must return the input, and a walk over the block headers must
 * find the block kinds that the input's size calls for. The round-trip cases share one helper that
 * makes both checks and bounds the size. The other cases pin exact block kinds, compare sizes with
 * the manifest, or compare the bytes produced on fresh and reused threads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "LzfseTestData.hpp"
#include "Codec/Lzfse.hpp"
#include "Codec/LzfseDecoder.hpp"
#include "Codec/LzfseFormat.hpp"
#include "Support/TestVolumes.hpp"

using tarnwick::codec::Lzfse;
using tarnwick::codec::LzfseDecoder;
using namespace tarnwick::test;
namespace F = tarnwick::codec::LzfseFormat;

namespace {

// The block magics of a stream, walked by their headers.
std::vector<std::string> blockKinds(const std::vector<std::uint8_t>& s) {
    // The kind is recorded before the magic is examined, so the end marker appears as the last
    // entry, and so does an unknown magic that stops the walk.
    std::vector<std::string> kinds;
    std::size_t at = 0;
    while (at + 4 <= s.size()) {
        const std::uint32_t magic = F::load32(s.data() + at);
        kinds.emplace_back(reinterpret_cast<const char*>(s.data() + at), 4);
        if (magic == F::magicEnd) {
            break;
        } else if (magic == F::magicStored) {
            // A stored block is 8 header bytes (magic and length) plus the raw bytes: 65536 bytes
            // of noise put the end marker at offset 65544.
            at += 8 + F::load32(s.data() + at + 4);
        } else if (magic == F::magicLzvn) {
            // The header has 12 bytes here, and the payload size is its third word, at offset 8.
            at += 12 + F::load32(s.data() + at + 8);
        } else if (magic == F::magicV2) {
            const std::uint64_t a = F::load64(s.data() + at + 8);
            const std::uint64_t b = F::load64(s.data() + at + 16);
            const std::uint64_t c = F::load64(s.data() + at + 24);
            // The block's extent is spread over packed fields: the header's own size in the low 32
            // bits of c, the literal payload in bits 20 to 39 of a, and the match payload in bits
            // 40 to 59 of b. All three are needed to land on the next magic.
            at += (c & 0xFFFFFFFF) + ((a >> 20) & 0xFFFFF) + ((b >> 40) & 0xFFFFF);
        } else {
            break;
        }
    }
    return kinds;
}

// Text that compresses well, made by letting each noise byte pick one of 18 words. Whole words are
// appended until the size is reached, so the last one may be cut by the resize.
std::vector<std::uint8_t> wordsText(std::size_t size, std::uint64_t seed) {
    static const char* const words[] = {"the ",   "of ",     "and ",  "compression ", "file ",  "block ",
                                        "stream ", "decoder ", "is ",  "a ",            "to ",    "in ",
                                        "resource ", "fork ",  "with ", "history ",     "match ", "literal\n"};
    // The extra byte keeps the modulus below from being zero when size is 0.
    const auto noise = seededBytes(size + 1, seed);
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (out.size() < size) {
        const std::string w = words[noise[i++ % noise.size()] % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

// Little-endian records with counters and small fields, like tables in binaries.
std::vector<std::uint8_t> records(std::size_t size, std::uint64_t seed) {
    // One noise byte per 16-byte record, rounded up: 100 bytes take 7 records, 112 bytes, which
    // the resize cuts back to 100.
    const auto noise = seededBytes(size / 16 + 1, seed);
    std::vector<std::uint8_t> out;
    for (std::uint32_t i = 0; out.size() < size; ++i) {
        const std::uint32_t fields[4] = {i * 16, 0x400000u + i * 24, noise[i % noise.size()], 0};
        for (const std::uint32_t f : fields) {
            for (int b = 0; b < 4; ++b) {
                out.push_back(static_cast<std::uint8_t>(f >> (8 * b)));
            }
        }
    }
    out.resize(size);
    return out;
}

// Encodes, decodes and walks the blocks of one input. A failed ASSERT leaves only this helper, so
// the caller goes on with its next input.
void expectRoundTrip(const std::vector<std::uint8_t>& input) {
    const auto encoded = Lzfse::encode(input);
    // The bound is the stored form: 8 bytes of block header and 4 of end marker.
    EXPECT_LE(encoded.size(), input.size() + 12);
    std::vector<std::uint8_t> decoded(input.size());
    const auto result = LzfseDecoder::decode(encoded, decoded);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->written, input.size());
    // The decoder must use up the whole stream, end marker included, so trailing bytes would fail
    // here.
    EXPECT_EQ(result->consumed, encoded.size());
    EXPECT_TRUE(decoded == input);

    const auto kinds = blockKinds(encoded);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "bvx$");
    // Block kinds depend on size: below 8 bytes stored only, below 4096 a single LZVN or stored
    // block, and from 4096 up a run of LZFSE or stored blocks without LZVN.
    if (input.size() < 8) {
        EXPECT_EQ(kinds, (std::vector<std::string>{"bvx-", "bvx$"}));
    } else if (input.size() < 4096) {
        EXPECT_TRUE(kinds.front() == "bvxn" || kinds.front() == "bvx-") << kinds.front();
        EXPECT_EQ(kinds.size(), 2u);
    } else {
        for (std::size_t i = 0; i + 1 < kinds.size(); ++i) {
            EXPECT_TRUE(kinds[i] == "bvx2" || kinds[i] == "bvx-") << kinds[i];
        }
    }
}

}  // namespace

TEST(LzfseEncoder, RoundTripsAcrossSizesAndContents) {
    // The sizes sit on both sides of the limits 8, 4096, 65536 and 1 MiB, where an off-by-one
    // would show.
    const std::vector<std::size_t> sizes = {0,    1,     2,     3,     4,     5,      6,      7,      8,
                                            9,    100,   1000,  3000,  4095,  4096,   4097,   10000,  65535,
                                            65536, 65537, 100000, 262144, 300000, 1 << 20, (1 << 20) + 7};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        expectRoundTrip(seededBytes(size, size + 1));
        expectRoundTrip(wordsText(size, size + 2));
        expectRoundTrip(records(size, size + 3));
        // A single repeated value is the extreme case of long matches.
        expectRoundTrip(std::vector<std::uint8_t>(size, 0));
    }
}

TEST(LzfseEncoder, RoundTripsFiveMebibytesOfMixedContent) {
    std::vector<std::uint8_t> input;
    for (std::uint64_t part = 0; input.size() < (5u << 20); ++part) {
        const auto chunk = part % 3 == 0 ? wordsText(700000, part) : part % 3 == 1 ? records(500000, part)
                                                                                  : seededBytes(300000, part);
        input.insert(input.end(), chunk.begin(), chunk.end());
    }
    // Eleven chunks reach 5,700,000 bytes, which are cut to 5,242,880. The copy below overwrites
    // the tail, so its source lies 5,142,880 bytes back.
    input.resize(5u << 20);
    // Repeats far back, beyond the longest distance a block may use.
    std::copy(input.begin(), input.begin() + 100000, input.end() - 100000);
    expectRoundTrip(input);
}

TEST(LzfseEncoder, ChoosesTheStoredFormWhenNothingIsSmaller) {
    // Noise gives no matches worth coding, so the result is exactly 65536 + 12 bytes in one stored
    // block.
    const auto random = seededBytes(65536, 9);
    const auto encoded = Lzfse::encode(random);
    EXPECT_EQ(encoded.size(), random.size() + 12);
    EXPECT_EQ(blockKinds(encoded), (std::vector<std::string>{"bvx-", "bvx$"}));
    const auto compressible = wordsText(5000, 1);
    EXPECT_EQ(blockKinds(Lzfse::encode(compressible)), (std::vector<std::string>{"bvx2", "bvx$"}));
    const auto small = wordsText(3000, 1);
    EXPECT_EQ(blockKinds(Lzfse::encode(small)), (std::vector<std::string>{"bvxn", "bvx$"}));
}

TEST(LzfseEncoder, EveryVectorInputRoundTripsNoLargerThanStored) {
    // Stored form: an uncompressed block (magic and length) and the end marker.
    constexpr std::size_t storedOverhead = 12;
    // Counts the rows used, so that a manifest whose kinds no longer match the filter fails
    // instead of passing without a check.
    std::size_t checked = 0;
    for (const auto& row : lzfseManifest()) {
        if (row.kind != "ref-encoded") {
            continue;
        }
        SCOPED_TRACE(row.name);
        const auto raw = readVectorFile(lzfseVectorDir() / (row.name + ".raw"));
        // A vector file that differs in length from its manifest row stops the test before its
        // sizes are compared.
        ASSERT_EQ(std::to_string(raw.size()), row.rawLength);
        expectRoundTrip(raw);
        const auto ours = Lzfse::encode(raw);
        EXPECT_LE(ours.size(), raw.size() + storedOverhead);
        std::printf("%-16s raw %8zu  reference %8s  ours %8zu\n", row.name.c_str(), raw.size(),
                    row.encodedLength.c_str(), ours.size());
        ++checked;
    }
    EXPECT_GE(checked, 15u);
}

TEST(LzfseEncoder, OutputDoesNotDependOnEarlierCalls) {
    // The match tables stay with the thread between calls, sized and typed by
    // the input (16-bit positions up to 64 KiB, 32-bit beyond, wrapping past
    // the longest distance); nothing of one input may leak into the next.
    const std::vector<std::vector<std::uint8_t>> inputs = {
        wordsText(65536, 21), records(65536, 22), wordsText(10000, 23), seededBytes(5000, 24),
        wordsText(300000, 25), records(100000, 26), wordsText(65536, 27)};
    std::vector<std::vector<std::uint8_t>> fresh;
    for (const auto& input : inputs) {
        std::vector<std::uint8_t> encoded;
        // The join comes before the push, since the thread writes to a local of this loop.
        std::thread([&] { encoded = Lzfse::encode(input); }).join();  // a new thread starts with empty tables
        fresh.push_back(std::move(encoded));
    }
    // One thread does all 14 encodes. The second round runs backwards, so inputs follow other
    // neighbours than in the first, large after small as well as small after large, and the last
    // input is encoded twice in a row.
    std::thread([&] {
        for (std::size_t round = 0; round < 2; ++round) {
            for (std::size_t k = 0; k < inputs.size(); ++k) {
                const std::size_t i = round == 0 ? k : inputs.size() - 1 - k;
                EXPECT_EQ(Lzfse::encode(inputs[i]), fresh[i]) << "input " << i << ", round " << round;
            }
        }
    }).join();
}

TEST(LzfseEncoder, CodedVectorsAreNoLargerThanTheReferenceEncodersOutput) {
    // Quality guard on the LZFSE path (4096 bytes and up): the reference
    // encoder's sizes are in the manifest.
    std::size_t checked = 0;
    for (const auto& row : lzfseManifest()) {
        // The kind is tested first because rawLength can be "-", on which std::stoul throws.
        if (row.kind != "ref-encoded" || std::stoul(row.rawLength) < 4096) {
            continue;
        }
        SCOPED_TRACE(row.name);
        const auto raw = readVectorFile(lzfseVectorDir() / (row.name + ".raw"));
        // The limit holds for each vector by itself: a gain on one cannot make up for a loss on
        // another.
        EXPECT_LE(Lzfse::encode(raw).size(), std::stoul(row.encodedLength));
        ++checked;
    }
    EXPECT_GE(checked, 6u);
}
