#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "Foundation/Journal.hpp"
#include "Store/SQLiteDB.hpp"
#include "Store/StateStore.hpp"
#include "Support/LoopVolume.hpp"
#include "Support/OtherUser.hpp"

#include "CliFixture.hpp"

namespace tarnwick::test {
namespace {

class DuplicatesCommand : public CliTest {
protected:
    // Settings that look for duplicates in the one folder, of any age.
    void watchForDuplicates(const std::string& folder) const {
        writeSettings(R"({"version": 2, "include": [")" + folder + R"("], "dedupMinAgeDays": 0, "rules": [],
            "dedupSourceFolders": []})");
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
    bool caught = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!caught && std::chrono::steady_clock::now() < deadline) {
        if (anythingBesideTheLock(journalFolder) && !temporaryLeft().empty()) {
            ::kill(replace.pid(), SIGKILL);
            caught = true;
        } else {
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
    const std::string work = volume / "work";
    std::filesystem::create_directories(work + "/x");
    const auto bytes = seededBytes(3 << 20, 5);
    makeFile(work + "/x", "a.bin", bytes);
    makeFile(work + "/x", "b.bin", bytes);
    watchForDuplicates(work);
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
        {work + "/x/b.bin", work + "/x/b-renamed.bin", work + "/x/a.bin", work + "/x/b-renamed.bin"},
        {work + "/x", work + "/y", work + "/y/a.bin", work + "/y/b-renamed.bin"},
    };
    for (const auto& step : steps) {
        std::filesystem::rename(step.from, step.to);
        auto checked = ToolProcess::run({"duplicates", "--check"});
        ASSERT_EQ(checked.status, 0) << checked.err;
        EXPECT_NE(checked.out.find("1 group, 1 copy"), std::string::npos) << step.to << "\n" << checked.out;
        EXPECT_NE(checked.out.find("   keep  " + step.keep + "\n   copy  " + step.copy + "\n"), std::string::npos)
            << checked.out;
        StateStore state(support + "/state.sqlite");
        std::set<std::string> mapped;
        for (const auto& row : state.dedupMapRows(0)) mapped.insert(row.path);
        EXPECT_EQ(mapped, (std::set<std::string>{step.keep, step.copy}));
    }
    const std::string log = readText(support + "/tarnwick.log");
    std::size_t walks = 0;
    for (std::size_t at = log.find("map walk started"); at != std::string::npos; at = log.find("map walk started", at + 1))
        ++walks;
    EXPECT_EQ(walks, 1u) << log;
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
    const auto mapped = [&] {
        std::set<std::string> paths;
        try {
            SQLiteDB db(support + "/state.sqlite");
            db.query("SELECT path FROM dedup_paths", std::vector<SQLiteDB::Value>{}, [&](const SQLiteDB::Row& row) { paths.insert(row.text(0)); });
        } catch (const std::exception&) {
            return std::set<std::string>{};  // busy with a write: asked again
        }
        return paths;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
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
    const std::string log = readText(support + "/tarnwick.log");
    std::size_t walks = 0;
    for (std::size_t at = log.find("map walk started"); at != std::string::npos; at = log.find("map walk started", at + 1))
        ++walks;
    EXPECT_EQ(walks, 1u) << log;
}

}  // namespace
}  // namespace tarnwick::test
