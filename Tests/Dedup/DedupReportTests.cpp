/*
 * Pins down the bookkeeping of a duplicate report: totals that follow its groups, copies that
 * leave it, and a JSON form that survives a round trip. The report tests mostly start from the
 * same two small groups, change them through recount, block or remove, and compare the totals with
 * sums worked out by hand. The stored form may hold fewer groups than were counted, so the totals
 * are data of their own and not merely list lengths. The last test covers the hex text helper on
 * its own.
 */
#include <gtest/gtest.h>

#include "Dedup/DedupReport.hpp"
#include "Dedup/HexText.hpp"

namespace tarnwick {
namespace {

// Size, birth and mtime are the same for every file; only the path and `bytes` vary, so the byte
// totals below can come from `bytes` alone and not from the size of 100.
DedupFile file(const std::string& path, std::int64_t bytes) { return {path, 100, 1, 2, false, bytes}; }

// Two groups: /s1 with copies /a (10) and /b (20); /s2 with the one copy /c (5).
DedupReport twoGroups() {
    DedupReport report;
    report.groups.push_back({100, std::string(64, 'a'), file("/s1", 10), {file("/a", 10), file("/b", 20)}});
    report.groups.push_back({100, std::string(64, 'b'), file("/s2", 5), {file("/c", 5)}});
    report.recount();
    report.scannedAt = 1700000000;
    return report;
}

TEST(DedupReport, RecountTotalsAndGroupBytes) {
    DedupReport report = twoGroups();
    EXPECT_EQ(report.groupCount, 2);
    EXPECT_EQ(report.copyCount, 3);
    // 10 + 20 + 5 from the three copies; the bytes of the sources, 10 and 5, are not counted.
    EXPECT_EQ(report.bytes, 35);
    EXPECT_EQ(DedupGroup().bytes(), 0);
    report.groups.push_back({1, "", file("/s3", 1), {}});
    report.recount();
    EXPECT_EQ(report.groups.size(), 2u);  // a group without copies goes
}

TEST(DedupReport, BlockMovesOneCopyAndKeepsTotalsRight) {
    DedupReport report = twoGroups();
    report.block("/c", "folder is read-only");  // the only copy: its group goes
    EXPECT_EQ(report.groupCount, 1);
    EXPECT_EQ(report.copyCount, 2);
    EXPECT_EQ(report.bytes, 30);
    ASSERT_EQ(report.blocked.size(), 1u);
    EXPECT_EQ(report.blocked[0], (DedupBlocked{"/c", "/s2", 5, "folder is read-only"}));
    EXPECT_EQ(report.blockedCount, 1);
    EXPECT_EQ(report.blockedBytes, 5);

    // Neither call may touch the totals or add a blocked entry, so the whole report is compared.
    const DedupReport before = report;
    report.block("/s1", "x");  // a source is no copy
    report.block("/nowhere", "x");
    EXPECT_EQ(report, before);
}

TEST(DedupReport, RemoveAdjustsTotalsByWhatWasTaken) {
    DedupReport report = twoGroups();
    // Only two groups are listed, so a recount inside remove would show up as 2. Taking /a leaves
    // /b in its group and the count at 7; taking /b and /c empties both groups, which gives 7 - 2
    // = 5.
    report.groupCount = 7;  // as after decoding a cut list
    report.remove({"/a"});
    EXPECT_EQ(report.copyCount, 2);
    EXPECT_EQ(report.bytes, 25);
    EXPECT_EQ(report.groupCount, 7);
    report.remove({"/b", "/c"});
    EXPECT_TRUE(report.groups.empty());
    EXPECT_EQ(report.groupCount, 5);
    EXPECT_EQ(report.bytes, 0);

    DedupReport empty = twoGroups();
    // Cleared behind the report's back and without a recount, so copyCount stays at 3 and remove
    // has no taken copy to subtract.
    empty.groups[1].copies.clear();
    DedupReport kept = empty;
    kept.remove({});
    EXPECT_EQ(kept.groups.size(), 2u);  // an empty set changes nothing at all
    empty.remove({"/none"});
    EXPECT_EQ(empty.groups.size(), 1u);  // a set matching nothing still drops empty groups
    EXPECT_EQ(empty.copyCount, 3);
}

TEST(DedupReport, StoredFormKeeps500AndTheWholeCounts) {
    DedupReport report;
    // One group more than the stored form keeps, so the cut shows: 500 groups are decoded beside a
    // groupCount of 501.
    for (int i = 0; i < 501; ++i) {
        report.groups.push_back({10, std::string(64, 'c'), file("/s" + std::to_string(i), 1),
                                 {file("/c" + std::to_string(i), 1)}});
    }
    report.recount();
    for (int i = 0; i < 3; ++i) report.blocked.push_back({"/b" + std::to_string(i), "/s", 1, "r"});
    // Set by hand, since pushing straight into the list bypasses block, which keeps this count.
    report.blockedCount = 3;
    const auto decoded = DedupReport::fromJSON(report.stored().json());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->groups.size(), 500u);
    EXPECT_EQ(decoded->groupCount, 501);
    EXPECT_EQ(decoded->blocked.size(), 3u);

    // Removing from a cut report must subtract from the stored totals: 501 - 1 = 500, while the
    // list itself falls to 499 groups.
    DedupReport cut = *decoded;
    cut.remove({"/c3"});
    EXPECT_EQ(cut.groupCount, 500);
    EXPECT_EQ(cut.copyCount, 500);
}

TEST(DedupReport, JsonRoundTripAndDecodingRules) {
    DedupReport report = twoGroups();
    report.replacedCount = 2;
    report.replacedBytes = 99;
    report.block("/a", "clone failed: x");
    // A value other than the false set by file(), so a decoder that dropped the flag would fail
    // the comparison.
    report.groups[0].source.inSource = true;
    EXPECT_EQ(DedupReport::fromJSON(report.json()), report);

    // Absent keys take their defaults and unknown keys are ignored; a key that is present with the
    // wrong type fails the whole decode, as the table below shows.
    EXPECT_EQ(DedupReport::fromJSON("{}"), DedupReport());
    EXPECT_EQ(DedupReport::fromJSON(R"({"groupCount":3,"extra":"ignored"})")->groupCount, 3);

    const std::string group = R"({"size":1,"source":{"path":"/s","size":1,"birth":0,"mtime":0,"inSource":false,"bytes":1},"copies":[]})";
    struct Bad {
        const char* why;
        std::string text;
    };
    const Bad bad[] = {
        {"group without digest", R"({"groups":[)" + group + "]}"},
        {"count as text", R"({"groupCount":"3"})"},
        {"blocked without reason", R"({"blocked":[{"path":"/a","source":"/s","bytes":1}]})"},
        {"inSource as a number",
         R"({"groups":[{"size":1,"digest":"","source":{"path":"/s","size":1,"birth":0,"mtime":0,"inSource":1,"bytes":1},"copies":[]}]})"},
        {"not JSON", "{"},
        {"an array", "[]"},
    };
    for (const auto& b : bad) EXPECT_FALSE(DedupReport::fromJSON(b.text)) << b.why;
}

// Names are bytes: every path of the stored form comes back as the same bytes,
// and a UTF-8 path is stored exactly as earlier versions stored it.
TEST(DedupReport, PathsThatAreNotUtf8ComeBackByteForByte) {
    DedupReport report;
    report.groups.push_back({100, std::string(64, 'a'), file("/d/caf\xe9", 10),
                             {file("/d/two\nlines", 10), file("/d/\xff\xfe", 10), file("/d/ok", 10)}});
    report.recount();
    // Moves the copy to the blocked list, so the text also has to carry the group's non-UTF-8
    // source path under "source".
    report.block("/d/\xff\xfe", "folder is read-only");
    const std::string text = report.json();
    EXPECT_EQ(DedupReport::fromJSON(text), report);
    EXPECT_NE(text.find(R"("path":"/d/two\nlines")"), std::string::npos) << text;
    // The marked form starts with a NUL, which no POSIX path can contain, so it can't be confused
    // with a path stored as plain text. The byte 0xE9 becomes %E9.
    EXPECT_NE(text.find(R"("path":"\u0000/d/caf%E9")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("source":"\u0000/d/caf%E9")"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos) << "a replacement character was stored";
    // A marked text that is no path's form makes the report undecodable.
    const std::string broken = R"({"blocked":[{"path":"\u0000/d/%zz","source":"/s","bytes":1,"reason":"r"}]})";
    EXPECT_FALSE(DedupReport::fromJSON(broken));
}

TEST(HexText, WritesLowerCaseAndReadsEitherCase) {
    const std::vector<std::uint8_t> bytes{0x0a, 0xff, 0x00};
    EXPECT_EQ(hexString(bytes), "0aff00");
    struct Case {
        const char* text;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    // Empty text is valid and gives no bytes, unlike a failure. An odd digit count, a non-hex
    // letter and a sign, which number parsers often accept, are all refused.
    const Case cases[] = {
        {"0aFF", std::vector<std::uint8_t>{0x0a, 0xff}},
        {"", std::vector<std::uint8_t>{}},
        {"0aF", std::nullopt},
        {"0g", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bytesFromHex(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace tarnwick
