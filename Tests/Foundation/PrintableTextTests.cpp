/*
 * Checks that text is escaped for display, with control characters and invalid UTF-8 bytes shown
 * as escapes and valid text kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/PrintableText.hpp"

namespace tarnwick {
namespace {

TEST(PrintableText, EscapesControlsAndBytesThatAreNotUtf8AndKeepsTheRest) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // The text with a NUL passes its length of 10, since the string would otherwise end after
    // "nul". A backslash stays single, so escaped text cannot be turned back without doubt.
    const std::vector<Case> cases = {
        {"/home/ann/plain name.txt", "/home/ann/plain name.txt"},
        {"two\nlines\r\tand a tab", "two\\nlines\\r\\tand a tab"},
        {std::string("nul\0inside", 10), "nul\\x00inside"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // A lone continuation byte, a cut sequence, an overlong form, a surrogate.
        {"\x80x\xc3", "\\x80x\\xc3"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrintableText::escaped(c.text), c.escaped) << c.escaped;
}

}  // namespace
}  // namespace tarnwick
