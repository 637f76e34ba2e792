#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tarnwick {

// Formats that are compressed already: transparent compression cannot shrink
// them, so the engine skips them without spending a sample.
class FormatKnowledge {
public:
    FormatKnowledge() = delete;

    // The lower-case extensions of compressed formats, built once.
    static const std::unordered_set<std::string>& compressedExtensions();

    // The text after the last "." of the last component, case unchanged;
    // none for hidden names (".zip"), a trailing "." or no "." at all.
    static std::optional<std::string> pathExtension(std::string_view path);

    // The path's extension, when it is at most 10 bytes, lower-cased, is one
    // of compressedExtensions().
    static bool hasCompressedExtension(std::string_view path);

    // The first bytes of a file carry the signature of a compressed format.
    static bool magic(std::span<const std::uint8_t> firstBytes);

    static bool looksCompressed(std::string_view path, std::span<const std::uint8_t> firstBytes);

    // Unicode simple lower-casing; bytes that are not UTF-8 stay as they are.
    static std::string lowercased(std::string_view text);
};

}  // namespace tarnwick
