/*
 * Validates, composes, compares and capitalises UTF-8 text with utf8proc. Comparison tries the
 * cheap answers first, identical bytes or two ASCII texts, and only then allocates composed copies
 * of both sides.
 */
#include "Settings/UnicodeText.hpp"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace tarnwick {

namespace {

bool isASCII(std::string_view text) {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the test.
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool UnicodeText::isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &cp);
        // A malformed sequence yields a negative count, and stopping on zero as well keeps the
        // loop from standing still. Empty text never enters the loop and is valid.
        if (used <= 0 || cp < 0) return false;
        bytes += used;
        left -= used;
    }
    return true;
}

std::optional<std::string> UnicodeText::composed(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    if (!isValidUTF8(text)) return std::nullopt;
    utf8proc_uint8_t* out = nullptr;
    // NUL is valid UTF-8 and may sit inside a std::string; utf8proc_map with an
    // explicit length (no NULLTERM option) keeps it.
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), &out,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) return std::nullopt;
    // Takes ownership before the string is built, so the malloc'ed buffer is freed even if that
    // allocation throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool UnicodeText::canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Both sides must be ASCII for this shortcut: the Kelvin sign U+212A composes to a plain "K",
    // so a mixed pair can still be equal.
    if (isASCII(a) && isASCII(b)) return false;
    auto ca = composed(a);
    auto cb = composed(b);
    if (!ca || !cb) return false;
    return *ca == *cb;
}

std::string UnicodeText::upperFirst(std::string_view text) {
    if (text.empty()) return std::string();
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                             static_cast<utf8proc_ssize_t>(text.size()), &cp);
    if (used <= 0 || cp < 0) return std::string(text);
    // Four bytes hold the longest UTF-8 sequence. The capital may differ in length from the
    // original, as dotless "ı" (two bytes) becomes "I" (one), hence separate used and len.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    out.append(text.substr(static_cast<std::size_t>(used)));
    return out;
}

}  // namespace tarnwick
