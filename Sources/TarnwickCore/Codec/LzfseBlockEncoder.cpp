#include "Codec/LzfseBlockEncoder.hpp"

#include <array>
#include <bit>
#include <cstddef>

#include "Codec/FseEncoderTable.hpp"
#include "Codec/LzfseBitWriter.hpp"
#include "Codec/LzfseFormat.hpp"

namespace tarnwick::codec {

namespace F = LzfseFormat;

namespace {

template <std::size_t Size, std::size_t Symbols>
constexpr std::array<std::uint8_t, Size> makeSymbolOf(const std::array<std::uint32_t, Symbols>& base) {
    std::array<std::uint8_t, Size> symbolOf{};
    std::size_t s = 0;
    for (std::size_t v = 0; v < Size; ++v) {
        while (s + 1 < Symbols && base[s + 1] <= v) {
            ++s;
        }
        symbolOf[v] = static_cast<std::uint8_t>(s);
    }
    return symbolOf;
}

constexpr auto lSymbolOf = makeSymbolOf<F::maxL + 1>(F::lBase);
constexpr auto mSymbolOf = makeSymbolOf<F::maxM + 1>(F::mBase);

inline unsigned dSymbolOf(std::uint32_t d) {
    if (d < 4) {
        return d;
    }
    const unsigned g = static_cast<unsigned>(std::bit_width((d + 4) >> 2)) - 1;
    const std::uint32_t groupBase = 4 * ((1u << g) - 1);
    return 4 * g + ((d - groupBase) >> g);
}

// Masks of the low n bits, n up to the largest state bit count (10).
constexpr std::array<std::uint32_t, 17> lowMask = [] {
    std::array<std::uint32_t, 17> masks{};
    for (unsigned n = 0; n < masks.size(); ++n) {
        masks[n] = (1u << n) - 1;
    }
    return masks;
}();

// Packs one frequency with the variable-length code of v2 headers.
inline void writeFrequency(LzfseBitWriter& w, std::uint32_t v) {
    if (v < 2) {
        w.write(v << 1, 2);
    } else if (v < 4) {
        w.write(0b001 | ((v - 2) << 2), 3);
    } else if (v < 8) {
        w.write(0b011 | ((v - 4) << 3), 5);
    } else if (v < 24) {
        w.write(0b0111 | ((v - 8) << 4), 8);
    } else {
        w.write(0b1111 | ((v - 24) << 4), 14);
    }
}

}  // namespace

std::size_t LzfseBlockEncoder::bound(std::size_t literals, std::size_t triples) {
    // 14 bits per frequency, 10 per literal (plus padding to 4), 54 per
    // triple, the 8-byte LMD prefix, and 8 bytes of slack for each stream's
    // whole-word stores.
    return F::v2FixedHeaderSize + 640 + (literals + 3) * 10 / 8 + 1 + 8 + 8 + triples * 7 + 1 + 8;
}

std::size_t LzfseBlockEncoder::encode(std::span<const std::uint8_t> literals, std::span<const Triple> triples,
                                      std::uint32_t rawBytes, std::uint8_t* const block) {
    // The literal count is rounded up to a multiple of 4 with zero bytes, as
    // decoders of reference streams expect; the padding is never consumed.
    const std::size_t nLiterals = (literals.size() + 3) & ~std::size_t{3};
    const std::uint8_t* const lit = literals.data();
    const std::size_t whole = literals.size() & ~std::size_t{3};

    // Four tables, so that runs of one byte value do not wait on their own stores.
    std::array<std::array<std::uint32_t, F::literalSymbols>, 4> counts{};
    for (std::size_t i = 0; i < whole; i += 4) {
        ++counts[0][lit[i]];
        ++counts[1][lit[i + 1]];
        ++counts[2][lit[i + 2]];
        ++counts[3][lit[i + 3]];
    }
    for (std::size_t i = whole; i < literals.size(); ++i) {
        ++counts[0][lit[i]];
    }
    std::array<std::uint32_t, F::literalSymbols> literalCount{};
    for (std::size_t s = 0; s < F::literalSymbols; ++s) {
        literalCount[s] = counts[0][s] + counts[1][s] + counts[2][s] + counts[3][s];
    }
    literalCount[0] += static_cast<std::uint32_t>(nLiterals - literals.size());
    std::array<std::uint32_t, F::lSymbols> lCount{};
    std::array<std::uint32_t, F::mSymbols> mCount{};
    std::array<std::uint32_t, F::dSymbols> dCount{};
    for (const Triple& t : triples) {
        ++lCount[lSymbolOf[t.l]];
        ++mCount[mSymbolOf[t.m]];
        ++dCount[dSymbolOf(t.d)];
    }

    std::array<std::uint16_t, F::literalSymbols> literalFreq{};
    std::array<std::uint16_t, F::lSymbols> lFreq{};
    std::array<std::uint16_t, F::mSymbols> mFreq{};
    std::array<std::uint16_t, F::dSymbols> dFreq{};
    FseEncoderTable::normalize(literalCount, F::literalStatesLog, literalFreq);
    FseEncoderTable::normalize(lCount, F::lStatesLog, lFreq);
    FseEncoderTable::normalize(mCount, F::mStatesLog, mFreq);
    FseEncoderTable::normalize(dCount, F::dStatesLog, dFreq);
    std::array<FseEncoderTable::Symbol, F::literalSymbols> literalSym{};
    std::array<FseEncoderTable::Symbol, F::lSymbols> lSym{};
    std::array<FseEncoderTable::Symbol, F::mSymbols> mSym{};
    std::array<FseEncoderTable::Symbol, F::dSymbols> dSym{};
    FseEncoderTable::build(literalFreq, F::literalStatesLog, literalSym);
    FseEncoderTable::build(lFreq, F::lStatesLog, lSym);
    FseEncoderTable::build(mFreq, F::mStatesLog, mSym);
    FseEncoderTable::build(dFreq, F::dStatesLog, dSym);

    LzfseBitWriter tables(block + F::v2FixedHeaderSize);
    for (const auto f : lFreq) writeFrequency(tables, f);
    for (const auto f : mFreq) writeFrequency(tables, f);
    for (const auto f : dFreq) writeFrequency(tables, f);
    for (const auto f : literalFreq) writeFrequency(tables, f);
    int unusedBits = 0;
    const std::size_t headerSize = F::v2FixedHeaderSize + tables.finish(unusedBits);

    // Both streams are written from the last symbol to the first, so that the
    // decoder, reading backward, meets them in order. Every decoder state
    // starts at 0; the encoder keeps N + state.
    constexpr std::uint32_t literalStates = 1u << F::literalStatesLog;
    std::uint32_t s0 = literalStates;
    std::uint32_t s1 = literalStates;
    std::uint32_t s2 = literalStates;
    std::uint32_t s3 = literalStates;
    LzfseBitWriter literalWriter(block + headerSize);
    auto putLiteral = [&](std::uint32_t& state, std::uint8_t b) {
        const std::uint32_t old = state;
        const unsigned nbits = FseEncoderTable::step(literalSym[b], state);
        literalWriter.add(old & lowMask[nbits], nbits);
    };
    // The padding (fewer than 4 zero bytes) goes first, then whole groups of
    // four, so that the state of each literal is fixed by its position.
    if (nLiterals > whole) {
        // Literal i goes with state i mod 4; the last group is the partial
        // literals followed by zero padding up to index whole + 3.
        const std::size_t have = literals.size() - whole;
        putLiteral(s3, 0);
        putLiteral(s2, have > 2 ? lit[whole + 2] : 0);
        putLiteral(s1, have > 1 ? lit[whole + 1] : 0);
        putLiteral(s0, lit[whole]);
        literalWriter.flush();
    }
    for (std::size_t i = whole; i > 0; i -= 4) {
        putLiteral(s3, lit[i - 1]);
        putLiteral(s2, lit[i - 2]);
        putLiteral(s1, lit[i - 3]);
        putLiteral(s0, lit[i - 4]);
        literalWriter.flush();
    }
    int literalBits = 0;
    const std::size_t literalPayload = literalWriter.finish(literalBits);

    std::uint32_t lState = 1u << F::lStatesLog;
    std::uint32_t mState = 1u << F::mStatesLog;
    std::uint32_t dState = 1u << F::dStatesLog;
    LzfseBitWriter lmdWriter(block + headerSize + literalPayload);
    lmdWriter.add(0, 32);
    lmdWriter.flush();
    lmdWriter.add(0, 32);
    lmdWriter.flush();
    // One value's field: its state bits above its extra bits, since the
    // decoder reads the state bits first.
    auto field = [](const FseEncoderTable::Symbol& sym, std::uint32_t& state, std::uint32_t extra, unsigned extraBits,
                    unsigned& width) {
        const std::uint32_t old = state;
        const unsigned nbits = FseEncoderTable::step(sym, state);
        width = nbits + extraBits;
        return extra | (std::uint64_t{old & lowMask[nbits]} << extraBits);
    };
    for (std::size_t i = triples.size(); i-- > 0;) {
        const Triple& t = triples[i];
        unsigned dn;
        unsigned mn;
        unsigned ln;
        const unsigned ds = dSymbolOf(t.d);
        const std::uint64_t d = field(dSym[ds], dState, t.d - F::dBase[ds], F::dExtraBits[ds], dn);
        const unsigned ms = mSymbolOf[t.m];
        const std::uint64_t m = field(mSym[ms], mState, t.m - F::mBase[ms], F::mExtraBits[ms], mn);
        const unsigned ls = lSymbolOf[t.l];
        const std::uint64_t l = field(lSym[ls], lState, t.l - F::lBase[ls], F::lExtraBits[ls], ln);
        // At most 23 + 17 + 14 bits.
        lmdWriter.add(d | (m << dn) | (l << (dn + mn)), dn + mn + ln);
        lmdWriter.flush();
    }
    int lmdBits = 0;
    const std::size_t lmdPayload = lmdWriter.finish(lmdBits);

    const std::uint64_t a = nLiterals | (std::uint64_t{literalPayload} << 20) |
                            (std::uint64_t{triples.size()} << 40) | (std::uint64_t(literalBits + 7) << 60);
    const std::uint64_t b = std::uint64_t{s0 - literalStates} | (std::uint64_t{s1 - literalStates} << 10) |
                            (std::uint64_t{s2 - literalStates} << 20) | (std::uint64_t{s3 - literalStates} << 30) |
                            (std::uint64_t{lmdPayload} << 40) | (std::uint64_t(lmdBits + 7) << 60);
    const std::uint64_t c = std::uint64_t{headerSize} | (std::uint64_t{lState - (1u << F::lStatesLog)} << 32) |
                            (std::uint64_t{mState - (1u << F::mStatesLog)} << 42) |
                            (std::uint64_t{dState - (1u << F::dStatesLog)} << 52);
    F::store(block, F::magicV2);
    F::store(block + 4, rawBytes);
    F::store(block + 8, a);
    F::store(block + 16, b);
    F::store(block + 24, c);
    return headerSize + literalPayload + lmdPayload;
}

}  // namespace tarnwick::codec
