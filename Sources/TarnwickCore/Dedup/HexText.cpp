/*
 * Converts bytes to hex text and back, one byte per pair of digits with the high half first.
 */
#include "Dedup/HexText.hpp"

namespace tarnwick {

namespace {

int hexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Outside 0 to 15, so the caller can tell a bad character from a digit.
    return -1;
}

}  // namespace

std::string hexString(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> bytesFromHex(std::string_view text) {
    // An even length also keeps text[i + 1] in range below.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexNibble(text[i]);
        const int low = hexNibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "A7" the halves are 10 and 7, giving 10 * 16 + 7 = 167.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace tarnwick
