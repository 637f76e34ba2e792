/*
 * Estimates compressed disk usage by running zstd on each piece and counting whole blocks, falling
 * back to the plain size when compression fails or saves no block. Each thread reuses its own
 * buffer and context, while one atomic counter totals the bytes handed to the encoder across
 * threads.
 */
#include "Codec/NativeDiskEstimate.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>
#include <zstd.h>

namespace tarnwick::codec::NativeDiskEstimate {

namespace {

std::atomic<std::uint64_t> encoded{0};

std::int64_t roundUp(std::int64_t bytes) { return (bytes + blockBytes - 1) / blockBytes * blockBytes; }

struct FreeContext {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

}  // namespace

std::int64_t pieceDiskBytes(std::span<const std::uint8_t> piece, std::int64_t* encodedBytes) {
    // Set before any early return, so the plain length stands unless encoding succeeds.
    if (encodedBytes) *encodedBytes = static_cast<std::int64_t>(piece.size());
    if (piece.empty()) return 0;
    const std::int64_t plain = roundUp(static_cast<std::int64_t>(piece.size()));
    thread_local std::vector<std::uint8_t> out;
    thread_local std::unique_ptr<ZSTD_CCtx, FreeContext> context(ZSTD_createCCtx());
    out.resize(ZSTD_compressBound(piece.size()));
    if (!context) return plain;
    encoded.fetch_add(piece.size(), std::memory_order_relaxed);
    const std::size_t n = ZSTD_compressCCtx(context.get(), out.data(), out.size(), piece.data(), piece.size(), zstdLevel);
    if (ZSTD_isError(n)) return plain;
    if (encodedBytes) *encodedBytes = static_cast<std::int64_t>(n);
    const std::int64_t compressed = roundUp(static_cast<std::int64_t>(n));
    // A 10000-byte piece takes 12288 plain: compressed to 8000 it takes 8192 and saves a block,
    // but at 9000 it rounds back to 12288 and stays plain.
    return compressed + blockBytes <= plain ? compressed : plain;
}

std::int64_t diskBytes(std::span<const std::uint8_t> data) {
    std::int64_t total = 0;
    for (std::size_t at = 0; at < data.size(); at += pieceBytes) {
        total += pieceDiskBytes(data.subspan(at, std::min(pieceBytes, data.size() - at)));
    }
    return total;
}

}  // namespace tarnwick::codec::NativeDiskEstimate

namespace tarnwick::codec::NativeDiskEstimate::testing {

std::uint64_t encodedBytes() { return encoded.load(std::memory_order_relaxed); }

}  // namespace tarnwick::codec::NativeDiskEstimate::testing
