#pragma once

#include <cstdint>
#include <span>

#include "Foundation/DecmpfsPayload.hpp"

// Writes the compressed form of an open file into its two compression
// attributes. It only writes attributes: never flushes, truncates, sets flags
// or removes anything, and undoes nothing after a failure (the caller removes
// both attributes).
namespace tarnwick::DecmpfsWriter {

// Encodes the first `size` bytes of fd. Failures are PosixErrors with the
// step texts of the writer ("pread", "short read or encode failure", "file
// shrank while reading", "encode failure", "resource fork exceeds u32
// offsets", "resource fork offset exceeds u32", "fsetxattr rsrc",
// "fsetxattr decmpfs", "bad block layout").
DecmpfsPayload write(int fd, std::int64_t size, std::int64_t forkLimit);

// Writes bytes into "com.apple.ResourceFork" at a fork offset below 2^32.
void setFork(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

}  // namespace tarnwick::DecmpfsWriter
