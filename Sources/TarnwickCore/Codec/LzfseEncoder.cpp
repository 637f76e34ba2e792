#include "Codec/LzfseEncoder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "Codec/LzfseBlockEncoder.hpp"
#include "Codec/LzfseFormat.hpp"
#include "Codec/LzfseMatchFinder.hpp"
#include "Codec/LzvnEncoder.hpp"

namespace tarnwick::codec {

namespace F = LzfseFormat;

namespace {

constexpr std::size_t smallestCoded = 8;
constexpr std::size_t smallestLzfse = 4096;
// Inputs are parsed in segments so positions fit the match finder's tables;
// matches simply do not reach across a segment boundary.
constexpr std::size_t segmentSize = std::size_t{1} << 30;

// Tuned for speed once the ratio was past the reference encoder's on the
// shared vectors: deeper chains and a longer "take at once" gain a little
// ratio (text 0.5 %) for about a tenth more time.
constexpr LzfseMatchFinder::Params lzfseParams{F::maxD, 16, 64, 4, 4, 1, 1};
constexpr LzfseMatchFinder::Params lzvnParams{65535, 32, 128, 3};

// Buffers reused across calls on one thread: encoding a file block by block
// would otherwise fault in fresh pages for every 64 KiB.
struct Workspace {
    LzfseMatchFinder finder;
    std::vector<LzfseMatchFinder::Sequence> sequences;
    std::vector<std::uint8_t> literals = std::vector<std::uint8_t>(F::maxLiterals);
    std::vector<LzfseBlockEncoder::Triple> triples = std::vector<LzfseBlockEncoder::Triple>(F::maxMatches);
    // The stream is built here, never zero-filled, and copied out at its final size.
    std::unique_ptr<std::uint8_t[]> stream;
    std::size_t streamCapacity = 0;

    // Makes room for `need` bytes after the first `used`, keeping those.
    std::uint8_t* reserve(std::size_t used, std::size_t need) {
        if (used + need > streamCapacity) {
            const std::size_t capacity = std::max(used + need, 2 * streamCapacity);
            auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
            if (used != 0) {
                std::memcpy(bigger.get(), stream.get(), used);
            }
            stream = std::move(bigger);
            streamCapacity = capacity;
        }
        return stream.get();
    }
};

// Beyond this the stream buffer is given back after each call, so that one
// large input does not pin its memory for the thread's lifetime.
constexpr std::size_t keptStreamCapacity = std::size_t{1} << 20;

Workspace& workspace() {
    thread_local Workspace w;
    return w;
}

void putHeader(std::vector<std::uint8_t>& out, std::uint32_t magic) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    F::store(out.data() + at, magic);
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    F::store(out.data() + at, v);
}

void putStored(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
    do {
        const std::size_t take = std::min<std::size_t>(bytes.size(), segmentSize);
        putHeader(out, F::magicStored);
        putU32(out, static_cast<std::uint32_t>(take));
        out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
    } while (!bytes.empty());
}

std::vector<std::uint8_t> storedStream(std::span<const std::uint8_t> src) {
    std::vector<std::uint8_t> out;
    out.reserve(src.size() + 12);
    putStored(src, out);
    putHeader(out, F::magicEnd);
    return out;
}

// Cuts the parse of one segment into blocks within the format's per-block
// limits and appends them to the workspace's stream; a block that codes no
// smaller than stored is stored.
class BlockBuilder {
public:
    BlockBuilder(std::span<const std::uint8_t> segment, Workspace& w, std::size_t& used)
        : segment_(segment), w_(w), used_(used), literals_(w.literals.data()), triples_(w.triples.data()) {}

    void add(const LzfseMatchFinder::Sequence& seq) {
        std::uint32_t l = seq.literals;
        std::uint32_t m = seq.matchLength;
        while (l > F::maxL) {
            piece(F::maxL, 0, 0);
            l -= F::maxL;
        }
        std::uint32_t first = std::min(m, F::maxM);
        piece(l, first, seq.distance);
        m -= first;
        while (m > 0) {
            first = std::min(m, F::maxM);
            piece(0, first, seq.distance);
            m -= first;
        }
    }

    void flush() {
        if (nTriples_ == 0) {
            return;
        }
        std::uint8_t* const at = w_.reserve(used_, LzfseBlockEncoder::bound(nLiterals_, nTriples_)) + used_;
        const std::size_t size = LzfseBlockEncoder::encode({literals_, nLiterals_}, {triples_, nTriples_}, blockRaw_, at);
        if (size >= std::size_t{blockRaw_} + 8) {
            std::uint8_t* const stored = w_.reserve(used_, std::size_t{blockRaw_} + 8) + used_;
            F::store(stored, F::magicStored);
            F::store(stored + 4, blockRaw_);
            std::memcpy(stored + 8, segment_.data() + blockStart_, blockRaw_);
            used_ += std::size_t{blockRaw_} + 8;
        } else {
            used_ += size;
        }
        blockStart_ += blockRaw_;
        blockRaw_ = 0;
        prevD_ = 0;
        nLiterals_ = 0;
        nTriples_ = 0;
    }

private:
    void piece(std::uint32_t l, std::uint32_t m, std::uint32_t d) {
        if (nTriples_ == F::maxMatches || nLiterals_ + l > F::maxLiterals) {
            flush();
        }
        std::uint32_t coded;
        if (m == 0) {
            // Pure literal runs keep the previous distance; the first of a block needs a legal one.
            coded = prevD_ != 0 ? 0 : 1;
            if (prevD_ == 0) {
                prevD_ = 1;
            }
        } else {
            coded = d == prevD_ ? 0 : d;
            prevD_ = d;
        }
        std::memcpy(literals_ + nLiterals_, segment_.data() + consumed_, l);
        nLiterals_ += l;
        triples_[nTriples_++] = {l, m, coded};
        consumed_ += std::size_t{l} + m;
        blockRaw_ += l + m;
    }

    std::span<const std::uint8_t> segment_;
    Workspace& w_;
    std::size_t& used_;
    std::uint8_t* const literals_;
    LzfseBlockEncoder::Triple* const triples_;
    std::size_t nLiterals_ = 0;
    std::size_t nTriples_ = 0;
    std::size_t consumed_ = 0;
    std::size_t blockStart_ = 0;
    std::uint32_t blockRaw_ = 0;
    std::uint32_t prevD_ = 0;
};

}  // namespace

std::vector<std::uint8_t> LzfseEncoder::encode(std::span<const std::uint8_t> src) {
    const std::size_t n = src.size();
    if (n < smallestCoded) {
        return storedStream(src);
    }
    Workspace& w = workspace();
    std::vector<std::uint8_t> out;
    if (n < smallestLzfse) {
        w.finder.parse(src, lzvnParams, w.sequences);
        out.reserve(n + 16);
        putHeader(out, F::magicLzvn);
        putU32(out, static_cast<std::uint32_t>(n));
        putU32(out, 0);
        LzvnEncoder::encode(src, w.sequences, out);
        const std::size_t payload = out.size() - 12;
        if (payload + 16 >= n + 12) {
            return storedStream(src);
        }
        F::store(out.data() + 8, static_cast<std::uint32_t>(payload));
        putHeader(out, F::magicEnd);
        return out;
    }
    std::size_t used = 0;
    for (std::size_t at = 0; at < n; at += segmentSize) {
        const auto segment = src.subspan(at, std::min(segmentSize, n - at));
        w.finder.parse(segment, lzfseParams, w.sequences);
        BlockBuilder blocks(segment, w, used);
        for (const auto& seq : w.sequences) {
            blocks.add(seq);
        }
        blocks.flush();
    }
    std::uint8_t* const stream = w.reserve(used, 4);
    F::store(stream + used, F::magicEnd);
    used += 4;
    if (used > n + 12) {
        out = storedStream(src);
    } else {
        out.assign(stream, stream + used);
    }
    if (w.streamCapacity > keptStreamCapacity) {
        w.stream.reset();
        w.streamCapacity = 0;
    }
    return out;
}

}  // namespace tarnwick::codec
