#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "Foundation/FileFacts.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/PathText.hpp"
#include "Platform/Sys.hpp"
#include "Store/SQLiteDB.hpp"
#include "Store/StateStore.hpp"
#include "Support/SubvolumeTree.hpp"
#include "Support/LoopVolume.hpp"
#include "Support/OtherUser.hpp"
#include "Support/VolumeFiller.hpp"

#include "CliFixture.hpp"

namespace tarnwick::test {
namespace {

// How many map walks the log of the support folder records.
std::size_t walksLogged(const std::string& support) {
    const std::string log = readText(support + "/tarnwick.log");
    std::size_t walks = 0;
    for (std::size_t at = log.find("map walk started"); at != std::string::npos; at = log.find("map walk started", at + 1))
        ++walks;
    return walks;
}

class DuplicatesCommand : public CliTest {
protected:
    // Settings that look for duplicates in the one folder, of any age.
    void watchForDuplicates(const std::string& folder, const std::string& more = {}) const {
        writeSettings(R"({"version": 2, "include": [")" + folder + R"("], "dedupMinAgeDays": 0, "rules": [],
            "dedupSourceFolders": [])" + more + "}");
    }

    // The paths of the duplicate map.
    std::set<std::string> mapped() const {
        std::set<std::string> paths;
        try {
            SQLiteDB db(support + "/state.sqlite");
            db.query("SELECT path FROM dedup_paths", std::vector<SQLiteDB::Value>{},
                     [&](const SQLiteDB::Row& row) { paths.insert(row.text(0)); });
        } catch (const std::exception&) {
            return std::set<std::string>{};  // busy with a write: asked again
        }
        return paths;
    }

    // A file renamed in its folder and then its folder renamed in the parent,
    // both under `place` in the watched folder: each next check lists the
    // group at the new paths, by the files' inodes and without a walk, and
    // the map learns them.
    void expectRenamesFollowedWithoutAWalk(const std::string& watched, const std::string& place) {
        std::filesystem::create_directories(place + "/x");
        const auto bytes = seededBytes(3 << 20, 5);
        makeFile(place + "/x", "a.bin", bytes);
        makeFile(place + "/x", "b.bin", bytes);
        watchForDuplicates(watched);
        auto first = ToolProcess::run({"duplicates", "--check"});
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_NE(first.out.find("1 group, 1 copy"), std::string::npos) << first.out;

        struct Step {
            std::string from;
            std::string to;
            std::string keep;
            std::string copy;
        };
        const std::vector<Step> steps = {
            {place + "/x/b.bin", place + "/x/b-renamed.bin", place + "/x/a.bin", place + "/x/b-renamed.bin"},
            {place + "/x", place + "/y", place + "/y/a.bin", place + "/y/b-renamed.bin"},
        };
        for (const auto& step : steps) {
            std::filesystem::rename(step.from, step.to);
            auto checked = ToolProcess::run({"duplicates", "--check"});
            ASSERT_EQ(checked.status, 0) << checked.err;
            EXPECT_NE(checked.out.find("1 group, 1 copy"), std::string::npos) << step.to << "\n" << checked.out;
            EXPECT_NE(checked.out.find("   keep  " + step.keep + "\n   copy  " + step.copy + "\n"), std::string::npos)
                << checked.out;
            StateStore state(support + "/state.sqlite");
            std::set<std::string> paths;
            for (const auto& row : state.dedupMapRows(0)) paths.insert(row.path);
            EXPECT_EQ(paths, (std::set<std::string>{step.keep, step.copy}));
        }
        EXPECT_EQ(walksLogged(support), 1u) << readText(support + "/tarnwick.log");
    }

    void expectChosenGroupsReplacedByClones(const TempDir& volume);
};

TEST_F(DuplicatesCommand, ChecksAndPrintsTheStoredReport) {
    TARNWICK_REQUIRE_XFS(volume);
    const std::string work = volume / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    makeFile(work, "one.bin", seededBytes(3 << 20, 1));
    makeFile(work, "two.bin", seededBytes(3 << 20, 1));
    makeFile(work, "other.bin", seededBytes(3 << 20, 2));
    writeSettings(R"({"version": 2, "include": [")" + work + R"("], "dedupMinAgeDays": 0, "rules": []})");

    auto before = ToolProcess::run({"duplicates"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.out, "No duplicate check yet; \"tarnwick duplicates --check\" runs one now.\n");

    auto checked = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    const std::string group = "1 group, 1 copy; replacing them would free 3.1 MB\n\n"
                              "1. 3.1 MB each, frees 3.1 MB\n"
                              "   keep  " + work + "/one.bin\n"
                              "   copy  " + work + "/two.bin\n";
    EXPECT_NE(checked.out.find(group), std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.rfind("Checked ", 0), 0u) << checked.out;

    auto stored = ToolProcess::run({"duplicates"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, checked.out);
}

TEST_F(DuplicatesCommand, RefusesWhenOffAndOnWrongUsage) {
    writeSettings(R"({"version": 2, "dedupMode": "off"})");
    auto off = ToolProcess::run({"duplicates", "--check"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err, "tarnwick duplicates: duplicates are off in the settings (dedupMode)\n");

    auto wrong = ToolProcess::run({"duplicates", "--bogus"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("unexpected argument \"--bogus\""), std::string::npos) << wrong.err;
}

// The user's road on a volume that clones (a folder of it): check, replace
// a chosen group, and the report without it; wrong group numbers are usage
// errors.
void DuplicatesCommand::expectChosenGroupsReplacedByClones(const TempDir& volume) {
    moveSupportTo(volume / "support");
    const std::string work = volume / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    const auto big = seededBytes(3 << 20, 1);
    const auto small = seededBytes(2 << 20, 2);
    makeFile(work, "one.bin", big);
    makeFile(work, "two.bin", big);
    makeFile(work, "three.bin", big);
    makeFile(work, "four.bin", small);
    makeFile(work, "five.bin", small);
    watchForDuplicates(work);

    auto checked = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    ASSERT_NE(checked.out.find("2 groups, 3 copies"), std::string::npos) << checked.out;

    for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
             {"3", "there is no group 3 in the report (it lists 2 groups)"},
             {"0", "there is no group 0 in the report (it lists 2 groups)"},
             {"x1", "\"x1\" is not a group number"},
             {"-1", "\"-1\" is not a group number"}}) {
        auto wrong = ToolProcess::run({"duplicates", "--replace", bad.first});
        EXPECT_EQ(wrong.status, 2) << bad.first;
        EXPECT_NE(wrong.err.find(bad.second), std::string::npos) << wrong.err;
    }
    auto none = ToolProcess::run({"duplicates", "--replace"});
    EXPECT_EQ(none.status, 2);

    // Group 1 is the larger one: the two copies of one.bin's content.
    auto replaced = ToolProcess::run({"duplicates", "--replace", "1"});
    ASSERT_EQ(replaced.status, 0) << replaced.err << replaced.out;
    EXPECT_NE(replaced.out.find("2 copies replaced, 6."), std::string::npos) << replaced.out;
    EXPECT_NE(replaced.out.find("replaced  " + work + "/two.bin\n"), std::string::npos) << replaced.out;
    for (const char* name : {"one.bin", "two.bin", "three.bin"}) EXPECT_EQ(readRaw(work + "/" + name), big) << name;

    auto after = ToolProcess::run({"duplicates"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.out.find("1 group, 1 copy; replacing them would free 2.1 MB"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("three.bin"), std::string::npos) << after.out;

    auto help = ToolProcess::run({"help", "duplicates"});
    for (const char* mode : {"  off ", "  suggest ", "  automatic "})
        EXPECT_NE(help.out.find(mode), std::string::npos) << help.out;
}

TEST_F(DuplicatesCommand, ReplacesTheChosenGroupsByClones) {
    TARNWICK_REQUIRE_XFS(volume);
    expectChosenGroupsReplacedByClones(volume);
}

TEST_F(DuplicatesCommand, ReplacesTheChosenGroupsByClonesOnBtrfs) {
    TARNWICK_REQUIRE_BTRFS(volume);
    expectChosenGroupsReplacedByClones(volume);
}

// Names are bytes: a name that is not UTF-8 and one with a newline are found,
// printed on one line each with escapes, and replaced with their data intact.
TEST_F(DuplicatesCommand, ReplacesCopiesWhoseNamesAreNotPrintableText) {
    TARNWICK_REQUIRE_XFS(volume);
    moveSupportTo(volume / "support");
    const std::string work = volume / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    const auto big = seededBytes(3 << 20, 7);
    const auto small = seededBytes(2 << 20, 8);
    makeFile(work, "a-caf\xe9.bin", big);
    makeFile(work, "b-caf\xe9.bin", big);
    makeFile(work, "a-two\nlines.bin", small);
    makeFile(work, "b-two\nlines.bin", small);
    watchForDuplicates(work);

    auto checked = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    for (const std::string& line : {"   keep  " + work + "/a-caf\\xe9.bin\n", "   copy  " + work + "/b-caf\\xe9.bin\n",
                                    "   keep  " + work + "/a-two\\nlines.bin\n",
                                    "   copy  " + work + "/b-two\\nlines.bin\n"}) {
        EXPECT_NE(checked.out.find(line), std::string::npos) << line << checked.out;
    }
    auto stored = ToolProcess::run({"duplicates"});
    EXPECT_EQ(stored.out, checked.out);

    auto replaced = ToolProcess::run({"duplicates", "--replace", "1", "2"});
    ASSERT_EQ(replaced.status, 0) << replaced.err << replaced.out;
    EXPECT_NE(replaced.out.find("replaced  " + work + "/b-caf\\xe9.bin\n"), std::string::npos) << replaced.out;
    EXPECT_NE(replaced.out.find("replaced  " + work + "/b-two\\nlines.bin\n"), std::string::npos) << replaced.out;
    EXPECT_NE(replaced.out.find("2 copies replaced"), std::string::npos) << replaced.out;
    EXPECT_EQ(readRaw(work + "/a-caf\xe9.bin"), big);
    EXPECT_EQ(readRaw(work + "/b-caf\xe9.bin"), big);
    EXPECT_EQ(readRaw(work + "/a-two\nlines.bin"), small);
    EXPECT_EQ(readRaw(work + "/b-two\nlines.bin"), small);

    auto after = ToolProcess::run({"duplicates"});
    EXPECT_NE(after.out.find("No duplicate files."), std::string::npos) << after.out;
}

// A kill -9 while --replace has a replacement under way: the next duplicates
// command settles it before anything else and says what it recovered; no
// temporary clone stays beside a copy and every file reads as before.
TEST_F(DuplicatesCommand, AKilledReplacementIsRecoveredByTheNextCommand) {
    TARNWICK_REQUIRE_XFS(volume);
    moveSupportTo(volume / "support");
    const std::string work = volume / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    const auto bytes = seededBytes(4 << 20, 11);
    const std::string digest = sha256Hex(bytes);
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) files.push_back(makeFile(work, "file-" + std::to_string(100 + i) + ".bin", bytes));
    watchForDuplicates(work);
    auto checked = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    ASSERT_NE(checked.out.find("1 group, 39 copies"), std::string::npos) << checked.out;

    const std::string journalFolder = support + "/journal";
    auto temporaryLeft = [&] {
        std::vector<std::string> left;
        for (const auto& item : std::filesystem::directory_iterator(work))
            if (item.path().filename().string().rfind(".tarnwick-", 0) == 0) left.push_back(item.path());
        return left;
    };
    ToolProcess replace({"duplicates", "--replace", "1"});
    // Stopped whole, the process is looked at, and killed with an entry and
    // its temporary clone there, or let go on until it ends: however slow the
    // machine, the kill falls inside a replacement.
    bool caught = false;
    while (!caught && replace.stopWhole()) {
        if (anythingBesideTheLock(journalFolder) && !temporaryLeft().empty()) {
            ::kill(replace.pid(), SIGKILL);
            caught = true;
        } else {
            replace.resume();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(replace.wait(std::chrono::seconds(30)).has_value());
    ASSERT_TRUE(caught) << "no replacement was seen under way";
    ASSERT_TRUE(anythingBesideTheLock(journalFolder));

    auto again = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Recovered an interrupted replacement: " + work + "/file-"), std::string::npos)
        << again.out;
    EXPECT_TRUE(Journal(journalFolder).pending().empty());
    EXPECT_FALSE(anythingBesideTheLock(journalFolder)) << "an entry or clone was left in the journal folder";
    EXPECT_EQ(temporaryLeft(), std::vector<std::string>{});
    for (const auto& path : files) EXPECT_EQ(sha256Hex(readRaw(path)), digest) << path;
}

// Mounting an ext4 volume needs root.
class DuplicatesCommandAsRoot : public DuplicatesCommand {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT("mounting an ext4 volume");
        DuplicatesCommand::SetUp();
    }
};

// A volume without clones (ext4) cannot share one copy's blocks: its files
// are not mapped, no group is offered, and the command says why.
TEST_F(DuplicatesCommandAsRoot, AVolumeWithoutClonesIsNotOfferedAndTheReportSaysWhy) {
    TARNWICK_REQUIRE_EXT4(volume);
    const std::string work = volume / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    makeFile(work, "one.bin", seededBytes(3 << 20, 1));
    makeFile(work, "two.bin", seededBytes(3 << 20, 1));
    watchForDuplicates(work);

    auto checked = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("No duplicate files.\n"), std::string::npos) << checked.out;
    const std::string why = "Duplicates are not looked for in " + work +
                            ": its volume (ext4) cannot share copies, as it has no copy-on-write clones.\n";
    EXPECT_NE(checked.out.find(why), std::string::npos) << checked.out;
    auto stored = ToolProcess::run({"duplicates"});
    EXPECT_NE(stored.out.find(why), std::string::npos) << stored.out;

    StateStore state(support + "/state.sqlite");
    EXPECT_EQ(state.dedupMapRows(0), std::vector<DedupMapRow>{});
}

// A file renamed in its folder and a folder renamed in its parent stay in the
// map: the next checks find the group by the file's inode, without a walk,
// and the map learns the new paths.
TEST_F(DuplicatesCommand, RenamedFilesAndFoldersKeepTheirGroupWithoutAWalk) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    expectRenamesFollowedWithoutAWalk(volume / "work", volume / "work");
}

// The same inside a btrfs subvolume, whose device number is its own: a new
// process that never saw the old paths still knows the subvolume's files as
// part of the watched volume.
TEST_F(DuplicatesCommand, RenamesInsideASubvolumeKeepTheirGroupWithoutAWalk) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string work = volume / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    ASSERT_TRUE(makeSubvolume(work + "/sv"));
    expectRenamesFollowedWithoutAWalk(work, work + "/sv");
}

// A folder added to the scope in settings.json is walked by the next check,
// though the last walk is recent.
TEST_F(DuplicatesCommand, AFolderAddedToTheScopeIsWalkedByTheNextCheck) {
    TARNWICK_REQUIRE_XFS(volume);
    const std::string first = volume / "first";
    const std::string added = volume / "added";
    ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(added.c_str(), 0700), 0);
    makeFile(added, "one.bin", seededBytes(3 << 20, 3));
    makeFile(added, "two.bin", seededBytes(3 << 20, 3));
    const std::string rest = R"(], "dedupMinAgeDays": 0, "rules": [], "dedupSourceFolders": []})";
    writeSettings(R"({"version": 2, "include": [")" + first + "\"" + rest);
    auto before = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_NE(before.out.find("No duplicate files."), std::string::npos) << before.out;

    writeSettings(R"({"version": 2, "include": [")" + first + R"(", ")" + added + "\"" + rest);
    auto after = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.out.find("   keep  " + added + "/one.bin\n   copy  " + added + "/two.bin\n"), std::string::npos)
        << after.out;
}

// With watch running, a file moved to a far folder and a folder holding a
// copy moved deeper are followed by the map as the moves happen: the next
// check lists both groups at their new paths without a walk, though no
// search near the old paths could find them.
TEST_F(DuplicatesCommand, MovesSeenByWatchKeepTheGroupsWithoutAWalk) {
    TARNWICK_REQUIRE_XFS(volume);
    const std::string work = volume / "work";
    for (const auto* folder : {"/x", "/p", "/q", "/deep/er"}) std::filesystem::create_directories(work + folder);
    makeFile(work + "/x", "a.bin", seededBytes(3 << 20, 5));
    makeFile(work + "/x", "b.bin", seededBytes(3 << 20, 5));
    makeFile(work + "/p", "c.bin", seededBytes(2 << 20, 6));
    makeFile(work + "/q", "d.bin", seededBytes(2 << 20, 6));
    writeSettings(R"({"version": 2, "include": [")" + work + R"("], "dedupMinAgeDays": 0, "rules": [],
        "dedupSourceFolders": [], "welcomeShown": true, "idleMinutes": 0})");
    auto first = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_NE(first.out.find("2 groups, 2 copies"), std::string::npos) << first.out;

    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    std::filesystem::rename(work + "/p/c.bin", work + "/deep/er/c.bin");
    std::filesystem::rename(work + "/x", work + "/deep/er/x-moved");
    const std::set<std::string> moved = {work + "/deep/er/x-moved/a.bin", work + "/deep/er/x-moved/b.bin",
                                         work + "/deep/er/c.bin", work + "/q/d.bin"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90) * patience();
    while (mapped() != moved && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mapped(), moved) << watch.out();

    auto checked = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("2 groups, 2 copies"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("   keep  " + work + "/deep/er/x-moved/a.bin\n   copy  " + work + "/deep/er/x-moved/b.bin\n"),
              std::string::npos)
        << checked.out;
    // Which of the equal-aged pair is kept is the report's own choice; both are listed.
    EXPECT_NE(checked.out.find(work + "/deep/er/c.bin\n"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(work + "/q/d.bin\n"), std::string::npos) << checked.out;

    watch.signal(SIGTERM);
    auto ended = watch.wait(std::chrono::seconds(120));
    ASSERT_TRUE(ended.has_value()) << "watch did not stop after SIGTERM";
    EXPECT_EQ(walksLogged(support), 1u) << readText(support + "/tarnwick.log");
}

// A copy moved far from its folder, past more names than the search near its
// old path may read, costs one walk: the next check walks the map again and
// lists the group at the new path; the check after it walks no more.
TEST_F(DuplicatesCommand, ACopyMovedBeyondTheSearchIsFoundByOneWalk) {
    TARNWICK_REQUIRE_XFS(volume);
    const std::string work = volume / "work";
    for (const char* folder : {"/x", "/big", "/far/deeper"}) std::filesystem::create_directories(work + folder);
    makeFile(work + "/x", "a.bin", seededBytes(3 << 20, 91));
    makeFile(work + "/x", "b.bin", seededBytes(3 << 20, 91));
    for (int i = 0; i < 21000; ++i) makeFile(work + "/big", numberedName("n", i), "");
    watchForDuplicates(work);
    auto first = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_NE(first.out.find("1 group, 1 copy"), std::string::npos) << first.out;

    std::filesystem::rename(work + "/x/b.bin", work + "/far/deeper/b.bin");
    for (std::size_t walks : {2u, 2u}) {
        auto checked = ToolProcess::run({"duplicates", "--check"});
        ASSERT_EQ(checked.status, 0) << checked.err;
        // Which of the equal-aged pair is kept is the report's own choice; both are listed.
        EXPECT_NE(checked.out.find("1 group, 1 copy"), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find(work + "/x/a.bin\n"), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find(work + "/far/deeper/b.bin\n"), std::string::npos) << checked.out;
        EXPECT_EQ(walksLogged(support), walks) << readText(support + "/tarnwick.log");
    }
}

// Files moved with nothing running, past every place the search near their
// old paths looks, keep their map rows: the next check walks and lists their
// groups at the new paths, and the check after it lists them without walking.
TEST_F(DuplicatesCommand, FilesMovedAnywhereWithNothingRunningAreFoundByTheNextCheck) {
    TARNWICK_REQUIRE_XFS(volume);
    struct Pair {
        std::string first;
        std::string second;
    };
    struct Case {
        std::string name;
        std::vector<Pair> before;
        std::function<void(const std::string&)> move;
        std::vector<Pair> after;
    };
    const auto spread = [](const std::string& top, int folders, int pairs) {
        std::vector<Pair> out;
        for (int i = 0; i < pairs; ++i) {
            char folder[16];
            std::snprintf(folder, sizeof folder, "d%03d", i % folders);
            std::string at = top;
            if (folders > 1) at.append("/").append(folder);
            const std::string stem = at + "/" + numberedName("f", i);
            out.push_back({stem + "a", stem + "b"});
        }
        return out;
    };
    const auto rename = [](const std::string& from, const std::string& to) {
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::rename(from, to);
    };
    const std::vector<Case> cases = {
        {"folders renamed and moved into a new folder",
         {{"Photos/a.jpg", "Photos/2019/a-copy.jpg"},
          {"Photos/b.jpg", "Other/b.jpg"},
          {"Other/c.raw", "Other/deep/c.raw"},
          {"Other/d.iso", "Downloads/d.iso"}},
         [&](const std::string& work) {
             rename(work + "/Photos", work + "/Pictures");
             rename(work + "/Other", work + "/Archive/Other");
         },
         {{"Pictures/a.jpg", "Pictures/2019/a-copy.jpg"},
          {"Pictures/b.jpg", "Archive/Other/b.jpg"},
          {"Archive/Other/c.raw", "Archive/Other/deep/c.raw"},
          {"Archive/Other/d.iso", "Downloads/d.iso"}}},
        {"a file moved into a new subfolder of its own folder",
         {{"Downloads/disk.iso", "Backup/disk.iso"}},
         [&](const std::string& work) { rename(work + "/Downloads/disk.iso", work + "/Downloads/isos/disk.iso"); },
         {{"Downloads/isos/disk.iso", "Backup/disk.iso"}}},
        {"a flat folder of 1,000 pairs moved into a sibling", spread("flat", 1, 1000),
         [&](const std::string& work) {
             std::filesystem::create_directories(work + "/sibling");
             rename(work + "/flat", work + "/sibling/flat");
         },
         spread("sibling/flat", 1, 1000)},
        {"5,000 pairs over 50 folders renamed", spread("backup", 50, 5000),
         [&](const std::string& work) { rename(work + "/backup", work + "/backup-old"); }, spread("backup-old", 50, 5000)},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = volume / ("work" + std::to_string(index));
        moveSupportTo(volume / ("support" + std::to_string(index)));
        ++index;
        std::uint64_t seed = 1000;
        for (const auto& [first, second] : c.before) {
            const auto bytes = seededBytes(8192, seed++);
            for (const auto& name : {first, second}) {
                const std::filesystem::path path = work + "/" + name;
                std::filesystem::create_directories(path.parent_path());
                makeFile(path.parent_path(), path.filename(), bytes);
            }
        }
        watchForDuplicates(work, R"(, "dedupMinSizeMiB": 0.004)");
        const std::string count = c.before.size() == 1 ? "1 group, 1 copy"
                                                       : std::to_string(c.before.size()) + " groups, " +
                                                             std::to_string(c.before.size()) + " copies";
        auto first = ToolProcess::run({"duplicates", "--check"});
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_NE(first.out.find(count + ";"), std::string::npos) << first.out.substr(0, 2000);

        c.move(work);
        std::set<std::string> expected;
        for (const auto& [one, two] : c.after) expected.insert({work + "/" + one, work + "/" + two});
        for (std::size_t walks : {2u, 2u}) {
            auto checked = ToolProcess::run({"duplicates", "--check"});
            ASSERT_EQ(checked.status, 0) << checked.err;
            EXPECT_NE(checked.out.find(count + ";"), std::string::npos) << checked.out.substr(0, 2000);
            if (c.after.size() < 10) {
                for (const auto& path : expected) EXPECT_NE(checked.out.find(path + "\n"), std::string::npos) << checked.out;
            }
            EXPECT_EQ(mapped(), expected);
            EXPECT_EQ(walksLogged(support), walks) << readText(support + "/tarnwick.log");
        }
    }
}

// On btrfs a clone between files whose no-copy-on-write attributes differ is
// refused, and the clone takes the attribute of the copy's folder: such a copy
// is listed as one that cannot be replaced, day after day, never offered; a
// folder marked after the check keeps its copy at the replacement, with the
// same reason. Copies marked as their source is are replaced as any other.
TEST_F(DuplicatesCommand, ACopyWhoseNoCopyOnWriteAttributeDiffersIsListedAsNotReplaceable) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string reason = "no-copy-on-write attribute differs from the kept file (chattr +C)";
    struct Case {
        std::string name;
        bool markFolder;   // before the files are made
        bool markKept;
        bool markCopy;
        bool markFolderAfterCheck;
        bool offered;
    };
    const std::vector<Case> cases = {
        {"copy marked", false, false, true, false, false},
        {"kept file marked", false, true, false, false, false},
        {"both in a marked folder", true, true, true, false, true},
        {"folder marked after the check", false, false, false, true, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = volume / ("nocow" + std::to_string(index));
        moveSupportTo(volume / ("support" + std::to_string(index)));
        ++index;
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
        if (c.markFolder) {
            ASSERT_TRUE(markNoCopyOnWrite(work));
        }
        const auto bytes = seededBytes(3 << 20, 40 + static_cast<std::uint64_t>(index));
        for (const auto& [name, mark] : {std::pair{"a.bin", c.markKept}, std::pair{"b.bin", c.markCopy}}) {
            makeFile(work, name, "");
            if (mark) {
                ASSERT_TRUE(markNoCopyOnWrite(work + "/" + name));
            }
            makeFile(work, name, bytes);
        }
        watchForDuplicates(work);
        const std::string blocked = "Cannot replace 1 copy (3.1 MB):\n   " + work + "/b.bin (" + reason + ")\n";
        for (int run = 0; run < 2; ++run) {
            auto checked = ToolProcess::run({"duplicates", "--check"});
            ASSERT_EQ(checked.status, 0) << checked.err;
            if (c.offered) {
                EXPECT_NE(checked.out.find("   keep  " + work + "/a.bin\n   copy  " + work + "/b.bin\n"),
                          std::string::npos)
                    << checked.out;
                EXPECT_EQ(checked.out.find("Cannot replace"), std::string::npos) << checked.out;
            } else {
                EXPECT_NE(checked.out.find("No duplicate files.\n"), std::string::npos) << checked.out;
                EXPECT_NE(checked.out.find(blocked), std::string::npos) << checked.out;
            }
        }
        if (!c.offered) continue;
        if (c.markFolderAfterCheck) {
            ASSERT_TRUE(markNoCopyOnWrite(work));
        }
        auto replaced = ToolProcess::run({"duplicates", "--replace", "1"});
        if (c.markFolderAfterCheck) {
            EXPECT_EQ(replaced.status, 1) << replaced.err;
            EXPECT_NE(replaced.out.find("kept      " + work + "/b.bin (" + reason + ")\n"), std::string::npos)
                << replaced.out;
            auto stored = ToolProcess::run({"duplicates"});
            EXPECT_NE(stored.out.find(blocked), std::string::npos) << stored.out;
        } else {
            EXPECT_EQ(replaced.status, 0) << replaced.err << replaced.out;
            EXPECT_NE(replaced.out.find("replaced  " + work + "/b.bin\n"), std::string::npos) << replaced.out;
        }
        EXPECT_EQ(readRaw(work + "/b.bin"), bytes);
    }
}

// A marked file that would be kept (the oldest) could share with none of its
// plain copies, which can share with one another: one of them is kept, the
// other is offered and replaced, and the marked file is listed as not
// replaceable, as it was before.
TEST_F(DuplicatesCommand, AMarkedFileIsNotKeptWhenItsPlainCopiesCanShare) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string work = volume / "nocow";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    const auto bytes = seededBytes(3 << 20, 71);
    makeFile(work, "a.bin", "");
    ASSERT_TRUE(markNoCopyOnWrite(work + "/a.bin"));
    makeFile(work, "a.bin", bytes);
    std::filesystem::last_write_time(work + "/a.bin",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
    makeFile(work, "b.bin", bytes);
    makeFile(work, "c.bin", bytes);
    watchForDuplicates(work);

    auto checked = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("1 group, 1 copy;"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("   keep  " + work + "/b.bin\n   copy  " + work + "/c.bin\n"), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("Cannot replace 1 copy (3.1 MB):\n   " + work +
                               "/a.bin (no-copy-on-write attribute differs from the kept file (chattr +C))\n"),
              std::string::npos)
        << checked.out;

    auto replaced = ToolProcess::run({"duplicates", "--replace", "1"});
    EXPECT_EQ(replaced.status, 0) << replaced.err << replaced.out;
    EXPECT_NE(replaced.out.find("replaced  " + work + "/c.bin\n"), std::string::npos) << replaced.out;
    EXPECT_TRUE(FileFacts::read(work + "/c.bin").sharesBlocks());
    EXPECT_FALSE(FileFacts::read(work + "/a.bin").sharesBlocks());
    for (const char* name : {"/a.bin", "/b.bin", "/c.bin"}) EXPECT_EQ(readRaw(work + name), bytes) << name;
}

// One pair of duplicates in each shape of path a watched folder may take:
// the check lists it where the walk meets it, and the replacement clones the
// copy there. A link swapped in for the copy's folder between the check and
// the replacement leads out of the watched folder: the replacement keeps the
// copy and touches nothing behind the link.
TEST_F(DuplicatesCommand, EachShapeOfPathIsCheckedAndReplacedWhereTheWalkMeetsIt) {
    TARNWICK_REQUIRE_BTRFS(volume);
    struct Case {
        std::string name;
        std::string include;                          // as settings.json names it
        std::string folder;                           // of the pair, as the walk meets it
        std::string first, second;                    // the names of the pair
        std::function<void(const std::string&)> make; // makes the folder
        std::function<void()> between;                // after the check
        bool replaced;
    };
    const std::string outside = home / "outside";  // another volume than the pair's
    ASSERT_EQ(::symlink(volume.path().c_str(), outside.c_str()), 0);
    const std::string elsewhere = volume / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const auto bytes = seededBytes(3 << 20, 61);
    const std::string untouched = makeFile(elsewhere, "b.bin", bytes);
    sys::FileStatus before;
    ASSERT_EQ(sys::lstat(untouched, &before), 0);
    const auto linkTo = [](const std::string& target, const std::string& link) {
        std::filesystem::create_directories(target);
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    };
    const std::vector<Case> cases = {
        {"a root through a link", home / "linked-work", home / "linked-work", "a.bin", "b.bin",
         [&](const std::string&) { linkTo(volume / "work1", home / "linked-work"); }, {}, true},
        {"a root below a link onto another volume", outside + "/work2/deep", outside + "/work2/deep", "a.bin",
         "b.bin", [](const std::string& folder) { std::filesystem::create_directories(folder); }, {}, true},
        {"a subvolume below a root", volume / "work3", volume / "work3/sv", "../a.bin", "b.bin",
         [&](const std::string& folder) {
             std::filesystem::create_directories(volume / "work3");
             ASSERT_TRUE(makeSubvolume(folder));
         },
         {}, true},
        {"a name that is not UTF-8", volume / "work4", volume / "work4", "caf\xe9-a.bin", "caf\xe9-b.bin",
         [](const std::string& folder) { std::filesystem::create_directories(folder); }, {}, true},
        {"a link swapped in for the copy's folder", volume / "work5", volume / "work5/x", "../a.bin", "b.bin",
         [](const std::string& folder) { std::filesystem::create_directories(folder); },
         [&] {
             std::filesystem::rename(volume / "work5/x", volume / "work5/x-old");
             ASSERT_EQ(::symlink(elsewhere.c_str(), (volume / "work5/x").c_str()), 0);
         },
         false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        moveSupportTo(volume / ("support-shape" + std::to_string(index++)));
        c.make(c.folder);
        const std::string first = c.folder + "/" + c.first, second = c.folder + "/" + c.second;
        makeFile(std::filesystem::path(first).parent_path(), std::filesystem::path(first).filename(), bytes);
        makeFile(c.folder, c.second, bytes);
        watchForDuplicates(c.include);
        auto checked = ToolProcess::run({"duplicates", "--check"});
        ASSERT_EQ(checked.status, 0) << checked.err;
        EXPECT_NE(checked.out.find("1 group, 1 copy;"), std::string::npos) << checked.out;
        const std::string kept = PathText::printable(std::filesystem::path(first).lexically_normal().string());
        EXPECT_NE(checked.out.find("   keep  " + kept + "\n   copy  " + PathText::printable(second) + "\n"),
                  std::string::npos)
            << checked.out;
        if (c.between) c.between();
        auto replaced = ToolProcess::run({"duplicates", "--replace", "1"});
        if (c.replaced) {
            EXPECT_EQ(replaced.status, 0) << replaced.err << replaced.out;
            EXPECT_NE(replaced.out.find("replaced  " + PathText::printable(second) + "\n"), std::string::npos)
                << replaced.out;
            EXPECT_TRUE(FileFacts::read(second).sharesBlocks()) << second;
        } else {
            EXPECT_EQ(replaced.status, 1) << replaced.err << replaced.out;
            EXPECT_NE(replaced.out.find("kept      " + PathText::printable(second) +
                                        " (a link on its path leads out of the watched folders)\n"),
                      std::string::npos)
                << replaced.out;
        }
        EXPECT_EQ(readRaw(second), bytes);
    }
    sys::FileStatus after;
    ASSERT_EQ(sys::lstat(untouched, &after), 0);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_FALSE(FileFacts::read(untouched).sharesBlocks());
}

// A watched folder where the user may make nothing is still on a volume that
// clones: the check lists its groups, a copy whose own folder is closed as
// one that cannot be replaced ("folder is read-only"), and its map rows stay.
TEST_F(DuplicatesCommand, AFolderTheUserCannotWriteInStillHasItsDuplicatesListed) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string work = volume / "locked";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((work + "/open").c_str(), 0755), 0);
    makeFile(work, "a.bin", seededBytes(3 << 20, 31));
    makeFile(work, "b.bin", seededBytes(3 << 20, 31));
    makeFile(work + "/open", "c.bin", seededBytes(2 << 20, 32));
    makeFile(work + "/open", "d.bin", seededBytes(2 << 20, 32));
    watchForDuplicates(work);
    ScopedUnwritable locked(work);
    ASSERT_TRUE(locked.applied());

    for (int run = 0; run < 2; ++run) {
        auto checked = ToolProcess::run({"duplicates", "--check"});
        ASSERT_EQ(checked.status, 0) << checked.err;
        EXPECT_NE(checked.out.find("1 group, 1 copy; replacing them would free 2.1 MB\n"), std::string::npos)
            << checked.out;
        EXPECT_NE(checked.out.find("   keep  " + work + "/open/c.bin\n   copy  " + work + "/open/d.bin\n"),
                  std::string::npos)
            << checked.out;
        EXPECT_NE(checked.out.find("Cannot replace 1 copy (3.1 MB):\n   " + work + "/b.bin (folder is read-only)\n"),
                  std::string::npos)
            << checked.out;
        EXPECT_EQ(checked.out.find("cannot share copies"), std::string::npos) << checked.out;
        EXPECT_EQ(mapped(), (std::set<std::string>{work + "/a.bin", work + "/b.bin", work + "/open/c.bin",
                                                   work + "/open/d.bin"}));
    }
}

// The map keeps files of the smallest size it was walked with: a lower
// minimum written to settings.json while nothing runs makes the next check
// walk, and the files of the new band are found. Back above, and down again
// to the walked minimum, needs no further walk.
TEST_F(DuplicatesCommand, ALowerMinimumSizeIsWalkedByTheNextCheck) {
    TARNWICK_REQUIRE_XFS(volume);
    const std::string work = volume / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    makeFile(work, "large-a.bin", seededBytes(3 << 20, 41));
    makeFile(work, "large-b.bin", seededBytes(3 << 20, 41));
    makeFile(work, "small-a.bin", seededBytes(3 << 19, 42));
    makeFile(work, "small-b.bin", seededBytes(3 << 19, 42));
    struct Step {
        const char* minMiB;
        const char* groups;
        std::size_t walks;
    };
    for (const Step& step : {Step{"2", "1 group, 1 copy", 1}, Step{"1", "2 groups, 2 copies", 2},
                             Step{"2", "1 group, 1 copy", 2}, Step{"1", "2 groups, 2 copies", 2}}) {
        watchForDuplicates(work, std::string(R"(, "dedupMinSizeMiB": )") + step.minMiB);
        auto checked = ToolProcess::run({"duplicates", "--check"});
        ASSERT_EQ(checked.status, 0) << checked.err;
        EXPECT_NE(checked.out.find(step.groups), std::string::npos) << step.minMiB << " MiB:\n" << checked.out;
        EXPECT_EQ(walksLogged(support), step.walks) << step.minMiB << " MiB";
    }
}

// An interrupted replacement is named by what recovery did with it: stopped
// after the swap, the copy already is the clone and the replacement is
// completed; stopped before, the unused clone goes and the copy stays. The
// journal entry and the files are left as a replacement leaves them there.
TEST_F(DuplicatesCommand, RecoverySaysWhetherItCompletedAnInterruptedReplacement) {
    TARNWICK_REQUIRE_XFS(volume);
    moveSupportTo(volume / "support");
    const std::string work = volume / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    watchForDuplicates(work);
    struct Case {
        const char* stop;
        bool swapped;
        const char* said;
    };
    for (const Case& c : {Case{"after the clone", false, "discarded"}, Case{"after the swap", true, "completed"}}) {
        const std::string name = c.swapped ? "swapped" : "cloned";
        const auto bytes = seededBytes(1 << 20, c.swapped ? 52 : 51);
        const std::string source = makeFile(work, name + "-source.bin", bytes);
        const std::string copy = makeFile(work, name + "-copy.bin", bytes);
        struct stat before {};
        ASSERT_EQ(::stat(copy.c_str(), &before), 0);
        const FileFacts facts = FileFacts::read(copy);
        JournalEntry entry;
        entry.id = Journal::newID();
        entry.kind = JournalEntry::Kind::dedup;
        entry.phase = JournalEntry::Phase::prepared;
        entry.path = copy;
        entry.dev = facts.dev;
        entry.ino = facts.ino;
        entry.size = facts.size;
        entry.dates = facts.dates;
        entry.flags = facts.flags;
        entry.temp = work + "/.tarnwick-" + Journal::newID() + ".dedup";
        entry.source = source;
        Journal(support + "/journal").save(entry, SyncMode::full);
        const std::string clone = "cp --reflink=always '" + source + "' '" + *entry.temp + "'";
        ASSERT_EQ(std::system(clone.c_str()), 0) << clone;
        if (c.swapped) {
            ASSERT_EQ(sys::renamex(*entry.temp, copy, sys::RENAME_SWAP), 0) << std::strerror(errno);
        }

        auto checked = ToolProcess::run({"duplicates", "--check"});
        ASSERT_EQ(checked.status, 0) << checked.err;
        EXPECT_NE(checked.out.find("Recovered an interrupted replacement: " + copy + " (" + c.said + ")\n"),
                  std::string::npos)
            << c.stop << ":\n" << checked.out;
        struct stat after {};
        ASSERT_EQ(::stat(copy.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino != before.st_ino, c.swapped) << c.stop;
        EXPECT_EQ(readRaw(copy), bytes) << c.stop;
        EXPECT_FALSE(entryExists(*entry.temp)) << c.stop;
        EXPECT_FALSE(anythingBesideTheLock(support + "/journal")) << c.stop;
    }
}

// A --replace refused because another process holds the journal names that
// process: a --replace that still runs is waited for, `tarnwick watch` stopped.
TEST_F(DuplicatesCommand, ASecondReplaceNamesTheProcessThatHoldsTheJournal) {
    TARNWICK_REQUIRE_XFS(volume);
    moveSupportTo(volume / "support");
    const std::string work = volume / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    const auto bytes = seededBytes(4 << 20, 61);
    for (int i = 0; i < 20; ++i) makeFile(work, "file-" + std::to_string(100 + i) + ".bin", bytes);
    watchForDuplicates(work, R"(, "welcomeShown": true, "idleMinutes": 0)");
    auto checked = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    ASSERT_NE(checked.out.find("1 group, 19 copies"), std::string::npos) << checked.out;
    const std::string journal = support + "/journal";

    {
        ToolProcess first({"duplicates", "--replace", "1"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120) * patience();
        while (!anythingBesideTheLock(journal) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        first.signal(SIGSTOP);
        ASSERT_TRUE(anythingBesideTheLock(journal)) << "no replacement was seen under way";
        auto second = ToolProcess::run({"duplicates", "--replace", "1"});
        first.signal(SIGCONT);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, "tarnwick duplicates: another Tarnwick process (`tarnwick duplicates --replace`) is "
                              "using the journal at " + journal + "; try again when it has ended\n");
        EXPECT_TRUE(first.wait(std::chrono::seconds(120)).has_value());
    }

    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    auto refused = ToolProcess::run({"duplicates", "--replace", "1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tarnwick duplicates: another Tarnwick process (`tarnwick watch`) is using the journal at " +
                               journal + "; stop it first\n");
    watch.signal(SIGTERM);
    EXPECT_TRUE(watch.wait(std::chrono::seconds(120)).has_value()) << "watch did not stop after SIGTERM";
}

// With watch running, a pair made inside a nested subvolume and a folder of
// copies renamed there reach the map as they happen; the next check lists
// both groups at their new paths without a walk.
TEST_F(DuplicatesCommand, WatchFollowsAPairMadeAndAFolderRenamedInsideASubvolume) {
    TARNWICK_REQUIRE_BTRFS(volume);
    moveSupportTo(volume / "support");
    const std::string work = volume / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    ASSERT_TRUE(makeSubvolume(work + "/sv"));
    ASSERT_TRUE(makeSubvolume(work + "/sv/inner"));
    const std::string inner = work + "/sv/inner";
    std::filesystem::create_directories(inner + "/x");
    makeFile(inner + "/x", "a.bin", seededBytes(3 << 20, 71));
    makeFile(inner + "/x", "b.bin", seededBytes(3 << 20, 71));
    watchForDuplicates(work, R"(, "welcomeShown": true, "idleMinutes": 0)");
    auto first = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_NE(first.out.find("1 group, 1 copy"), std::string::npos) << first.out;

    ToolProcess watch({"watch"});
    ASSERT_TRUE(watch.waitForOutput("Stop with Ctrl-C or SIGTERM.", std::chrono::seconds(60))) << watch.err();
    std::filesystem::create_directories(inner + "/new");
    makeFile(inner + "/new", "c.bin", seededBytes(2 << 20, 72));
    makeFile(inner + "/new", "d.bin", seededBytes(2 << 20, 72));
    std::filesystem::rename(inner + "/x", inner + "/y");
    const std::set<std::string> expected = {inner + "/y/a.bin", inner + "/y/b.bin", inner + "/new/c.bin",
                                            inner + "/new/d.bin"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90) * patience();
    while (mapped() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mapped(), expected) << watch.out();
    watch.signal(SIGTERM);
    ASSERT_TRUE(watch.wait(std::chrono::seconds(120)).has_value()) << "watch did not stop after SIGTERM";

    auto checked = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("2 groups, 2 copies"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("   keep  " + inner + "/y/a.bin\n   copy  " + inner + "/y/b.bin\n"), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find(inner + "/new/c.bin\n"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(inner + "/new/d.bin\n"), std::string::npos) << checked.out;
    EXPECT_EQ(walksLogged(support), 1u) << readText(support + "/tarnwick.log");
}

// Mounts a btrfs volume of its own to fill it and to hold a read-only
// snapshot; the tool itself runs as another user, as a user runs it.
class DuplicatesOnAVolumeOfTheirOwnAsRoot : public DuplicatesCommand {
protected:
    void SetUp() override {
        DuplicatesCommand::SetUp();
        mounted = LoopVolume::mount(loop, "mkfs.btrfs -q -f", 256);
        if (!mounted) {
            if (runningInCI()) FAIL() << "a btrfs loop volume cannot be mounted";
            GTEST_SKIP() << "needs root to mount a btrfs loop volume";
        }
        giveToUser(home.path());
    }

    // A file or tree owned by the user the tool runs as.
    static void giveToUser(const std::string& path) {
        const std::string id = std::to_string(otherUser);
        ASSERT_EQ(std::system(("chown -R " + id + ":" + id + " '" + path + "'").c_str()), 0) << path;
    }

    LoopVolume loop;
    std::optional<std::string> mounted;
};

// On a full btrfs volume the check still lists the groups: whether a volume
// clones needs no room on it. Once room is made, --replace replaces the copy
// from the stored report, without a new walk.
TEST_F(DuplicatesOnAVolumeOfTheirOwnAsRoot, AFullBtrfsVolumeKeepsItsGroupsAndReplacesOnceThereIsRoom) {
    const std::string work = *mounted + "/work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    const auto bytes = seededBytes(3 << 20, 81);
    makeFile(work, "a.bin", bytes);
    makeFile(work, "b.bin", bytes);
    giveToUser(work);
    watchForDuplicates(work);
    giveToUser(support);
    auto filler = std::make_unique<VolumeFiller>(*mounted);
    ASSERT_TRUE(filler->full());

    auto checked = ToolProcess::runAs(otherUser, {"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("1 group, 1 copy"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("   keep  " + work + "/a.bin\n   copy  " + work + "/b.bin\n"), std::string::npos)
        << checked.out;
    EXPECT_EQ(checked.out.find("cannot share copies"), std::string::npos) << checked.out;

    filler.reset();
    auto replaced = ToolProcess::runAs(otherUser, {"duplicates", "--replace", "1"});
    ASSERT_EQ(replaced.status, 0) << replaced.err << replaced.out;
    EXPECT_NE(replaced.out.find("replaced  " + work + "/b.bin\n"), std::string::npos) << replaced.out;
    EXPECT_EQ(readRaw(work + "/b.bin"), bytes);
    EXPECT_EQ(walksLogged(support), 1u) << readText(support + "/tarnwick.log");
}

// A read-only snapshot clones as its file system does: its copies are listed
// as ones that cannot be replaced, not its volume as one without clones.
TEST_F(DuplicatesOnAVolumeOfTheirOwnAsRoot, CopiesInAReadOnlySnapshotAreListedAsReadOnly) {
    const std::string subvolume = *mounted + "/sv";
    ASSERT_TRUE(makeSubvolume(subvolume));
    makeFile(subvolume, "a.bin", seededBytes(3 << 20, 82));
    makeFile(subvolume, "b.bin", seededBytes(3 << 20, 82));
    giveToUser(subvolume);
    const std::string snapshot = *mounted + "/snapshot";
    const std::string command = "btrfs -q subvolume snapshot -r '" + subvolume + "' '" + snapshot + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    watchForDuplicates(snapshot);
    giveToUser(support);

    auto checked = ToolProcess::runAs(otherUser, {"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("No duplicate files.\n"), std::string::npos) << checked.out;
    // The snapshot's blocks are still its origin's: nothing of its own to free.
    EXPECT_NE(checked.out.find("Cannot replace 1 copy (Zero KB):\n   " + snapshot + "/b.bin (folder is read-only)\n"),
              std::string::npos)
        << checked.out;
    EXPECT_EQ(checked.out.find("cannot share copies"), std::string::npos) << checked.out;
}

}  // namespace
}  // namespace tarnwick::test
