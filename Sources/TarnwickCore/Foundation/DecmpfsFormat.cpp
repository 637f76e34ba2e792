/*
 * Builds the header and offset table of a compressed file and reads the header back, moving
 * integers byte by byte so that the host's byte order plays no part.
 */
#include "Foundation/DecmpfsFormat.hpp"

namespace tarnwick::DecmpfsFormat {

namespace {

template <typename T>
void put(std::vector<std::uint8_t>& out, T v) {
    for (std::size_t i = 0; i < sizeof v; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

template <typename T>
T get(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) {
        // The byte is widened to T before the shift, since one promoted to int could not be
        // shifted by 32 or more.
        v |= static_cast<T>(p[i]) << (8 * i);
    }
    return v;
}

}  // namespace

std::optional<CompressionType> compressionType(std::uint32_t raw) {
    switch (raw) {
        case 8: return CompressionType::lzvnResource;
        case 11: return CompressionType::lzfseInline;
        case 12: return CompressionType::lzfseResource;
        default: return std::nullopt;
    }
}

std::vector<std::uint8_t> header(CompressionType type, std::uint64_t uncompressedSize) {
    std::vector<std::uint8_t> out;
    out.reserve(headerSize);
    put(out, magic);
    put(out, static_cast<std::uint32_t>(type));
    put(out, uncompressedSize);
    return out;
}

std::vector<std::uint8_t> offsetTable(std::span<const std::int64_t> blockSizes) {
    std::vector<std::uint8_t> out;
    out.reserve(4 * (blockSizes.size() + 1));
    // Each entry is a running end. Two blocks of 100 and 50 bytes give a 12-byte table holding 12,
    // 112 and 162.
    auto end = static_cast<std::uint32_t>(4 * (blockSizes.size() + 1));
    put(out, end);
    for (const std::int64_t length : blockSizes) {
        end += static_cast<std::uint32_t>(length);
        put(out, end);
    }
    return out;
}

std::optional<ParsedHeader> parseHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < headerSize || get<std::uint32_t>(bytes.data()) != magic) {
        return std::nullopt;
    }
    return ParsedHeader{get<std::uint32_t>(bytes.data() + 4), get<std::uint64_t>(bytes.data() + 8)};
}

// 1 gives 4096, 4096 stays as it is and 4097 gives 8192.
std::int64_t allocated(std::int64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

}  // namespace tarnwick::DecmpfsFormat
