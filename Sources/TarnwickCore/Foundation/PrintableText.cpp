/*
 * Copies printable ASCII and whole valid UTF-8 sequences, and escapes other bytes one at a time.
 * The sequence check decodes the code point itself, so that it can refuse forms that are well
 * shaped but not allowed.
 */
#include "Foundation/PrintableText.hpp"

#include <cstdint>

namespace tarnwick {

namespace {

// The length of the valid UTF-8 sequence that starts at `at`, or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        // The minimum is the smallest code point that needs this length; anything below it is an
        // overlong form.
        length = 2;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    // The mask drops the lead's length bits. For E2 82 AC it leaves 2, and the loop makes 0x82 and
    // then 0x20AC.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused; so are the surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string PrintableText::escaped(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        // Backslash falls in this range and is not doubled; PathText::printable does that itself.
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        if (byte >= 0x80) {
            if (std::size_t length = utf8SequenceLength(text, at)) {
                out.append(text.substr(at, length));
                at += length;
                continue;
            }
        }
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
        ++at;
    }
    return out;
}

}  // namespace tarnwick
