#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Text rules shared by the settings: paths and patterns are bytes, but two
// settings values are compared the way a user sees their text, so "é" typed
// precomposed and "é" arriving decomposed (as some file systems and pickers
// hand it over) count as the same folder.
class UnicodeText {
public:
    UnicodeText() = delete;

    static bool isValidUTF8(std::string_view text);

    // The canonical composition (NFC) of valid UTF-8; absent for other bytes.
    static std::optional<std::string> composed(std::string_view text);

    // Equal under Unicode canonical equivalence. Bytes that are not valid
    // UTF-8 are equal only to the very same bytes.
    static bool canonicallyEqual(std::string_view a, std::string_view b);

    // The text with its first character upper-cased (simple case mapping);
    // other bytes, and text that is not valid UTF-8, stay as they are.
    static std::string upperFirst(std::string_view text);
};

}  // namespace tarnwick
