#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Bytes as two lower-case hex digits each, without separators.
std::string hexString(std::span<const std::uint8_t> bytes);
// Hex text back to bytes (either case); nothing for an odd length or a
// character that is no hex digit; the empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> bytesFromHex(std::string_view text);

}  // namespace tarnwick
