#include "Codec/LzfseDecoder.hpp"

#include <array>
#include <cstring>
#include <memory>

#include "Codec/FseDecoderTable.hpp"
#include "Codec/LzfseBitReader.hpp"
#include "Codec/LzfseFormat.hpp"
#include "Codec/LzvnDecoder.hpp"

namespace tarnwick::codec {

namespace F = LzfseFormat;

namespace {

// The fields of a bvx1 or bvx2 header once unpacked.
struct BlockHeader {
    std::uint32_t rawBytes = 0;
    std::uint32_t literals = 0;
    std::uint32_t matches = 0;
    std::uint32_t literalPayload = 0;
    std::uint32_t lmdPayload = 0;
    int literalBits = 0;
    int lmdBits = 0;
    std::array<std::uint32_t, 4> literalState{};
    std::uint32_t lState = 0;
    std::uint32_t mState = 0;
    std::uint32_t dState = 0;
    std::array<std::uint16_t, F::lSymbols> lFreq{};
    std::array<std::uint16_t, F::mSymbols> mFreq{};
    std::array<std::uint16_t, F::dSymbols> dFreq{};
    std::array<std::uint16_t, F::literalSymbols> literalFreq{};
};

// Tables and literal buffer of one LZFSE block, made once per stream.
struct DecoderWorkspace {
    std::array<FseDecoderTable::LiteralEntry, 1u << F::literalStatesLog> literalTable;
    std::array<FseDecoderTable::ValueEntry, 1u << F::lStatesLog> lTable;
    std::array<FseDecoderTable::ValueEntry, 1u << F::mStatesLog> mTable;
    std::array<FseDecoderTable::ValueEntry, 1u << F::dStatesLog> dTable;
    // Slack past the largest literal count lets literal runs be copied in 16-byte steps.
    std::array<std::uint8_t, F::maxLiterals + 64> literals;
};

// Reads the 360 variable-length frequency codes of a v2 header. They must end
// within the last byte of `bytes`.
bool readPackedFrequencies(std::span<const std::uint8_t> bytes, BlockHeader& h) {
    std::array<std::uint16_t*, 360> targets{};
    std::size_t t = 0;
    for (auto& f : h.lFreq) targets[t++] = &f;
    for (auto& f : h.mFreq) targets[t++] = &f;
    for (auto& f : h.dFreq) targets[t++] = &f;
    for (auto& f : h.literalFreq) targets[t++] = &f;

    const std::uint64_t totalBits = std::uint64_t{bytes.size()} * 8;
    std::uint64_t bitPos = 0;
    for (std::uint16_t* target : targets) {
        // Peek 14 bits (the longest code), zero beyond the end; the length check follows.
        std::uint32_t peek = 0;
        for (unsigned i = 0; i < 3; ++i) {
            const std::uint64_t byte = (bitPos >> 3) + i;
            if (byte < bytes.size()) {
                peek |= std::uint32_t{bytes[byte]} << (8 * i);
            }
        }
        peek >>= bitPos & 7;
        unsigned length;
        std::uint32_t value;
        if ((peek & 1) == 0) {
            length = 2;
            value = (peek >> 1) & 1;
        } else if ((peek & 2) == 0) {
            length = 3;
            value = 2 + ((peek >> 2) & 1);
        } else if ((peek & 4) == 0) {
            length = 5;
            value = 4 + ((peek >> 3) & 3);
        } else if ((peek & 8) == 0) {
            length = 8;
            value = 8 + ((peek >> 4) & 15);
        } else {
            length = 14;
            value = 24 + ((peek >> 4) & 0x3FF);
        }
        bitPos += length;
        if (bitPos > totalBits) {
            return false;
        }
        *target = static_cast<std::uint16_t>(value);
    }
    return (bitPos + 7) / 8 == bytes.size();
}

// Checks the declared counts and builds the four tables.
bool prepare(const BlockHeader& h, DecoderWorkspace& w, std::array<std::uint32_t, 4>& limits) {
    if (h.literals > F::maxLiterals || h.matches > F::maxMatches) {
        return false;
    }
    const auto lit = FseDecoderTable::buildLiterals(h.literalFreq, F::literalStatesLog, w.literalTable);
    const auto l = FseDecoderTable::buildValues(h.lFreq, F::lStatesLog, F::lExtraBits, F::lBase, w.lTable);
    const auto m = FseDecoderTable::buildValues(h.mFreq, F::mStatesLog, F::mExtraBits, F::mBase, w.mTable);
    const auto d = FseDecoderTable::buildValues(h.dFreq, F::dStatesLog, F::dExtraBits, F::dBase, w.dTable);
    if (!lit || !l || !m || !d) {
        return false;
    }
    limits = {*lit, *l, *m, *d};
    return true;
}

template <bool Filled>
inline std::uint32_t decodeValue(const FseDecoderTable::ValueEntry* table, std::uint32_t& state,
                                 LzfseBitReader& reader) {
    const FseDecoderTable::ValueEntry e = table[state];
    const std::uint64_t v = Filled ? reader.readFilled(e.totalBits) : reader.read(e.totalBits);
    state = e.base + static_cast<std::uint32_t>(v >> e.extraBits);
    return e.valueBase + static_cast<std::uint32_t>(v & ((std::uint64_t{1} << e.extraBits) - 1));
}

// Copies a match of m bytes from distance d; wide steps where the source never
// reads bytes this copy has not written yet and the buffer has room past the end.
inline void copyMatch(std::uint8_t* o, std::size_t d, std::size_t m, const std::uint8_t* bufferEnd) {
    const std::uint8_t* src = o - d;
    if (d >= 16 && static_cast<std::size_t>(bufferEnd - o) >= m + 16) {
        std::memcpy(o, src, 16);
        for (std::size_t i = 16; i < m; i += 16) {
            std::memcpy(o + i, src + i, 16);
        }
    } else if (d >= 8 && static_cast<std::size_t>(bufferEnd - o) >= m + 8) {
        std::memcpy(o, src, 8);
        for (std::size_t i = 8; i < m; i += 8) {
            std::memcpy(o + i, src + i, 8);
        }
    } else {
        for (std::size_t i = 0; i < m; ++i) {
            o[i] = src[i];
        }
    }
}

// Where the triples of one block write: the output, the block's bounds in it,
// the literals left and the last distance.
struct TripleSink {
    std::uint8_t* begin;
    std::uint8_t* bufferEnd;
    std::uint8_t* o;
    std::uint8_t* blockEnd;
    const std::uint8_t* lit;
    const std::uint8_t* litEnd;
    std::size_t distance = 0;

    // Copies l literals and a match of m bytes at distance d (0: the last one).
    bool emit(std::uint32_t l, std::uint32_t m, std::uint32_t d) {
        if (((l | m | d) & FseDecoderTable::ValueEntry::invalidValue) != 0) {
            return false;
        }
        // A select, not a branch: repeats come unpredictably.
        distance = d != 0 ? d : distance;
        if (distance == 0) {
            return false;
        }
        if (l > static_cast<std::size_t>(litEnd - lit) || l > static_cast<std::size_t>(blockEnd - o)) {
            return false;
        }
        if (static_cast<std::size_t>(bufferEnd - o) >= l + 16) {
            // Most runs are short: the first 16 bytes go without a branch.
            std::memcpy(o, lit, 16);
            for (std::uint32_t k = 16; k < l; k += 16) {
                std::memcpy(o + k, lit + k, 16);
            }
        } else if (l > 0) {
            std::memcpy(o, lit, l);
        }
        o += l;
        lit += l;
        if (distance > static_cast<std::size_t>(o - begin) || m > static_cast<std::size_t>(blockEnd - o)) {
            return false;
        }
        copyMatch(o, distance, m, bufferEnd);
        o += m;
        return true;
    }
};

// Runs the L/M/D triples of a block whose literals are decoded. Everything the
// loops read is held in locals: the byte stores of the copies may alias any
// memory, so fields read through a reference would be reloaded per triple.
bool runTriples(const BlockHeader& h, const std::uint8_t* payload, const DecoderWorkspace& w,
                const std::array<std::uint32_t, 4>& limits, std::span<std::uint8_t> out, std::size_t pos) {
    LzfseBitReader reader(payload, h.lmdPayload, h.lmdBits);
    if (reader.failed()) {
        return false;
    }
    const FseDecoderTable::ValueEntry* const lTable = w.lTable.data();
    const FseDecoderTable::ValueEntry* const mTable = w.mTable.data();
    const FseDecoderTable::ValueEntry* const dTable = w.dTable.data();
    std::uint32_t lState = h.lState;
    std::uint32_t mState = h.mState;
    std::uint32_t dState = h.dState;
    TripleSink sink{out.data(), out.data() + out.size(), out.data() + pos, out.data() + pos + h.rawBytes,
                    w.literals.data(), w.literals.data() + h.literals};

    // Only the header's states need a range check: every later state is one a
    // table entry leads to, and those past the frequency sum decode as invalid.
    std::uint32_t matches = h.matches;
    if (matches != 0 && (lState >= limits[1] || mState >= limits[2] || dState >= limits[3])) {
        return false;
    }
    // One load serves a whole triple while 64 bits are left; the last few
    // triples read bit by bit. Two loops, so neither path's registers crowd the other's.
    static_assert(F::lStatesLog + F::lExtraBits.back() + F::mStatesLog + F::mExtraBits.back() + F::dStatesLog +
                      F::dExtraBits.back() <=
                  57);
    for (; matches != 0 && reader.fill(); --matches) {
        const std::uint32_t l = decodeValue<true>(lTable, lState, reader);
        const std::uint32_t m = decodeValue<true>(mTable, mState, reader);
        const std::uint32_t d = decodeValue<true>(dTable, dState, reader);
        if (!sink.emit(l, m, d)) {
            return false;
        }
    }
    for (; matches != 0; --matches) {
        const std::uint32_t l = decodeValue<false>(lTable, lState, reader);
        const std::uint32_t m = decodeValue<false>(mTable, mState, reader);
        const std::uint32_t d = decodeValue<false>(dTable, dState, reader);
        if (reader.failed() || !sink.emit(l, m, d)) {
            return false;
        }
    }
    return sink.o == sink.blockEnd;
}

// Runs one bvx1/bvx2 block whose payloads follow at `payload`, writing exactly
// h.rawBytes bytes at out[pos] (room already checked).
bool decodeLzfseBlock(const BlockHeader& h, const std::uint8_t* payload, DecoderWorkspace& w, std::span<std::uint8_t> out,
                      std::size_t pos) {
    std::array<std::uint32_t, 4> limits{};
    if (!prepare(h, w, limits)) {
        return false;
    }
    const std::uint32_t litLimit = limits[0];

    // Literals first: the whole buffer is decoded before any triple runs.
    {
        LzfseBitReader reader(payload, h.literalPayload, h.literalBits);
        if (reader.failed()) {
            return false;
        }
        const std::uint32_t count = h.literals;
        const auto* table = w.literalTable.data();
        std::uint8_t* lit = w.literals.data();
        // The four interleaved states live in locals: the literal stores may
        // alias an array.
        std::uint32_t s0 = h.literalState[0];
        std::uint32_t s1 = h.literalState[1];
        std::uint32_t s2 = h.literalState[2];
        std::uint32_t s3 = h.literalState[3];
        // Checked at use: a state that decodes nothing more may lie anywhere.
        auto step = [&](std::uint32_t& s, std::uint8_t& to, bool filled) {
            if (s >= litLimit) {
                return false;
            }
            const FseDecoderTable::LiteralEntry e = table[s];
            to = e.symbol;
            s = e.base + static_cast<std::uint32_t>(filled ? reader.readFilled(e.nbits) : reader.read(e.nbits));
            return true;
        };
        std::uint32_t i = 0;
        // Four literals from each load while the payload lasts.
        static_assert(4 * F::literalStatesLog <= 57);
        for (; i + 4 <= count && reader.fill(); i += 4) {
            if (!step(s0, lit[i], true) || !step(s1, lit[i + 1], true) || !step(s2, lit[i + 2], true) ||
                !step(s3, lit[i + 3], true)) {
                return false;
            }
        }
        for (; i < count; ++i) {
            if (!step(s0, lit[i], false)) {
                return false;
            }
            // The next literal's state comes first.
            const std::uint32_t next = s0;
            s0 = s1;
            s1 = s2;
            s2 = s3;
            s3 = next;
        }
        if (reader.failed()) {
            return false;
        }
        // Wide literal copies read up to 15 bytes past the last literal: make them zeros,
        // not bytes of an earlier stream.
        std::memset(lit + count, 0, 16);
    }

    return runTriples(h, payload + h.literalPayload, w, limits, out, pos);
}

bool parseV1(const std::uint8_t* p, BlockHeader& h) {
    h.rawBytes = F::load32(p + 4);
    h.literals = F::load32(p + 12);
    h.matches = F::load32(p + 16);
    h.literalPayload = F::load32(p + 20);
    h.lmdPayload = F::load32(p + 24);
    const auto literalBits = static_cast<std::int32_t>(F::load32(p + 28));
    const auto lmdBits = static_cast<std::int32_t>(F::load32(p + 40));
    if (literalBits < -7 || literalBits > 0 || lmdBits < -7 || lmdBits > 0) {
        return false;
    }
    h.literalBits = literalBits;
    h.lmdBits = lmdBits;
    for (unsigned i = 0; i < 4; ++i) {
        h.literalState[i] = F::load16(p + 32 + 2 * i);
    }
    h.lState = F::load16(p + 44);
    h.mState = F::load16(p + 46);
    h.dState = F::load16(p + 48);
    std::size_t off = 50;
    for (auto& f : h.lFreq) { f = F::load16(p + off); off += 2; }
    for (auto& f : h.mFreq) { f = F::load16(p + off); off += 2; }
    for (auto& f : h.dFreq) { f = F::load16(p + off); off += 2; }
    for (auto& f : h.literalFreq) { f = F::load16(p + off); off += 2; }
    return true;
}

void parseV2Fixed(const std::uint8_t* p, BlockHeader& h, std::uint32_t& headerSize) {
    const std::uint64_t a = F::load64(p + 8);
    const std::uint64_t b = F::load64(p + 16);
    const std::uint64_t c = F::load64(p + 24);
    h.rawBytes = F::load32(p + 4);
    h.literals = static_cast<std::uint32_t>(a & 0xFFFFF);
    h.literalPayload = static_cast<std::uint32_t>((a >> 20) & 0xFFFFF);
    h.matches = static_cast<std::uint32_t>((a >> 40) & 0xFFFFF);
    h.literalBits = static_cast<int>((a >> 60) & 7) - 7;
    for (unsigned i = 0; i < 4; ++i) {
        h.literalState[i] = static_cast<std::uint32_t>((b >> (10 * i)) & 0x3FF);
    }
    h.lmdPayload = static_cast<std::uint32_t>((b >> 40) & 0xFFFFF);
    h.lmdBits = static_cast<int>((b >> 60) & 7) - 7;
    headerSize = static_cast<std::uint32_t>(c & 0xFFFFFFFF);
    h.lState = static_cast<std::uint32_t>((c >> 32) & 0x3FF);
    h.mState = static_cast<std::uint32_t>((c >> 42) & 0x3FF);
    h.dState = static_cast<std::uint32_t>((c >> 52) & 0x3FF);
}

}  // namespace

std::optional<LzfseDecoder::Result> LzfseDecoder::decode(std::span<const std::uint8_t> src,
                                                         std::span<std::uint8_t> dst) {
    // One per thread, made on first use: the platform layer decodes a file
    // 64 KiB at a time, and clearing 46 KB of tables per block would cost more
    // than a small block's decoding. Nothing in it is read before it is written.
    thread_local std::unique_ptr<DecoderWorkspace> workspace;
    std::size_t in = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t left = src.size() - in;
        if (left < 4) {
            return std::nullopt;
        }
        const std::uint8_t* p = src.data() + in;
        const std::uint32_t magic = F::load32(p);
        const std::size_t room = dst.size() - pos;
        if (magic == F::magicEnd) {
            return Result{pos, in + 4};
        }
        if (magic == F::magicStored) {
            if (left < 8) {
                return std::nullopt;
            }
            const std::uint64_t n = F::load32(p + 4);
            if (n > left - 8 || n > room) {
                return std::nullopt;
            }
            if (n > 0) {
                std::memcpy(dst.data() + pos, p + 8, n);
            }
            pos += n;
            in += 8 + n;
        } else if (magic == F::magicLzvn) {
            if (left < 12) {
                return std::nullopt;
            }
            const std::uint64_t raw = F::load32(p + 4);
            const std::uint64_t payload = F::load32(p + 8);
            if (payload > left - 12 || raw > room) {
                return std::nullopt;
            }
            if (!LzvnDecoder::decode({p + 12, payload}, dst, pos, raw)) {
                return std::nullopt;
            }
            pos += raw;
            in += 12 + payload;
        } else if (magic == F::magicV1 || magic == F::magicV2) {
            BlockHeader h;
            std::uint64_t headerSize;
            if (magic == F::magicV1) {
                if (left < F::v1HeaderSize || !parseV1(p, h)) {
                    return std::nullopt;
                }
                headerSize = F::v1HeaderSize;
            } else {
                if (left < F::v2FixedHeaderSize) {
                    return std::nullopt;
                }
                std::uint32_t size32 = 0;
                parseV2Fixed(p, h, size32);
                headerSize = size32;
                if (headerSize < F::v2FixedHeaderSize || headerSize > left) {
                    return std::nullopt;
                }
                if (headerSize > F::v2FixedHeaderSize &&
                    !readPackedFrequencies({p + F::v2FixedHeaderSize, headerSize - F::v2FixedHeaderSize}, h)) {
                    return std::nullopt;
                }
            }
            const std::uint64_t total = headerSize + std::uint64_t{h.literalPayload} + h.lmdPayload;
            if (total > left || h.rawBytes > room) {
                return std::nullopt;
            }
            if (!workspace) {
                workspace = std::make_unique_for_overwrite<DecoderWorkspace>();
            }
            if (!decodeLzfseBlock(h, p + headerSize, *workspace, dst, pos)) {
                return std::nullopt;
            }
            pos += h.rawBytes;
            in += total;
        } else {
            return std::nullopt;
        }
    }
}

}  // namespace tarnwick::codec
