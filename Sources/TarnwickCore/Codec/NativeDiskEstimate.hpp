#pragma once

#include <cstdint>
#include <span>

// What a file takes on disk once the kernel has compressed it with zstd, the
// way btrfs stores it: the data in pieces of 128 KiB, each compressed at the
// kernel's default zstd level; a piece whose compressed form, rounded up to
// a 4 KiB block, would not save at least one block stays plain (its length
// rounded up to a block).
namespace tarnwick::codec::NativeDiskEstimate {

inline constexpr std::size_t pieceBytes = 128 * 1024;
inline constexpr std::int64_t blockBytes = 4096;
inline constexpr int zstdLevel = 3;

// Disk bytes of one piece of at most pieceBytes bytes (0 for none).
// `encodedBytes`, when given, receives the encoder's output before rounding
// (the piece's length when it could not be encoded): how well the bytes
// compress, which a piece too small to save a block still shows.
std::int64_t pieceDiskBytes(std::span<const std::uint8_t> piece, std::int64_t* encodedBytes = nullptr);

// Disk bytes of a whole file's data, piece by piece.
std::int64_t diskBytes(std::span<const std::uint8_t> data);

}  // namespace tarnwick::codec::NativeDiskEstimate

namespace tarnwick::codec::NativeDiskEstimate::testing {

// How many bytes this process handed to the encoder: a test counts what a
// step encodes.
std::uint64_t encodedBytes();

}  // namespace tarnwick::codec::NativeDiskEstimate::testing
