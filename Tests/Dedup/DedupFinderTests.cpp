#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "DedupFixture.hpp"
#include "Dedup/HexText.hpp"
#include "Foundation/ReadStats.hpp"
#include "Platform/Sys.hpp"
#include "Support/CachedPages.hpp"
#include "Support/OtherUser.hpp"

namespace tarnwick::test {
namespace {

class DedupCheck : public DedupFixture {
protected:
    void expectImpliedRowsAndGroups(bool otherOwner);
};

// Giving a file to another owner needs root.
class DedupCheckAsRoot : public DedupCheck {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT("giving a file to another owner");
        DedupCheck::SetUp();
    }
};

// The 64 hexadecimal digits that a shell command ending in sha256sum prints.
std::string shellDigestOf(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    char out[65] = {};
    const std::size_t n = std::fread(out, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(out, n);
}

// The edge digest as the shell computes it: the size as 8 little-endian
// bytes, the first 64 KiB and, above 64 KiB, the last 64 KiB.
std::string shellEdgeDigest(const std::string& path, std::int64_t size) {
    std::string printf = "printf '";
    for (int i = 0; i < 8; ++i) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>((size >> (8 * i)) & 0xff));
        printf += octal;
    }
    printf += "'";
    std::string command = "{ " + printf + "; head -c 65536 '" + path + "';";
    if (size > 65536) command += " tail -c 65536 '" + path + "';";
    command += " } | sha256sum";
    return shellDigestOf(command);
}

TEST_F(DedupCheck, EdgeDigestsMatchTheShell) {
    for (std::int64_t size : {std::int64_t{1}, std::int64_t{65536}, std::int64_t{65537}, std::int64_t{131072},
                              std::int64_t{300001}}) {
        const auto path = write(work, "f" + std::to_string(size), static_cast<std::size_t>(size),
                                static_cast<std::uint64_t>(size));
        const auto digest = DedupFinder::edgeDigest(path, size);
        ASSERT_TRUE(digest) << size;
        const std::string expected = shellEdgeDigest(path, size);
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(hexString(*digest), expected) << size;
    }
    EXPECT_FALSE(DedupFinder::edgeDigest(work + "/missing", 10));
}

// The fixture tree of the whole road from walk to report; with
// `otherOwner`, also a group whose source belongs to another user, which
// only root can make.
void DedupCheck::expectImpliedRowsAndGroups(bool otherOwner) {
    const std::string source = home + "/.local/share";
    ASSERT_EQ(::mkdir((home + "/.local").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((source + "/Trash").c_str(), 0700), 0);
    const std::size_t big = 100000;
    // A: two copies in the watched folder, the source in the source folder, one in its Trash.
    const auto a1 = write(work, "a1.bin", big, 1);
    const auto a2 = write(work, "a2.bin", big, 1);
    const auto aSource = write(source, "zz-kept.bin", big, 1);
    write(source + "/Trash", "a-trashed.bin", big, 1);
    // B: exactly the minimum size; C: one byte less.
    const auto b1 = write(work, "b1.bin", 65536, 2);
    const auto b2 = write(work, "b2.bin", 65536, 2);
    write(work, "c1.bin", 65535, 3);
    write(work, "c2.bin", 65535, 3);
    ASSERT_EQ(::symlink(a1.c_str(), (work + "/a-link.bin").c_str()), 0);
    // D: a hard-linked file (may be the source, never a copy) and a copy of it.
    const auto d1 = write(work, "d1.bin", big + 1, 4);
    const auto d2 = work + "/d2.bin";
    ASSERT_EQ(::link(d1.c_str(), d2.c_str()), 0);
    const auto d3 = write(work, "d3.bin", big + 1, 4);
    // E: another owner's file (the source by name) and the user's own copy.
    std::string e1, e2;
    if (otherOwner) {
        e1 = write(work, "e1-other.bin", big + 2, 5);
        ASSERT_EQ(::chown(e1.c_str(), 65534, 65534), 0);
        e2 = write(work, "e2-mine.bin", big + 2, 5);
    }
    const int e = otherOwner ? 1 : 0;
    // F: a pair of which one changes after collection.
    const auto f1 = write(work, "f1.bin", big + 3, 6);
    const auto f2 = write(work, "f2.bin", big + 3, 6);

    const DedupConfig cfg = config(65536, {work}, {source});
    walk(cfg);
    const auto rows = mappedPaths();
    EXPECT_EQ(rows.size(), 9u + 2 * e);
    for (const auto& path : {a1, a2, aSource, b1, b2, d3, f1, f2}) EXPECT_TRUE(rows.contains(path)) << path;
    if (otherOwner) {
        EXPECT_TRUE(rows.contains(e1) && rows.contains(e2));
    }
    EXPECT_TRUE(rows.contains(d1) != rows.contains(d2));  // one row for both names of one file

    DedupFinder finder(cfg, store, {}, 0);
    const auto past = std::chrono::system_clock::now() - std::chrono::hours(1);
    EXPECT_FALSE(finder.step(past, {}, {}));  // collects, then stops before comparing
    ASSERT_TRUE(finder.pending());
    EXPECT_EQ(finder.pending()->size(), 4u + e);  // A, B, D, (E) and F
    // Grown at the end: its edges as collected still match, its whole content does not.
    auto grown = seededBytes(big + 3, 6);
    grown.push_back(0);
    makeFile(work, "f2.bin", grown);
    const auto report = finder.step(std::nullopt, {}, {});
    ASSERT_TRUE(report);

    ASSERT_EQ(report->groups.size(), 3u + e);
    EXPECT_EQ(report->groupCount, 3 + e);
    EXPECT_EQ(report->copyCount, 4 + e);
    std::set<std::vector<std::string>> expected{{aSource, a1, a2}, {b1, b2}};
    if (otherOwner) expected.insert({e1, e2});
    const std::string dSource = rows.contains(d1) ? d1 : d2;
    expected.insert({dSource, d3});
    EXPECT_EQ(pathsOf(*report), expected);
    const auto& first = report->groups.front();
    EXPECT_EQ(first.source.path, aSource);  // most bytes first
    EXPECT_TRUE(first.source.inSource);
    EXPECT_EQ(first.digest.size(), 64u);
    EXPECT_GT(first.bytes(), 0);
    EXPECT_EQ(report->bytes, [&] {
        std::int64_t sum = 0;
        for (const auto& g : report->groups) sum += g.bytes();
        return sum;
    }());
    EXPECT_TRUE(report->blocked.empty());
    // Nothing was cached for the file that changed.
    const auto f2Status = std::filesystem::file_size(f2);
    EXPECT_EQ(f2Status, big + 4);
    std::int64_t cached = -1;
    {
        std::lock_guard hold(store->lock());
        store->db().query("SELECT count(*) FROM dedup_hashes WHERE size=?", {static_cast<std::int64_t>(big + 3)},
                          [&](const SQLiteDB::Row& row) { cached = row.integer(0); });
    }
    EXPECT_EQ(cached, 1);  // f1 only
}

TEST_F(DedupCheck, FixtureTreeGivesExactlyTheImpliedRowsAndGroups) { expectImpliedRowsAndGroups(false); }

// Giving a file to another owner needs root.
TEST_F(DedupCheckAsRoot, FixtureTreeWithAnotherOwnersSourceGivesExactlyTheImpliedRowsAndGroups) {
    expectImpliedRowsAndGroups(true);
}

TEST_F(DedupCheck, SourceIsTheOldestThenFirstPath) {
    const auto b = write(work, "b.bin", 5000, 1);
    const auto a = write(work, "a.bin", 5000, 1);
    const auto c = write(work, "c.bin", 5000, 1);
    const sys::Timespec when{1600000000, 0};
    test::ScopedEmulatedCompression emulated;  // only its record can carry a chosen birth time
    for (const auto& path : {a, b, c}) {
        ASSERT_EQ(sys::setModifiedAndAccessed(path, when, when), 0);
        ASSERT_EQ(sys::setBirthTime(path, when), 0);
    }
    walk(config(4096));
    auto report = check(config(4096));
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(report.groups[0].source.path, a);  // all equal: the first path

    ASSERT_EQ(sys::setModifiedAndAccessed(c, {when.sec - 1, 0}, when), 0);
    report = check(config(4096));
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(report.groups[0].source.path, c);  // equal births: the oldest change

    ASSERT_EQ(sys::setBirthTime(b, {when.sec - 5, 0}), 0);
    report = check(config(4096));
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(report.groups[0].source.path, b);  // the oldest birth first
    EXPECT_EQ(report.groups[0].source.birth, when.sec - 5);
}

TEST_F(DedupCheck, ASecondCheckReadsNoWholeFileAgain) {
    const std::size_t size = 1 << 20;
    for (int i = 0; i < 4; ++i) write(work, "same" + std::to_string(i), size, 7);
    write(work, "other", size, 8);
    const DedupConfig cfg = config(4096);
    walk(cfg);
    const std::int64_t before = ReadStats::total();
    const auto first = check(cfg);
    const std::int64_t firstRead = ReadStats::total() - before;
    EXPECT_GE(firstRead, 4 * static_cast<std::int64_t>(size));

    DedupConfig later = cfg;
    later.now += 10;
    const std::int64_t again = ReadStats::total();
    const auto second = check(later, cfg.now);
    const std::int64_t secondRead = ReadStats::total() - again;
    EXPECT_EQ(secondRead, 5 * 2 * DedupFinder::edgeBytes);  // edges of the five files only
    EXPECT_EQ(pathsOf(second), pathsOf(first));

    // A changed date makes the file count as unread.
    ASSERT_EQ(sys::setModifiedAndAccessed(work + "/same0", {1000, 0}, {1000, 0}), 0);
    const std::int64_t third = ReadStats::total();
    check(later);
    EXPECT_EQ(ReadStats::total() - third, 5 * 2 * DedupFinder::edgeBytes + static_cast<std::int64_t>(size));
}

// A file of at most 128 KiB is read whole for its edges anyway: it is read
// once, its whole-file digest comes from that read, and the next check finds
// every digest of its size group cached. Above 128 KiB the edges come first.
TEST_F(DedupCheck, AFileOfAtMost128KiBIsReadOnce) {
    for (const std::int64_t size : {std::int64_t{1}, std::int64_t{65536}, std::int64_t{65537}, std::int64_t{131072},
                                    std::int64_t{131073}}) {
        SCOPED_TRACE(size);
        store = std::make_shared<StateStore>(dir / ("support/state-" + std::to_string(size) + ".sqlite"));
        TempDir folder(work);
        const auto bytes = seededBytes(static_cast<std::size_t>(size), 40);
        const auto a = makeFile(folder.path(), "a", bytes);
        const auto b = makeFile(folder.path(), "b", bytes);
        // Same size, one byte differs in the middle (outside the edges at the largest size).
        auto near = bytes;
        near[near.size() / 2] ^= 0xff;
        makeFile(folder.path(), "near", near);
        const DedupConfig cfg = config(1, {folder.path()});
        walk(cfg);
        const std::int64_t before = ReadStats::total();
        const auto first = check(cfg);
        const std::int64_t firstRead = ReadStats::total() - before;
        const bool small = size <= 2 * DedupFinder::edgeBytes;
        EXPECT_EQ(firstRead, small ? 3 * size : 3 * 2 * DedupFinder::edgeBytes + 3 * size);
        ASSERT_EQ(first.groups.size(), 1u);
        EXPECT_EQ(pathsOf(first), (std::set<std::vector<std::string>>{{a, b}}));
        EXPECT_EQ(first.groups[0].digest, shellDigestOf("sha256sum '" + a + "'"));

        DedupConfig later = cfg;
        later.now += 10;
        const std::int64_t again = ReadStats::total();
        const auto second = check(later, cfg.now);
        // Every digest of the group was cached: not even the edges are read.
        EXPECT_EQ(ReadStats::total() - again, 0);
        EXPECT_EQ(second.groups, first.groups);
    }
}

// When every file of a size group has a cached digest, the group is formed
// from the cached digests alone; one file with another date brings the edge
// reads back, and its own whole read.
TEST_F(DedupCheck, ASizeGroupWithEveryDigestCachedIsNotReadAgain) {
    const std::size_t size = 1 << 20;
    for (int i = 0; i < 3; ++i) write(work, "same" + std::to_string(i), size, 7);
    for (int i = 0; i < 2; ++i) write(work, "pair" + std::to_string(i), size, 8);
    const DedupConfig cfg = config(4096);
    walk(cfg);
    const auto first = check(cfg);
    ASSERT_EQ(first.groups.size(), 2u);

    DedupConfig later = cfg;
    later.now += 10;
    std::int64_t before = ReadStats::total();
    const auto second = check(later, cfg.now);
    EXPECT_EQ(ReadStats::total() - before, 0);
    EXPECT_EQ(second.groups, first.groups);

    // The digests were marked used by the second check: a third still finds them.
    DedupConfig third = later;
    third.now += 10;
    before = ReadStats::total();
    EXPECT_EQ(check(third, later.now).groups, first.groups);
    EXPECT_EQ(ReadStats::total() - before, 0);

    ASSERT_EQ(sys::setModifiedAndAccessed(work + "/same0", {1000, 0}, {1000, 0}), 0);
    before = ReadStats::total();
    EXPECT_EQ(pathsOf(check(third, later.now)), pathsOf(first));
    EXPECT_EQ(ReadStats::total() - before, 5 * 2 * DedupFinder::edgeBytes + static_cast<std::int64_t>(size));
}

// A slice stopped part way through a size group keeps the digests it read,
// so that the next slice reads only the rest.
TEST_F(DedupCheck, AStoppedSliceKeepsTheDigestsItRead) {
    const std::size_t size = 5000;
    for (int i = 0; i < 4; ++i) write(work, "s" + std::to_string(i), size, 9);
    const DedupConfig cfg = config(1);
    walk(cfg);
    DedupFinder finder(cfg, store, {}, 0);
    // Asked once before the size group, then before each file: stops before the third.
    int asked = 0;
    const std::int64_t before = ReadStats::total();
    EXPECT_FALSE(finder.step(std::nullopt, {}, [&] { return ++asked == 4; }));
    EXPECT_EQ(ReadStats::total() - before, 2 * static_cast<std::int64_t>(size));
    std::int64_t cached = -1;
    {
        std::lock_guard hold(store->lock());
        store->db().query("SELECT count(*) FROM dedup_hashes", {}, [&](const SQLiteDB::Row& row) { cached = row.integer(0); });
    }
    EXPECT_EQ(cached, 2);

    const std::int64_t resumed = ReadStats::total();
    const auto report = finder.step(std::nullopt, {}, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(ReadStats::total() - resumed, 2 * static_cast<std::int64_t>(size));
    ASSERT_EQ(report->groups.size(), 1u);
    EXPECT_EQ(report->groups[0].copies.size(), 3u);
}

// A check leaves the page cache as it found it: a file cached before stays
// cached (a warm check is warm), a file that was not holds no page after it,
// whether it was read at its edges only or whole, and whatever its size.
TEST_F(DedupCheck, ACheckLeavesThePageCacheAsItFoundIt) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t seed;
        bool cached;
    };
    const std::vector<Case> cases{
        {"pair cached", 3 << 20, 1, true},         {"pair cached", 3 << 20, 1, true},
        {"pair not cached", 2 << 20, 2, false},    {"pair not cached", 2 << 20, 2, false},
        {"pair one cached", 1 << 20, 3, true},     {"pair one cached", 1 << 20, 3, false},
        {"edges only, cached", 900000, 4, true},   {"edges only, not cached", 900000, 5, false},
        {"small pair", 100000, 6, false},          {"small pair", 100000, 6, false},
    };
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < cases.size(); ++i) paths.push_back(write(work, "f" + std::to_string(i), cases[i].size, cases[i].seed));
    const DedupConfig cfg = config(4096);
    walk(cfg);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(uncache(paths[i])) << paths[i];
        if (cases[i].cached) {
            ASSERT_EQ(readRaw(paths[i]).size(), cases[i].size);
            ASSERT_EQ(cachedPageCount(paths[i]), (cases[i].size + 4095) / 4096);
        }
    }
    const auto report = check(cfg);
    EXPECT_EQ(report.groups.size(), 4u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].name) + " " + paths[i]);
        const auto pages = cachedPages(paths[i]);
        ASSERT_EQ(pages.size(), (cases[i].size + 4095) / 4096);
        EXPECT_EQ(cachedPageCount(paths[i]), cases[i].cached ? pages.size() : 0u);
    }
}

// Reading several files at once finds the same groups as one at a time and
// reads the same bytes: the edges of every file of a size group above
// 128 KiB, the whole of those whose edges match, the whole of smaller ones.
TEST_F(DedupCheck, ReadingSeveralFilesAtOnceFindsTheSameGroupsReadingTheSameBytes) {
    const std::size_t mebibyte = 1 << 20;
    for (int i = 0; i < 4; ++i) write(work, "same" + std::to_string(i), mebibyte, 7);
    write(work, "other", mebibyte, 8);
    auto near = seededBytes(300000, 11);
    makeFile(work, "near-a", near);
    near[150000] ^= 0xff;
    makeFile(work, "near-b", near);
    for (int i = 0; i < 3; ++i) write(work, "small" + std::to_string(i), 50000, 9);
    const DedupConfig cfg = config(4096);
    const std::int64_t expectedRead = 7 * 2 * DedupFinder::edgeBytes + 4 * static_cast<std::int64_t>(mebibyte) +
                                      2 * 300000 + 3 * 50000;
    std::optional<DedupReport> first;
    for (const unsigned readers : {1u, 4u}) {
        SCOPED_TRACE(readers);
        store = std::make_shared<StateStore>(dir / ("support/state-" + std::to_string(readers) + ".sqlite"));
        walk(cfg);
        DedupFinder finder(cfg, store, {}, 0);
        finder.readers = readers;
        const std::int64_t before = ReadStats::total();
        const auto report = finder.step(std::nullopt, {}, {});
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(ReadStats::total() - before, expectedRead);
        EXPECT_EQ(pathsOf(*report), (std::set<std::vector<std::string>>{
                                        {work + "/same0", work + "/same1", work + "/same2", work + "/same3"},
                                        {work + "/small0", work + "/small1", work + "/small2"}}));
        if (first) {
            EXPECT_EQ(report->groups, first->groups);
        } else {
            first = report;
        }
    }
}

TEST_F(DedupCheck, OnlyFilesThatMayBecomeCopiesAreReadInFull) {
    const std::size_t size = 200000;
    const std::string exec1 = write(work, "tool1", size, 9);
    const std::string exec2 = write(work, "tool2", size, 9);
    ASSERT_EQ(::chmod(exec1.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(exec2.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((work + "/Thing.app").c_str(), 0700), 0);
    const std::string inApp = write(work + "/Thing.app", "data", size + 1, 10);
    const std::string outside = write(work, "data", size + 1, 10);
    walk(config(4096));
    const std::int64_t before = ReadStats::total();
    const auto report = check(config(4096));
    // Two executables form no group and are not even read at their edges;
    // the ".app" file may be the source only.
    EXPECT_EQ(ReadStats::total() - before, 2 * 2 * DedupFinder::edgeBytes + 2 * static_cast<std::int64_t>(size + 1));
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(report.groups[0].source.path, inApp);
    ASSERT_EQ(report.groups[0].copies.size(), 1u);
    EXPECT_EQ(report.groups[0].copies[0].path, outside);
}

TEST_F(DedupCheck, EmptyCheckClearsTheDigestCache) {
    store->saveDedupDigest(1, 1, 1, 1, std::vector<std::uint8_t>(32, 1), 5);
    const DedupConfig cfg = config(4096);
    DedupReport expected;
    expected.scannedAt = cfg.now;
    EXPECT_EQ(check(cfg), expected);
    EXPECT_FALSE(store->dedupDigest(1, 1, 1, 1, 9));
}

TEST_F(DedupCheck, SingleRowsAreVerifiedOnlyWhenSeenSinceTheLastCheck) {
    const std::string lone = write(work, "lone", 5000, 1);
    const DedupConfig cfg = config(4096);
    walk(cfg);
    ASSERT_EQ(::unlink(lone.c_str()), 0);
    check(cfg, cfg.now);  // seen at the last check: left alone
    EXPECT_EQ(store->dedupMapRows(0).size(), 1u);
    // Seen since: verified. The search near its path does not meet it, and
    // only a walk tells a deleted file from one moved farther: the row waits
    // for it, and the walk lets it go.
    DedupFinder finder(cfg, store, {}, cfg.now - 1);
    EXPECT_FALSE(finder.step(std::nullopt, {}, {}).has_value());
    EXPECT_TRUE(finder.wantsWalk());
    EXPECT_EQ(store->dedupMapRows(0).size(), 1u);
    DedupConfig later = cfg;
    later.now += 1;
    walk(later);
    EXPECT_TRUE(store->dedupMapRows(0).empty());
}

TEST_F(DedupCheck, SlicesStopAtTheDeadlineAndResume) {
    for (int i = 0; i < 6; ++i) {
        write(work, "x" + std::to_string(i) + "a", 5000 + static_cast<std::size_t>(i), static_cast<std::uint64_t>(i));
        write(work, "x" + std::to_string(i) + "b", 5000 + static_cast<std::size_t>(i), static_cast<std::uint64_t>(i));
    }
    const DedupConfig cfg = config(4096);
    walk(cfg);
    const auto whole = check(cfg);
    ASSERT_EQ(whole.groups.size(), 6u);

    DedupFinder finder(cfg, store, {}, 0);
    // Each look at the clock moves it one second; the deadline lies 6 seconds on.
    const auto base = std::chrono::system_clock::time_point{};
    int ticks = 0;
    finder.clock = [&] { return base + std::chrono::seconds(++ticks); };
    int slices = 0;
    std::optional<DedupReport> report;
    while (!report && slices < 50) {
        ++slices;
        report = finder.step(base + std::chrono::seconds(ticks + 6), {}, {});
        if (!report) {
            EXPECT_FALSE(finder.pending()->empty());
        }
    }
    ASSERT_TRUE(report);
    EXPECT_GT(slices, 2);
    EXPECT_EQ(report->groups, whole.groups);
}

// The first slice of a check keeps the deadline as the others do: after a
// folder of many copies was renamed, slices whose deadline has passed each
// verify or search a bounded part (the whole search reads each name once),
// and the check then finds every group at its new path.
TEST_F(DedupCheck, CollectingAfterAFolderRenameKeepsTheDeadlineAndResumes) {
    const int pairs = 1500;
    std::filesystem::create_directories(work + "/backup");
    std::set<std::vector<std::string>> expected;
    for (int i = 0; i < pairs; ++i) {
        const std::string name = "p" + std::to_string(10000 + i);
        write(work + "/backup", name + "-a", 4200, static_cast<std::uint64_t>(i));
        write(work + "/backup", name + "-b", 4200, static_cast<std::uint64_t>(i));
        expected.insert({work + "/backup-old/" + name + "-a", work + "/backup-old/" + name + "-b"});
    }
    const DedupConfig cfg = config(4096);
    walk(cfg);
    ASSERT_EQ(check(cfg).groups.size(), static_cast<std::size_t>(pairs));
    std::filesystem::rename(work + "/backup", work + "/backup-old");

    DedupFinder finder(cfg, store, {}, 0);
    finder.clock = [] { return std::chrono::system_clock::time_point{}; };
    const auto past = std::chrono::system_clock::time_point{} - std::chrono::seconds(1);
    int slices = 0;
    while (!finder.pending() && slices < 100) {
        ++slices;
        EXPECT_FALSE(finder.step(past, {}, {}).has_value());
    }
    // 3,000 rows to verify and about 3,000 names to read, 2,000 a slice.
    EXPECT_GE(slices, 3);
    EXPECT_LE(slices, 6);
    const auto report = finder.step(std::nullopt, {}, {});
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(pathsOf(*report), expected);
    EXPECT_EQ(mappedPaths().size(), static_cast<std::size_t>(2 * pairs));
    EXPECT_EQ(mappedPaths().count(work + "/backup-old/p10000-a"), 1u);
}

TEST(DedupComparisonEstimateTest, MinutesLeftTable) {
    struct Case {
        double remaining, completed, elapsed;
        int samples;
        std::optional<int> minutes;
    };
    const Case cases[] = {
        {600000, 300000, 240, 4, 8},
        {600000, 300000, 240, 2, std::nullopt},   // fewer than three groups
        {600000, 300000, 4.9, 4, std::nullopt},   // under 5 s measured
        {0, 300000, 240, 4, std::nullopt},        // nothing left
        {100, 300000, 240, 4, std::nullopt},      // under a minute
        {1000, 1000, 59.5 * 60, 3, 60},           // 59.5 rounds half away from zero
        {1000, 1000, 60 * 60, 3, std::nullopt},   // 60 and more
        {1000, 1000, 90, 3, 2},                   // 1.5 rounds to 2
    };
    for (const auto& c : cases) {
        const DedupComparisonEstimate estimate{c.remaining, c.completed, c.elapsed, c.samples};
        EXPECT_EQ(estimate.minutesLeft(), c.minutes) << c.remaining << " " << c.elapsed << " " << c.samples;
    }
}

}  // namespace
}  // namespace tarnwick::test
