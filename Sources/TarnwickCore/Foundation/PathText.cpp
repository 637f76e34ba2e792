/*
 * Turns byte paths into text for JSON or for one printed line, and back again. The stored form
 * passes plain UTF-8 through and otherwise escapes byte by byte behind a marker; decoding ends by
 * encoding its result again and comparing. The printed form leaves control characters and broken
 * bytes to PrintableText and handles backslashes here. The two forms are separate: neither reader
 * understands the other's escapes.
 */
#include "Foundation/PathText.hpp"

#include <cstdint>

#include "Foundation/PrintableText.hpp"
#include "Settings/UnicodeText.hpp"

namespace tarnwick {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

// Lower-case digits give -1 on purpose: the stored form is written in upper case only, and
// fromPrintable adds the lower-case ones itself.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the valid UTF-8 sequence starting at `at`, or 0.
std::size_t validSequenceLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    // Bytes 0x80 to 0xC1 are continuation bytes or overlong leads, and those from 0xF5 up lie
    // beyond Unicode. The lead gives only the length; the bytes after it are checked below.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    return UnicodeText::isValidUTF8(text.substr(at, length)) ? length : 0;
}

}  // namespace

std::string PathText::encoded(std::string_view path) {
    if (path.find(marker) == std::string_view::npos && UnicodeText::isValidUTF8(path)) return std::string(path);
    std::string out(1, marker);
    out.reserve(path.size() + 8);
    std::size_t at = 0;
    while (at < path.size()) {
        // "%" and NUL are valid UTF-8 but must be escaped, or a name's own "%41" would come back
        // as "A". The bytes 61 FF 25 become the marker and then "a%FF%25".
        const std::size_t length = path[at] == '%' || path[at] == marker ? 0 : validSequenceLength(path, at);
        if (length > 0) {
            out.append(path.substr(at, length));
            at += length;
            continue;
        }
        const auto byte = static_cast<std::uint8_t>(path[at]);
        out += '%';
        out += hexDigits[byte >> 4];
        out += hexDigits[byte & 0xF];
        // Only one byte is passed over, so a valid sequence right after a broken byte is still
        // copied as it is.
        ++at;
    }
    return out;
}

// The loop refuses malformed escapes, the final comparison needless ones: the marker and "%41"
// decode to "A", which is stored without a marker, so that text is refused.
std::optional<std::string> PathText::decoded(std::string_view text) {
    if (text.empty() || text.front() != marker) {
        if (text.find(marker) != std::string_view::npos) return std::nullopt;
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 1; at < text.size(); ++at) {
        if (text[at] == marker) return std::nullopt;
        if (text[at] != '%') {
            out += text[at];
            continue;
        }
        if (at + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[at + 1]);
        const int low = hexValue(text[at + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const auto byte = static_cast<char>(high * 16 + low);
        if (byte == marker) return std::nullopt;
        out += byte;
        at += 2;
    }
    // Only one text may stand for each path, or two stored names could
    // differ and still mean the same file.
    if (encoded(out) != text) return std::nullopt;
    return out;
}

std::string PathText::printable(std::string_view path) {
    // A backslash of the name itself is doubled, so that no escape can be
    // read back as another name.
    std::string out;
    for (std::size_t at = 0;;) {
        const auto slash = path.find('\\', at);
        out += PrintableText::escaped(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) return out;
        out += "\\\\";
        at = slash + 1;
    }
}

std::string PathText::fromPrintable(std::string_view printed) {
    auto digit = [](char c) { return c >= 'a' && c <= 'f' ? c - 'a' + 10 : hexValue(c); };
    std::string out;
    out.reserve(printed.size());
    for (std::size_t at = 0; at < printed.size(); ++at) {
        // NUL stands for the end of the input; it matches no escape, so a backslash at the very
        // end is kept.
        const char next = at + 1 < printed.size() ? printed[at + 1] : '\0';
        if (printed[at] != '\\') {
            out += printed[at];
        } else if (next == '\\' || next == 'n' || next == 'r' || next == 't') {
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
            ++at;
        } else if (const int high = next == 'x' && at + 3 < printed.size() ? digit(printed[at + 2]) : -1,
                   low = high >= 0 ? digit(printed[at + 3]) : -1;
                   low >= 0 && high * 16 + low != 0) {
            // "\x41" gives 4 * 16 + 1 = 65, "A"; a value of 0 never gets here and stays as typed.
            out += static_cast<char>(high * 16 + low);
            at += 3;
        } else {
            out += '\\';
        }
    }
    return out;
}

}  // namespace tarnwick
