/*
 * Fixes the stream's magic numbers, block limits and symbol tables at compile time, and gives the
 * codec byte access that does not depend on the host. Literal run, match length and distance
 * values each map to a symbol, which names a base, plus extra bits that hold the offset from it.
 * The distance tables are computed in order, extra bits first, because the bases are sums over
 * them.
 */
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Constants of the LZFSE stream format and the little-endian loads and stores
// that every part of the codec shares.
namespace tarnwick::codec::LzfseFormat {

// The low byte is stored first, so this value lands in the stream as 62 76 78 24.
inline constexpr std::uint32_t magicEnd = 0x24787662;         // "bvx$"
inline constexpr std::uint32_t magicStored = 0x2d787662;      // "bvx-"
inline constexpr std::uint32_t magicLzvn = 0x6e787662;        // "bvxn"
inline constexpr std::uint32_t magicV1 = 0x31787662;          // "bvx1"
inline constexpr std::uint32_t magicV2 = 0x32787662;          // "bvx2"

inline constexpr std::size_t v1HeaderSize = 772;
inline constexpr std::size_t v2FixedHeaderSize = 32;

// Buffer sizes of the reference decoder: blocks that claim more are refused,
// and the encoder stays below them so every conforming decoder takes its output.
inline constexpr std::uint32_t maxLiterals = 40000;
inline constexpr std::uint32_t maxMatches = 10000;

inline constexpr unsigned literalSymbols = 256;
inline constexpr unsigned lSymbols = 20;
inline constexpr unsigned mSymbols = 20;
inline constexpr unsigned dSymbols = 64;
inline constexpr unsigned literalStatesLog = 10;
inline constexpr unsigned lStatesLog = 6;
inline constexpr unsigned mStatesLog = 6;
inline constexpr unsigned dStatesLog = 8;

// The last symbol's base plus its largest offset: 60 + 255 = 315, and for maxM 312 + 2047 = 2359.
// BlockBuilder::add splits longer runs.
inline constexpr std::uint32_t maxL = 315;
inline constexpr std::uint32_t maxM = 2359;
inline constexpr std::uint32_t maxD = 262139;

// Ranges must abut without gaps: symbol 16 covers 16 to 19, symbol 17 covers 20 to 27.
inline constexpr std::array<std::uint8_t, lSymbols> lExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr std::array<std::uint32_t, lSymbols> lBase = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
inline constexpr std::array<std::uint8_t, mSymbols> mExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr std::array<std::uint32_t, mSymbols> mBase = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 24, 56, 312};

constexpr std::array<std::uint8_t, dSymbols> makeDExtraBits() {
    std::array<std::uint8_t, dSymbols> bits{};
    for (unsigned s = 0; s < dSymbols; ++s) {
        bits[s] = static_cast<std::uint8_t>(s >= 4 ? s / 4 : 0);
    }
    return bits;
}
inline constexpr std::array<std::uint8_t, dSymbols> dExtraBits = makeDExtraBits();

// Each base starts where the previous range ends: symbol 4 covers 4 and 5, so symbol 5 starts at
// 6. Base 0 stays zero, which the encoder uses to code a repeated distance.
constexpr std::array<std::uint32_t, dSymbols> makeDBase() {
    std::array<std::uint32_t, dSymbols> base{};
    for (unsigned s = 0; s + 1 < dSymbols; ++s) {
        base[s + 1] = base[s] + (1u << dExtraBits[s]);
    }
    return base;
}
inline constexpr std::array<std::uint32_t, dSymbols> dBase = makeDBase();
static_assert(dBase[63] == 229372 && dBase[63] + (1u << dExtraBits[63]) - 1 == maxD);

// Copying through memcpy allows unaligned addresses; sizeof(T) bytes must be readable at p.
template <typename T>
inline T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        T r = 0;
        for (std::size_t i = 0; i < sizeof v; ++i) {
            r = static_cast<T>((r << 8) | ((v >> (8 * i)) & 0xFF));
        }
        v = r;
    }
    return v;
}

inline std::uint16_t load16(const std::uint8_t* p) { return load<std::uint16_t>(p); }
inline std::uint32_t load32(const std::uint8_t* p) { return load<std::uint32_t>(p); }
inline std::uint64_t load64(const std::uint8_t* p) { return load<std::uint64_t>(p); }

// The argument's type sets how many bytes are written, so callers cast sizes to 32 bits first.
template <typename T>
inline void store(std::uint8_t* p, T v) {
    for (std::size_t i = 0; i < sizeof v; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace tarnwick::codec::LzfseFormat
