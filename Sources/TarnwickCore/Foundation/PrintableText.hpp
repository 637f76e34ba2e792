#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Text from outside (file names, file content quoted in a message) made safe
// for one line of a terminal or the log: control characters and bytes that
// are not UTF-8 come out as escapes, so a name can neither split a line nor
// move the cursor, and a NUL cannot cut the message short.
class PrintableText {
public:
    PrintableText() = delete;

    // "\n", "\r" and "\t" as those two-character escapes; every other byte
    // below 0x20, DEL and each byte outside a valid UTF-8 sequence as "\xHH".
    // Everything else, backslashes included, is kept as it is.
    static std::string escaped(std::string_view text);
};

}  // namespace tarnwick
