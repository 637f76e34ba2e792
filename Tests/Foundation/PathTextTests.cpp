#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Foundation/PathText.hpp"
#include "Settings/JsonText.hpp"

namespace tarnwick {
namespace {

using namespace std::string_literals;

TEST(PathText, StoresUtf8PathsAsTheyAreAndMarksEveryOtherPathReversibly) {
    struct Case {
        std::string path;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"/home/ann/plain name.txt", "/home/ann/plain name.txt"},
        {"/home/ann/caf\xc3\xa9 100%.txt", "/home/ann/caf\xc3\xa9 100%.txt"},
        {"/home/ann/two\nlines", "/home/ann/two\nlines"},
        {"", ""},
        // Latin-1 é, a lone continuation byte, a cut sequence, an overlong
        // slash, a surrogate: each byte escaped, the UTF-8 around it kept.
        {"/home/ann/caf\xe9", "\0/home/ann/caf%E9"s},
        {"/d/\x80\xc3\xa9\xc3", "\0/d/%80\xc3\xa9%C3"s},
        {"/d/\xc0\xaf", "\0/d/%C0%AF"s},
        {"/d/\xed\xa0\x80", "\0/d/%ED%A0%80"s},
        // A "%" in a marked path is escaped too, so it decodes to itself.
        {"/d/100%\xff", "\0/d/100%25%FF"s},
        {"/d/%E9\xe9", "\0/d/%25E9%E9"s},
    };
    for (const auto& c : cases) {
        const std::string stored = PathText::encoded(c.path);
        EXPECT_EQ(stored, c.stored) << PathText::printable(c.path);
        EXPECT_EQ(PathText::decoded(stored), std::optional<std::string>(c.path)) << PathText::printable(c.path);
        // The stored form goes through the project's JSON writer and reader.
        const std::string json = JsonText::dump(nlohmann::json::array({stored}), false);
        EXPECT_EQ(JsonText::parse(json).at(0).get<std::string>(), stored) << json;
    }
}

TEST(PathText, RefusesStoredTextsThatNoPathEncodesTo) {
    const std::vector<std::string> texts = {
        "\0/d/%E"s,         // cut escape
        "\0/d/%GG"s,        // not hex
        "\0/d/%e9"s,        // lower-case hex: not the one form of this path
        "\0/d/%00"s,        // a NUL byte is no path's
        "\0/d/plain"s,      // UTF-8 is never marked
        "\0/d/%C3%A9"s,     // escaped bytes that form valid UTF-8
        "\0/d/100%"s,       // "%" left bare in a marked form
        "/d/a\0b"s,         // a NUL inside an unmarked text
        "\0/d/\0%E9"s,      // a second marker
    };
    for (const auto& text : texts) {
        EXPECT_EQ(PathText::decoded(text), std::nullopt) << PathText::printable(text);
    }
}

TEST(PathText, PrintsControlCharactersAndStrayBytesEscapedOnOneLine) {
    struct Case {
        std::string path;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"/home/ann/caf\xc3\xa9.txt", "/home/ann/caf\xc3\xa9.txt"},
        {"/home/ann/two\nlines\r\ttab", "/home/ann/two\\nlines\\r\\ttab"},
        {"/home/ann/\x1b[2Jbell\x07\x7f", "/home/ann/\\x1b[2Jbell\\x07\\x7f"},
        {"/home/ann/caf\xe9", "/home/ann/caf\\xe9"},
        // A backslash of the name itself is doubled: no name reads like another's escapes.
        {"/home/ann/caf\\xe9", "/home/ann/caf\\\\xe9"},
        {"/home/ann/a\\nb", "/home/ann/a\\\\nb"},
        {"/home/ann/\\\xff\\", "/home/ann/\\\\\\xff\\\\"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        const std::string printed = PathText::printable(c.path);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(printed.find_first_of("\n\r\x1b"s), std::string::npos) << printed;
        EXPECT_TRUE(seen.insert(printed).second) << printed << " printed twice";
        EXPECT_EQ(PathText::fromPrintable(printed), c.path) << printed;
    }
}

// What a person types where a printed path is shown: every printed form
// reads back as its path; a backslash that starts no escape of the printed
// form (a glob's own "\*" or "\[") and an escape that would make a NUL stay as typed.
TEST(PathText, ReadsTypedPrintedFormsBackAndKeepsOtherBackslashes) {
    struct Case {
        std::string typed;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"**/caf\\xe9-1.0.deb", "**/caf\xe9-1.0.deb"},
        {"**/caf\\xE9/x", "**/caf\xe9/x"},
        {"a\\\\b", "a\\b"},
        {"a\\tb\\n\\r", "a\tb\n\r"},
        {"**/a\\*b\\[", "**/a\\*b\\["},
        {"end\\", "end\\"},
        {"cut\\x9", "cut\\x9"},
        {"nul\\x00", "nul\\x00"},
        {"not\\xzz", "not\\xzz"},
        {"plain ~/Caches/**", "plain ~/Caches/**"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathText::fromPrintable(c.typed), c.path) << c.typed;
    }
}

}  // namespace
}  // namespace tarnwick
