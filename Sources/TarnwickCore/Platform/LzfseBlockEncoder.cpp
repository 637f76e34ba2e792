/*
 * Encodes literals and match triples as one LZFSE v2 block appended to the output. It counts
 * symbols, turns the counts into frequencies and coding tables, then lays down the frequency
 * header, the literal stream and the triple stream one after another. Each stream ends with final
 * coder states that the decoder starts from, so the fixed part of the header is filled in last,
 * once states and sizes are known. Space for the worst case is taken up front and trimmed at the
 * end.
 */
#include "Platform/LzfseBlockEncoder.hpp"

#include <array>
#include <bit>
#include <cstddef>

#include "Platform/FseEncoderTable.hpp"
#include "Platform/LzfseBitWriter.hpp"
#include "Platform/LzfseFormat.hpp"

namespace tarnwick::sys {

namespace F = LzfseFormat;

namespace {

// Maps each value to the last symbol whose base is not above it. The bases must ascend, since s
// only moves forward; the final symbol takes all values up to Size - 1.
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

// Distances are too many for a lookup table, so the symbol is computed: symbols come in groups of
// four, and each group spans twice the range of the one before. For d = 100, g is 4 and groupBase
// is 60, giving 16 + (40 >> 4) = 18.
inline unsigned dSymbolOf(std::uint32_t d) {
    if (d < 4) {
        return d;
    }
    const unsigned g = static_cast<unsigned>(std::bit_width((d + 4) >> 2)) - 1;
    const std::uint32_t groupBase = 4 * ((1u << g) - 1);
    return 4 * g + ((d - groupBase) >> g);
}

// Packs one frequency with the variable-length code of v2 headers.
inline void writeFrequency(LzfseBitWriter& w, std::uint32_t v) {
    // The low bits tell the decoder which length class follows, and the offset within the class
    // sits above them. A frequency of 10 becomes 0b0111 | (2 << 4) = 0x27 in 8 bits; the longest
    // form has ten bits for v - 24.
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

// The spans must not point into out, which may reallocate before they are read. Each t.l must be
// at most F::maxL and each t.m at most F::maxM, as they index the symbol tables directly.
void LzfseBlockEncoder::encode(std::span<const std::uint8_t> literals, std::span<const Triple> triples,
                               std::uint32_t rawBytes, std::vector<std::uint8_t>& out) {
    // The literal count is rounded up to a multiple of 4 with zero bytes, as
    // decoders of reference streams expect; the padding is never consumed.
    const std::size_t nLiterals = (literals.size() + 3) & ~std::size_t{3};
    auto literalAt = [&](std::size_t i) -> std::uint8_t { return i < literals.size() ? literals[i] : 0; };

    std::array<std::uint32_t, F::literalSymbols> literalCount{};
    std::array<std::uint32_t, F::lSymbols> lCount{};
    std::array<std::uint32_t, F::mSymbols> mCount{};
    std::array<std::uint32_t, F::dSymbols> dCount{};
    for (const std::uint8_t b : literals) {
        ++literalCount[b];
    }
    // The padding is coded like real literals, so it has to be counted: otherwise symbol 0 could
    // end up with no states to code it with.
    literalCount[0] += static_cast<std::uint32_t>(nLiterals - literals.size());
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

    // Worst case: 14 bits per frequency, 10 bits per literal, 54 per triple.
    const std::size_t start = out.size();
    // The lone 8 is for the two zero words that open the triple stream, and 7 bytes per triple
    // round 54 bits up. The writers below go through a raw pointer, so this bound is what keeps
    // them inside out.
    const std::size_t bound = F::v2FixedHeaderSize + 640 + nLiterals * 10 / 8 + 16 + 8 + triples.size() * 7 + 16;
    out.resize(start + bound);
    std::uint8_t* const block = out.data() + start;

    // Frequencies go out in the fixed order L, M, D, literals, with no labels between them. The
    // literal stream starts at the byte after them, so the table must be finished before
    // headerSize is known.
    LzfseBitWriter tables(block + F::v2FixedHeaderSize);
    for (const auto f : lFreq) writeFrequency(tables, f);
    for (const auto f : mFreq) writeFrequency(tables, f);
    for (const auto f : dFreq) writeFrequency(tables, f);
    for (const auto f : literalFreq) writeFrequency(tables, f);
    int unusedBits = 0;
    const std::size_t headerSize = F::v2FixedHeaderSize + tables.finish(unusedBits);

    // Both streams are written from the last symbol to the first, so that the
    // decoder, reading backward, meets them in order. Every state starts at 0.
    std::array<std::uint32_t, 4> literalState{};
    LzfseBitWriter literalWriter(block + headerSize);
    auto putLiteral = [&](std::uint32_t& state, std::uint8_t b) {
        // step replaces the state and returns how many bits to emit, so the old value is kept
        // first. Its low bits are what the decoder needs to get from the new state back to the old
        // one.
        const std::uint32_t next = state;
        const unsigned nbits = FseEncoderTable::step(literalSym[b], F::literalStatesLog, state);
        literalWriter.write(next & ((1u << nbits) - 1), nbits);
    };
    // The padding (fewer than 4 zero bytes) goes first, then whole groups of
    // four, so the state of each literal is fixed by its position.
    const std::size_t whole = literals.size() & ~std::size_t{3};
    // With 10 literals, nLiterals is 12 and whole is 8: this codes positions 11 and 10 as zeros,
    // then the real literals 9 and 8.
    for (std::size_t i = nLiterals; i-- > whole;) {
        putLiteral(literalState[i & 3], literalAt(i));
    }
    const std::uint8_t* const lit = literals.data();
    // i stays a multiple of 4 here, so lit[i - 1] belongs to state 3, just as i & 3 chose it
    // above.
    for (std::size_t i = whole; i > 0; i -= 4) {
        putLiteral(literalState[3], lit[i - 1]);
        putLiteral(literalState[2], lit[i - 2]);
        putLiteral(literalState[1], lit[i - 3]);
        putLiteral(literalState[0], lit[i - 4]);
    }
    int literalBits = 0;
    const std::size_t literalPayload = literalWriter.finish(literalBits);

    std::uint32_t lState = 0;
    std::uint32_t mState = 0;
    std::uint32_t dState = 0;
    LzfseBitWriter lmdWriter(block + headerSize + literalPayload);
    // A backward reader reaches these eight zero bytes only after the last code, so a wide refill
    // there stays inside this payload.
    lmdWriter.write(0, 32);
    lmdWriter.write(0, 32);
    auto put = [&](const FseEncoderTable::Symbol& sym, unsigned statesLog, std::uint32_t& state, std::uint32_t extra,
                   unsigned extraBits) {
        const std::uint32_t next = state;
        const unsigned nbits = FseEncoderTable::step(sym, statesLog, state);
        // State bits above extra bits: the decoder reads them first.
        lmdWriter.write(extra | ((next & ((1u << nbits) - 1)) << extraBits), nbits + extraBits);
    };
    for (std::size_t i = triples.size(); i-- > 0;) {
        const Triple& t = triples[i];
        const unsigned ds = dSymbolOf(t.d);
        // D, M, L is the reverse of the order in which the decoder reads them. A distance of 100
        // has symbol 18 with base 92, so its extra bits hold 8.
        put(dSym[ds], F::dStatesLog, dState, t.d - F::dBase[ds], F::dExtraBits[ds]);
        const unsigned ms = mSymbolOf[t.m];
        put(mSym[ms], F::mStatesLog, mState, t.m - F::mBase[ms], F::mExtraBits[ms]);
        const unsigned ls = lSymbolOf[t.l];
        put(lSym[ls], F::lStatesLog, lState, t.l - F::lBase[ls], F::lExtraBits[ls]);
    }
    int lmdBits = 0;
    const std::size_t lmdPayload = lmdWriter.finish(lmdBits);

    // Three 20-bit fields share this word, so the literal count, the literal payload and the
    // triple count must each stay below 1 << 20 or they spill into their neighbours. Adding 7
    // makes the bit count, from -7 to 0, fit an unsigned three-bit field.
    const std::uint64_t a = nLiterals | (std::uint64_t{literalPayload} << 20) |
                            (std::uint64_t{triples.size()} << 40) | (std::uint64_t(literalBits + 7) << 60);
    const std::uint64_t b = std::uint64_t{literalState[0]} | (std::uint64_t{literalState[1]} << 10) |
                            (std::uint64_t{literalState[2]} << 20) | (std::uint64_t{literalState[3]} << 30) |
                            (std::uint64_t{lmdPayload} << 40) | (std::uint64_t(lmdBits + 7) << 60);
    // The header size takes the low 32 bits, and the three final states follow in 10-bit steps.
    const std::uint64_t c = std::uint64_t{headerSize} | (std::uint64_t{lState} << 32) |
                            (std::uint64_t{mState} << 42) | (std::uint64_t{dState} << 52);
    F::store(block, F::magicV2);
    F::store(block + 4, rawBytes);
    F::store(block + 8, a);
    F::store(block + 16, b);
    F::store(block + 24, c);
    out.resize(start + headerSize + literalPayload + lmdPayload);
}

}  // namespace tarnwick::sys
