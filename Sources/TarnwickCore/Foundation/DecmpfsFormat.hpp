#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The on-disk form of a transparently compressed file: the header of
// "com.apple.decmpfs" and the offset table at the start of
// "com.apple.ResourceFork". All fields are little-endian.
namespace tarnwick::DecmpfsFormat {

inline constexpr std::uint32_t magic = 0x636D7066;  // the attribute begins 66 70 6D 63
inline constexpr std::size_t headerSize = 16;
inline constexpr std::int64_t blockSize = 65536;
inline constexpr std::size_t maxInlineXattr = 3802;

enum class CompressionType : std::uint32_t {
    lzvnResource = 8,  // known by value only; never written
    lzfseInline = 11,
    lzfseResource = 12,
};

// A case for 8, 11 and 12; nothing for any other value.
std::optional<CompressionType> compressionType(std::uint32_t raw);

// What parseHeader finds: the type as stored (not checked against the known
// cases) and the uncompressed size.
struct ParsedHeader {
    std::uint32_t type = 0;
    std::uint64_t uncompressedSize = 0;
    bool operator==(const ParsedHeader&) const = default;
};

std::vector<std::uint8_t> header(CompressionType type, std::uint64_t uncompressedSize);

// n + 1 entries for n blocks: entry 0 is the table's own length, each next
// entry adds one block's length. The caller keeps the table length, every
// length and every running end below 2^32.
std::vector<std::uint8_t> offsetTable(std::span<const std::int64_t> blockSizes);

// Nothing for fewer than 16 bytes or another magic.
std::optional<ParsedHeader> parseHeader(std::span<const std::uint8_t> bytes);

// Raised to the next multiple of 4096 (0 stays 0).
std::int64_t allocated(std::int64_t bytes);

}  // namespace tarnwick::DecmpfsFormat
