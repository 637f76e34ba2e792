/*
 * Checks, line by line, the explanation of what would happen to a path. Explain::lines gives the
 * cleaned path, then its place among the include roots, then the rule and the values in force, and
 * last the verdict; a reason that settles the matter ends the list early. The fixture makes a
 * private home, enters it and sets two rules, whose order the expected rule numbers depend on.
 * Further tests use btrfs and XFS volumes for reasons a plain temporary folder cannot show, and
 * one runs a second process that keeps the state store locked.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/FormatLearner.hpp"
#include "Settings/Explain.hpp"
#include "Settings/SkipReason.hpp"
#include "Store/StateStore.hpp"
#include "Support/SubvolumeTree.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::makeFile;
using test::ScopedEnv;
using test::TempDir;

// Runs with its own home, support folder and working folder.
class ExplainTest : public ::testing::Test {
protected:
    // Must stay the first member: the initialisers below read it. Members are destroyed in reverse
    // order, so the folder outlives both environment settings.
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    // Sets the path alone. The folder is not made here, so most tests run with no state store at
    // all.
    ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", home / "support"};
    std::string watched = home / "watched";
    std::string previous;
    Settings settings;

    void SetUp() override {
        char buffer[4096];
        previous = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
        // Relative paths in the tests, such as watched/a/../b.txt, are resolved from here.
        ASSERT_EQ(::chdir(home.path().c_str()), 0);
        // The second root need not exist; it is there so that a message listing the roots has two
        // to join.
        settings.include = {watched, "/srv/other"};
        SettingsRule onlyRatio(SettingsRule::Action::compress);
        onlyRatio.extensions = std::vector<std::string>{"dat"};
        onlyRatio.ratioThreshold = 0.5;
        // Messages count rules from 1, so the skip rule is rule 1 and the ratio rule is rule 2.
        // The latter sets nothing but its ratio, which leaves the other two values to show where
        // they come from.
        settings.rules = {SettingsRule::skip("~/watched/private"), onlyRatio};
    }
    // Runs before the members are destroyed, so the process has left the temporary home by the
    // time that folder goes.
    void TearDown() override { (void)::chdir(previous.c_str()); }
};

const std::string defaultsLine =
    "values in force: cooldownHours 6 (default), minAgeDays 0 (default), ratioThreshold 0.85 (default)";
// The temporary folder's volume (ext4 or tmpfs) has no transparent compression.

TEST_F(ExplainTest, RelativePathWithoutMatchingRule) {
    makeFile(watched, "b.txt", "hello");
    // There is no folder named a, so the ".." has to be resolved in the text of the path and not
    // by asking the file system. The five bytes of the file explain the verdict tooSmall.
    EXPECT_EQ(Explain::lines("watched/a/../b.txt", settings),
              (std::vector<std::string>{watched + "/b.txt", "in scope: under include root " + watched,
                                        "no rule matches: global values apply", defaultsLine,
                                        "would compress now: no, tooSmall"}));
}

// Explain follows the engine's walks: a watched folder that is a symbolic
// link holds its files under its own name; a folder behind a link inside a
// watched folder, which no walk enters, is not touched unless it is listed.
TEST_F(ExplainTest, AFolderBehindALinkIsInScopeOnlyAsARootOfItsOwn) {
    TempDir elsewhere;
    makeFile(elsewhere.path(), "b.txt", "hello");
    // One link lies inside the watched folder and the other beside it. Both lead to the same file,
    // so the path used to reach it makes the difference.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (watched + "/away").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (home / "linked").c_str()), 0);
    const std::string unreached = "not touched: on another volume, or behind a symbolic link, below include root " +
                                  watched + " (watched only when listed as an include root of its own)";
    EXPECT_EQ(Explain::lines(watched + "/away/b.txt", settings),
              (std::vector<std::string>{watched + "/away/b.txt", unreached}));
    for (const auto& root : {watched + "/away", home / "linked"}) {
        // For the inner link both roots contain the path as text. The answer must name the link,
        // because the walk of the outer root does not enter it.
        settings.include = {watched, root};
        const auto lines = Explain::lines(root + "/b.txt", settings);
        ASSERT_GE(lines.size(), 2u) << root;
        EXPECT_EQ(lines[1], "in scope: under include root " + root);
    }
}

TEST_F(ExplainTest, BuiltInExcludeEndsTheExplanation) {
    // The path also lies outside both include roots, yet the message names the built-in exclude:
    // that check comes before the search for a root. The file need not exist.
    EXPECT_EQ(Explain::lines(home / ".cache/thing", settings),
              (std::vector<std::string>{home / ".cache/thing", "not touched: built-in exclude " + (home / ".cache") +
                                                                 " (always applies; no setting or rule removes it)"}));
}

TEST_F(ExplainTest, OutsideEveryRootListsTheRoots) {
    // The trailing slash is dropped from the path that is shown.
    EXPECT_EQ(Explain::lines("/elsewhere/x/", settings),
              (std::vector<std::string>{"/elsewhere/x", "not touched: outside every include root (" + watched +
                                                            ", /srv/other)"}));
}

TEST_F(ExplainTest, UserSkipRuleIsNamed) {
    ASSERT_EQ(::mkdir((watched + "/private").c_str(), 0755), 0);
    makeFile(watched + "/private", "notes.txt", "secret");
    // The second line says "under include root" without "in scope", since the rule takes the file
    // out again. No values and no verdict follow a skip.
    EXPECT_EQ(Explain::lines(watched + "/private/notes.txt", settings),
              (std::vector<std::string>{watched + "/private/notes.txt", "under include root " + watched,
                                        "rule 1 (skip) decides: first match in the ordered list (glob ~/watched/private)",
                                        "not touched: the rule says skip"}));
}

TEST_F(ExplainTest, CompressRuleShowsWhichValuesAreItsOwn) {
    makeFile(watched, "x.dat", "data");
    // These three lines are expected twice, for a file that exists and for one that does not. The
    // ratio is marked as the rule's own, the other two values as defaults.
    const std::vector<std::string> tail{
        "rule 2 (compress) decides: first match in the ordered list (extensions dat)",
        "values in force: cooldownHours 6 (default), minAgeDays 0 (default), ratioThreshold 0.5 (rule)",
        "the safety checks of section 7 (eligibility, clone, open file, verify) still apply"};
    auto lines = Explain::lines(watched + "/x.dat", settings);
    auto expected = std::vector<std::string>{watched + "/x.dat", "in scope: under include root " + watched};
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.push_back("would compress now: no, tooSmall");
    EXPECT_EQ(lines, expected);

    // A missing file: the file-not-found line comes before the rule lines.
    lines = Explain::lines(watched + "/gone.dat", settings);
    expected = {watched + "/gone.dat", "in scope: under include root " + watched,
                "file not found or not a regular file: size limits and executable of rules are not checked"};
    expected.insert(expected.end(), tail.begin(), tail.end());
    // There is no verdict at the end here: with no file, size and content cannot be judged.
    EXPECT_EQ(lines, expected);
}

TEST_F(ExplainTest, RuleWithoutCriteria) {
    SettingsRule everything(SettingsRule::Action::compress);
    everything.cooldownHours = 1.5;
    settings.rules.clear();
    settings.rules.push_back(everything);
    makeFile(watched, "y.txt", "text");
    auto lines = Explain::lines(watched + "/y.txt", settings);
    // The six lines are path, scope, rule, values, safety checks and verdict. The count is
    // asserted first because the lines are then read by index.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "rule 1 (compress) decides: first match in the ordered list (no criterion: matches every file)");
    EXPECT_EQ(lines[3],
              "values in force: cooldownHours 1.5 (rule), minAgeDays 0 (default), ratioThreshold 0.85 (default)");
}

// Each executable is named by what makes it one: an ELF image by its
// format (a shared library has no execute bit), a script by its permission.
TEST_F(ExplainTest, ExecutableFileStopsAtTheSafetyCheck) {
    // The literal is split because a hex escape takes as many hex digits as follow, and the E of
    // ELF would be read as one of them.
    std::string elf = "\x7f" "ELF";
    elf.resize(20000, 'x');
    std::string perl = "#!/usr/bin/perl\n";
    while (perl.size() < 20000) perl += "print \"line\\n\";\n";
    struct Case {
        std::string name;
        std::string bytes;
        mode_t mode;
        std::string said;
    };
    // The first file has both marks, and its format is named before its permission. The library
    // has the format without the bit, the script the bit without the format. The list ends at this
    // reason, with no rule lines after it.
    const std::vector<Case> cases = {
        {"tool", elf, 0755, "not touched: executable (ELF)"},
        {"libtool.so", elf, 0644, "not touched: executable (ELF)"},
        {"report.pl", perl, 0755, "not touched: executable (execute permission)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = makeFile(watched, c.name, c.bytes);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        EXPECT_EQ(Explain::lines(file, settings),
                  (std::vector<std::string>{file, "in scope: under include root " + watched, c.said}));
    }
}

// A global value settings.json sets is said as the file's, not as the default.
TEST_F(ExplainTest, GlobalValuesFromTheSettingsFileAreSaidAsSuch) {
    // Zero is a real setting here and must not be taken for a missing one. No settings.json is
    // written: the values held in settings are enough for the label. For x.dat the rule's 0.5
    // covers the global 0.6.
    settings.cooldownHours = 0;
    settings.ratioThreshold = 0.6;
    makeFile(watched, "x.txt", "text");
    makeFile(watched, "x.dat", "data");
    EXPECT_EQ(Explain::lines(watched + "/x.txt", settings)[3],
              "values in force: cooldownHours 0 (settings.json), minAgeDays 0 (default), ratioThreshold 0.6 "
              "(settings.json)");
    EXPECT_EQ(Explain::lines(watched + "/x.dat", settings)[3],
              "values in force: cooldownHours 0 (settings.json), minAgeDays 0 (default), ratioThreshold 0.5 (rule)");
}

// What the engine learned about files like this one decides as it decides
// for the engine: a class that never shrank is not sampled again, one that
// always shrank needs no sample. Explain reads it while a running watch holds
// the store for writing, and leaves the store as it was.
TEST_F(ExplainTest, LearnedCompressibilityIsNamedWhileAnotherProcessHoldsTheStore) {
    std::string text;
    while (text.size() < 100000) text += "dear reader, this letter compresses well. ";
    const std::string letter = makeFile(watched, "letter.log", text);
    // Seeded, so the bytes look random but are the same on each run.
    const std::string noise = makeFile(watched, "noise.bin", test::seededBytes(100000, 3));
    const std::string support = home / "support";
    ASSERT_EQ(::mkdir(support.c_str(), 0700), 0);
    const std::string database = support + "/state.sqlite";

    // Nothing learned (and no store at all): the sample decides. This volume
    // has no transparent compression, which the verdict names last.
    const std::string noVolume = "would compress now: no, " + toString(SkipReason::noTransparentCompression);
    // The noise file lies on the same volume without compression, yet it is called incompressible:
    // the sample's verdict comes before the volume's.
    const std::string incompressible = "would compress now: no, incompressible";
    EXPECT_EQ(Explain::lines(letter, settings).back(), noVolume);
    EXPECT_EQ(Explain::lines(noise, settings).back(), incompressible);
    EXPECT_FALSE(test::exists(database));  // explain makes no store

    {
        // Store and learner are gone at the end of this block, before the fork, because an SQLite
        // connection must not be carried into a child process.
        auto store = std::make_shared<StateStore>(database);
        FormatLearner learner(store);
        for (int i = 0; i < 3; ++i) {
            // Recorded against the true nature of the files: the letter shrinks well but is
            // entered as 0.875, the noise does not but is entered as 0.25. The verdicts must
            // therefore swap, which proves that the learned figures were used and not a fresh
            // sample. Both numbers are exact in binary, so the mean of three prints without stray
            // digits.
            learner.record(FormatLearner::classKey(letter), 0.875);
            learner.record(FormatLearner::classKey(noise), 0.25);
        }
    }
    // Another process holds the store as a running watch does, in the middle
    // of a write.
    int ready[2];
    // The child reports on the first pipe that it holds the store. The parent ends the wait on the
    // second by closing its end.
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child closes its own copy of the release pipe's write end; while that copy were open,
    // its read below could not see the end of the pipe and would wait forever.
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // Stays 1 until the transaction is open, so an exception on the way there ends the child
        // with a failure.
        int code = 1;
        try {
            StateStore store(database);
            std::lock_guard hold(store.lock());
            // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first change.
            // The update then sets each value to itself: a real write that alters no content.
            store.db().exec("BEGIN IMMEDIATE");
            store.db().exec("UPDATE meta SET value=value");
            code = 0;
            (void)!::write(ready[1], "x", 1);
            // Blocks until the parent closes its end, then returns without a byte, and the
            // transaction is committed.
            char byte = 0;
            (void)!::read(release[0], &byte, 1);
            store.db().exec("COMMIT");
        } catch (...) {
            (void)!::write(ready[1], "e", 1);
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char signal = 0;
    // The parent has closed its own write end, so a child that died early gives 0 bytes here
    // instead of a wait without end. An "e" in place of the "x" means that the store could not be
    // locked.
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    EXPECT_EQ(signal, 'x');

    // Both explanations are collected while the lock is held and judged after the child has ended,
    // so a failed check on them cannot leave the child waiting.
    const auto letterLines = Explain::lines(letter, settings);
    const auto noiseLines = Explain::lines(noise, settings);
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);

    ASSERT_GE(letterLines.size(), 2u);
    // The learned figure stands just before the verdict, so it is counted from the end, whatever
    // lines come earlier.
    EXPECT_EQ(letterLines[letterLines.size() - 2],
              "learned from files like it: 3 samples, mean ratio 0.875: incompressible");
    EXPECT_EQ(letterLines.back(), incompressible);
    ASSERT_GE(noiseLines.size(), 2u);
    EXPECT_EQ(noiseLines[noiseLines.size() - 2], "learned from files like it: 3 samples, mean ratio 0.25: compressible");
    EXPECT_EQ(noiseLines.back(), noVolume);

    // The store is where it was, nothing moved aside, and what was learned stays.
    DIR* folder = ::opendir(support.c_str());
    ASSERT_NE(folder, nullptr);
    // A store that is busy must not be mistaken for a damaged one and renamed.
    while (const dirent* entry = ::readdir(folder)) {
        EXPECT_EQ(std::string(entry->d_name).find("corrupt"), std::string::npos) << entry->d_name;
    }
    ::closedir(folder);
    auto store = std::make_shared<StateStore>(database);
    const auto stats = FormatLearner(store).stats(FormatLearner::classKey(letter));
    ASSERT_TRUE(stats);
    // Still the three recorded samples: explaining a file adds nothing to what was learned.
    EXPECT_EQ(stats->samples, 3);
}

TEST(ExplainVolume, OnlyAVolumeWithoutTransparentCompressionIsNamed) {
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"btrfs", test::btrfsVolume(), "would compress now: yes, once it is cold and its sample shrinks enough"},
        {"XFS", test::xfsVolume(), "would compress now: no, volume has no transparent compression"},
    };
    for (const Case& c : cases) {
        // A developer's machine may lack a volume, and the case is then passed over. In CI that is
        // a failure, so the checks cannot drop out unnoticed.
        if (!c.volume) {
            if (test::runningInCI()) ADD_FAILURE() << "the " << c.name << " test volume is missing";
            continue;
        }
        TempDir dir(*c.volume);
        Settings settings;
        settings.include = {dir.path()};
        std::string text;
        while (text.size() < 100000) text += "dear reader, this letter compresses well. ";
        const std::string file = makeFile(dir.path(), "letter.txt", text);
        // Placed on the tested volume, so that "on another volume than the journal" cannot be the
        // reason given.
        const std::string journal = dir.path() + "/journal";
        EXPECT_EQ(Explain::lines(file, settings, journal).back(), c.verdict) << c.name;
        // A rule that skips the file says all there is to say.
        settings.rules = {SettingsRule::skip(dir.path())};
        EXPECT_EQ(Explain::lines(file, settings, journal).back(), "not touched: the rule says skip") << c.name;
    }
}

// A file in a read-only snapshot kept inside an include root is named so:
// walks and file events leave read-only subvolumes out.
TEST(ExplainVolume, AFileInAReadOnlySnapshotIsNamedSo) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::string home = volume / "home";
    // The home has to be a subvolume, because btrfs takes snapshots of subvolumes and not of plain
    // folders.
    ASSERT_TRUE(test::makeSubvolume(home));
    ASSERT_EQ(::mkdir((home + "/.snapshots").c_str(), 0755), 0);
    // Written before the snapshot is taken, so that the snapshot contains the file too.
    makeFile(home, "notes.txt", "some notes");
    test::ReadOnlySnapshot snapshot(home, home + "/.snapshots/1");
    ASSERT_TRUE(snapshot.made());
    Settings settings;
    settings.include = {home};
    // The message shows the snapshot by its resolved path but the root as it was listed. The two
    // differ when the volume is reached through a link, hence canonical().
    const std::string real = std::filesystem::canonical(home).string() + "/.snapshots/1";
    EXPECT_EQ(Explain::lines(home + "/.snapshots/1/notes.txt", settings),
              (std::vector<std::string>{home + "/.snapshots/1/notes.txt",
                                        "not touched: in read-only snapshot " + real + " below include root " + home +
                                            " (read-only btrfs subvolumes are left out of walks and file events)"}));
    // The original of the same file stays in scope; being read-only concerns the snapshot alone.
    EXPECT_EQ(Explain::lines(home + "/notes.txt", settings)[1], "in scope: under include root " + home);
}

// A no-copy-on-write file can be neither cloned nor compressed: explain says
// so, as the engine's gate does, in a folder marked so or on its own.
TEST(ExplainVolume, ANoCopyOnWriteFileIsNamedSo) {
    TARNWICK_REQUIRE_BTRFS(dir);
    Settings settings;
    settings.include = {dir.path()};
    std::string text;
    while (text.size() < 100000) text += "dear reader, this letter compresses well. ";
    const auto markNoCow = [](const std::string& path) { EXPECT_TRUE(test::markNoCopyOnWrite(path)) << path; };
    const std::string folder = dir.path() + "/vm";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // Marked while still empty: on btrfs, files made in the folder afterwards inherit the mark.
    markNoCow(folder);
    const std::string inFolder = makeFile(folder, "disk.txt", text);
    const std::string alone = dir.path() + "/alone.txt";
    // Made empty first, because btrfs applies the mark reliably only to a file without data. The
    // text is added afterwards.
    makeFile(dir.path(), "alone.txt", "");
    markNoCow(alone);
    {
        // Mode "w" empties and refills the existing file, which keeps its inode and with it the
        // mark. Replacing the file by a new one would lose it.
        std::FILE* out = std::fopen(alone.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(text.c_str(), out);
        std::fclose(out);
    }
    // Same text, same volume, no mark: it shows that the mark alone causes the refusal above.
    const std::string plain = makeFile(dir.path(), "plain.txt", text);
    const std::string journal = dir.path() + "/journal";
    for (const auto& file : {inFolder, alone}) {
        EXPECT_EQ(Explain::lines(file, settings, journal).back(), "would compress now: no, no copy-on-write") << file;
    }
    EXPECT_EQ(Explain::lines(plain, settings, journal).back(),
              "would compress now: yes, once it is cold and its sample shrinks enough");
}

// Negative zero must lose its sign. 1e300 is a whole number too, but far beyond any 64-bit
// integer, so it has to be printed as a floating-point value and not converted first.
TEST(ExplainNumber, WholeNumbersWithoutFraction) {
    EXPECT_EQ(Explain::number(6.0), "6");
    EXPECT_EQ(Explain::number(0.85), "0.85");
    EXPECT_EQ(Explain::number(-0.0), "0");
    EXPECT_EQ(Explain::number(1e300), "1e+300");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

TEST_F(ExplainTest, AFolderIsDecidedOnlyByRulesThatNamePaths) {
    ASSERT_EQ(::mkdir((watched + "/private").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((watched + "/tools").c_str(), 0755), 0);
    // The built-in executable rule comes first; a folder's mode says nothing
    // about the files in it.
    settings.rules = Settings::defaultRules();
    // Added last, so its number equals the size of the list, and the expected text holds however
    // many default rules there are.
    settings.rules.push_back(SettingsRule::skip("~/watched/private"));
    // The folder gets a closing line of its own instead of values and a verdict, since those
    // depend on the single file. A rule that names the path, as for the private folder below, can
    // decide for the whole folder.
    EXPECT_EQ(Explain::lines(watched + "/tools", settings),
              (std::vector<std::string>{watched + "/tools", "in scope: under include root " + watched,
                                        "a folder: the rules and the safety checks decide for each file inside it"}));
    EXPECT_EQ(Explain::lines(watched + "/private", settings),
              (std::vector<std::string>{
                  watched + "/private", "under include root " + watched,
                  "rule " + std::to_string(settings.rules.size()) +
                      " (skip) decides for the folder and everything in it: first match in the ordered list "
                      "(glob ~/watched/private)",
                  "not touched: the rule says skip"}));
}

}  // namespace
}  // namespace tarnwick
