#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Paths are bytes, JSON strings are UTF-8. A path that is valid UTF-8 is
// stored exactly as it is (so every file written before keeps reading); any
// other path is stored as a NUL character followed by the path with "%"
// written "%25" and each byte outside a valid UTF-8 sequence written "%HH" (upper-case hex).
// No path can hold a NUL, so the marker never meets a real path, and a
// reader that forgets to decode gets an empty name, never a different file.
class PathText {
public:
    PathText() = delete;

    static constexpr char marker = '\0';

    // The JSON string for a path: the path itself when it is UTF-8 without
    // NUL, else the marked form.
    static std::string encoded(std::string_view path);

    // The path for a JSON string; absent for a marked form that does not
    // decode: a "%" without two upper-case hex digits, a NUL in the result,
    // or any text other than the one `encoded` gives for the result.
    static std::optional<std::string> decoded(std::string_view text);

    // A path for one line of a terminal or the log: newline, carriage
    // return and tab as "\n", "\r", "\t"; other control characters and
    // bytes that are not UTF-8 as "\xHH"; a backslash as "\\". Two paths
    // never print alike.
    static std::string printable(std::string_view path);

    // The path a printed form stands for, as a person may type it where one
    // is shown: "\\", "\n", "\r", "\t" and "\xHH" (either case, not NUL)
    // read back as their bytes; any other backslash stays as typed, so a
    // glob's own escapes ("\*") survive.
    static std::string fromPrintable(std::string_view printed);
};

}  // namespace tarnwick
