/*
 * Runs the explain command of the tool as a child process and pins what it prints: the path as the
 * tool resolves it, the root, built-in exclude or rule that decides, and whether the engine would
 * compress the file now. Settings, support folder and home reach the child through settings.json
 * and environment variables, so a test puts these in place before it starts the run. The tests on
 * the fixture share its watched folder and two rules; the others build a home of their own and
 * place files on a btrfs volume, where the verdict depends on the file system. Expected texts are
 * mostly compared whole, so a change of wording in the tool shows up here.
 */
#include "CliFixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/WalIndexVfs.hpp"
#include "Store/StateStore.hpp"
#include "Support/FolderWrites.hpp"
#include "Support/SubvolumeTree.hpp"

namespace tarnwick::test {
namespace {

// The settings of the support folder: one watched folder and a second root,
// a user skip rule and a compress rule that sets only the ratio threshold.
class ExplainCommand : public CliTest {
protected:
    // Set when the fixture is constructed, from the home folder of the base class; the folder
    // itself exists only once SetUp has made it.
    std::string watched = home / "watched";

    void SetUp() override {
        // An override replaces the base version, so it has to be called here, before the folders
        // and settings of this class are added.
        CliTest::SetUp();
        ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((watched + "/private").c_str(), 0755), 0);
        // The order of the rules matters: the output numbers them from 1 in this order, so the
        // skip rule is rule 1 and the compress rule is rule 2. The second root is not created
        // here; it shows up in the list of roots printed for a path outside them. The folder is
        // pasted into the JSON as it is, so its path must not need escaping.
        writeSettings(R"({"version": 7, "include": [")" + watched + R"(", "/srv/other"], "rules": [
            {"action": "skip", "glob": "~/watched/private"},
            {"action": "compress", "extensions": ["dat"], "ratioThreshold": 0.5}]})");
    }
};

// The values line for a file that no rule matches. Each value carries its source in parentheses,
// so a rule that sets a single value changes that one entry and leaves the others marked as
// default.
const std::string defaultsLine =
    "values in force: cooldownHours 6 (default), minAgeDays 0 (default), ratioThreshold 0.85 (default)";

TEST_F(ExplainCommand, PrintsTheLinesOfEachPathSeparatedByAnEmptyLine) {
    makeFile(watched, "b.txt", "hello");
    makeFile(watched, "x.dat", "data");
    makeFile(watched + "/private", "notes.txt", "secret");
    ASSERT_EQ(::mkdir((home / ".cache").c_str(), 0755), 0);
    makeFile(home / ".cache", "thing", "cached");
    ASSERT_EQ(::mkdir((home / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home / "elsewhere/x").c_str(), 0755), 0);
    struct Case {
        std::string argument;
        // The expected output for this argument, one entry per line and without the line ends.
        std::vector<std::string> lines;
    };
    // The first argument is relative and goes through watched/a, which is never created, so a/..
    // must be folded in the text of the path and not looked up on disk. The third loses its
    // trailing slash. The skipped file gets its root without the words "in scope", as the rule
    // then takes it out. The two small files hold 5 and 4 bytes, hence tooSmall; x.dat takes 0.5
    // from its rule and the other two values from the defaults.
    const std::vector<Case> cases = {
        {"watched/a/../b.txt",
         {watched + "/b.txt", "in scope: under include root " + watched, "no rule matches: global values apply",
          defaultsLine, "would compress now: no, tooSmall"}},
        {home / ".cache/thing",
         {home / ".cache/thing", "not touched: built-in exclude " + (home / ".cache") +
                                     " (always applies; no setting or rule removes it)"}},
        {home / "elsewhere/x/",
         {home / "elsewhere/x", "not touched: outside every include root (" + watched + ", /srv/other)"}},
        {watched + "/private/notes.txt",
         {watched + "/private/notes.txt", "under include root " + watched,
          "rule 1 (skip) decides: first match in the ordered list (glob ~/watched/private)",
          "not touched: the rule says skip"}},
        {watched + "/x.dat",
         {watched + "/x.dat", "in scope: under include root " + watched,
          "rule 2 (compress) decides: first match in the ordered list (extensions dat)",
          "values in force: cooldownHours 6 (default), minAgeDays 0 (default), ratioThreshold 0.5 (rule)",
          "the safety checks of section 7 (eligibility, clone, open file, verify) still apply",
          "would compress now: no, tooSmall"}},
    };
    // The same arguments and blocks are gathered here for one run over the whole list after the
    // loop.
    std::vector<std::string> arguments;
    std::string expected;
    for (const auto& c : cases) {
        arguments.push_back(c.argument);
        // The empty line stands between two blocks, so the first block gets none before it and the
        // last none after it.
        if (!expected.empty()) expected += "\n";
        for (const auto& line : c.lines) expected += line + "\n";
        // One path at a time, from the home folder as the working folder.
        auto single = ToolProcess::run({"explain", c.argument}, home.path());
        // A path that is excluded, skipped or out of scope still counts as explained, so the
        // status is 0 for each of these cases.
        EXPECT_EQ(single.status, 0) << c.argument << ": " << single.err;
        std::string alone;
        for (const auto& line : c.lines) alone += line + "\n";
        EXPECT_EQ(single.out, alone) << c.argument;
    }
    // A path that does not exist is said so, and fails the run.
    arguments.push_back(watched + "/gone.txt");
    // The leading line end is the separator from the block before. The message belongs to the
    // normal output, in its place in the order of the arguments.
    expected += "\n" + watched + "/gone.txt\nnot found: no file or folder at this path\n";
    // The lambda is called on the spot to put the command name in front of the collected paths.
    auto all = ToolProcess::run([&] {
        std::vector<std::string> args{"explain"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return args;
    }(), home.path());
    // One missing path is enough for status 1, yet the blocks of the paths before it are still
    // printed in full.
    EXPECT_EQ(all.status, 1) << all.err;
    EXPECT_EQ(all.out, expected);
    EXPECT_TRUE(all.err.empty()) << all.err;
}

TEST_F(ExplainCommand, PathsAfterTheEndOfOptionsMayBeginWithADash) {
    makeFile(watched, "-odd", "x");
    // The working folder is the watched folder, so the bare name resolves to a file there and the
    // output shows its absolute path.
    auto result = ToolProcess::run({"explain", "--", "-odd"}, watched);
    EXPECT_EQ(result.status, 0) << result.err;
    // Searching backwards from position 0 can match at the start alone, so this tests for a prefix
    // and leaves the rest of the report open.
    EXPECT_EQ(result.out.rfind(watched + "/-odd\nin scope: under include root " + watched + "\n", 0), 0u)
        << result.out;
}

TEST_F(ExplainCommand, AnInvalidSettingsFileIsReportedAndTheDefaultsExplain) {
    // The JSON is well formed, but include is a number where a list of folders belongs.
    writeSettings(R"({"version": 7, "include": 5})");
    TempDir elsewhere;
    auto result = ToolProcess::run({"explain", elsewhere.path()});
    // Bad settings give a message on the error output and do not fail the run.
    EXPECT_EQ(result.status, 0);
    // What follows the prefix is the detail of the settings error, which this test leaves open.
    EXPECT_EQ(result.err.rfind("tarnwick explain: settings.json invalid, using defaults: ", 0), 0u) << result.err;
    // The default root: the home folder.
    EXPECT_EQ(result.out,
              elsewhere.path() + "\nnot touched: outside every include root (" + home.path() + ")\n");
}

// Whether the engine would compress each kind of path now, and if not, why.
TEST(ExplainCommandVerdict, SaysWhetherTheEngineWouldCompressNowOrTheFirstReason) {
    TARNWICK_REQUIRE_BTRFS(volume);
    TempDir home;
    // The child takes its home from this variable, so the default rules and the printed root refer
    // to this temporary folder and not to the home of whoever runs the tests.
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv xdgEnv{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv timeZone{"TZ", "UTC"};
    const std::string localSupport = home / "support";     // on the volume of the home folder
    const std::string volumeSupport = volume / "support";  // beside the files on the btrfs volume
    const std::string local = home / "watched", onVolume = volume / "watched";
    for (const auto& folder : {localSupport, volumeSupport, local, onVolume, home / "Music"})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    // Both support folders get the same settings, so a difference between two verdicts for one
    // file can come only from where the support folder lies. No rules are listed, which leaves the
    // built-in ones in force.
    const std::string settings = R"({"version": 7, "include": [")" + home.path() + R"(", ")" + onVolume + R"("]})";
    makeFile(localSupport, "settings.json", settings);
    makeFile(volumeSupport, "settings.json", settings);

    // One line is 47 bytes, so the loop stops after 4256 lines at 200032 bytes, large enough not
    // to be turned down as tooSmall.
    std::string text;
    while (text.size() < 200000) text += "a cold line of plain text that compresses well\n";
    const std::string cold = makeFile(onVolume, "cold.txt", text);
    const std::string plainLocal = makeFile(local, "local.txt", text);
    const std::string tool = makeFile(onVolume, "tool", text);
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    // The settings above name no rule, yet this file is expected to meet rule 1 with the glob
    // ~/Music: that rule comes from the built-in list.
    const std::string song = makeFile(home / "Music", "song.txt", text);

    const std::string values =
        "values in force: cooldownHours 6 (default), minAgeDays 0 (default), ratioThreshold 0.85 (default)";
    // The five lines of a file in scope that no rule matches; the cases differ in path, root and
    // verdict alone.
    const auto fileLines = [&](const std::string& path, const std::string& root, const std::string& verdict) {
        return std::vector<std::string>{path, "in scope: under include root " + root,
                                        "no rule matches: global values apply", values, verdict};
    };
    struct Case {
        const char* what;
        std::string support;
        std::string path;
        std::vector<std::string> lines;
        // The expected exit status: 1 for the missing path, 0 for the rest.
        int status;
    };
    // The first two cases ask about the same file: with the support folder beside it the answer is
    // yes, with the support folder in the home it is no, because the journal then lies on another
    // volume. The third keeps file and support folder together in the home, so the journal is no
    // obstacle and the lack of compression is the reason given. This relies on the temporary home
    // lying on another volume than the btrfs one, without transparent compression.
    const std::vector<Case> cases = {
        {"a compressible file", volumeSupport, cold,
         fileLines(cold, onVolume, "would compress now: yes, once it is cold and its sample shrinks enough"), 0},
        {"a file on another volume than the journal", localSupport, cold,
         fileLines(cold, onVolume, "would compress now: no, on another volume than the journal"), 0},
        {"a file on a volume without transparent compression", localSupport, plainLocal,
         fileLines(plainLocal, home.path(), "would compress now: no, volume has no transparent compression"), 0},
        {"a missing path", volumeSupport, onVolume + "/missing.txt",
         {onVolume + "/missing.txt", "not found: no file or folder at this path"}, 1},
        {"a folder", volumeSupport, onVolume,
         {onVolume, "in scope: under include root " + onVolume,
          "a folder: the rules and the safety checks decide for each file inside it"},
         0},
        {"an executable", volumeSupport, tool,
         {tool, "in scope: under include root " + onVolume, "not touched: executable (execute permission)"}, 0},
        {"a file inside a skipped media folder", localSupport, song,
         {song, "under include root " + home.path(),
          "rule 1 (skip) decides: first match in the ordered list (glob ~/Music)", "not touched: the rule says skip"},
         0},
    };
    for (const auto& c : cases) {
        // Set anew for each case, since the support folder is what sets the first two cases apart.
        ScopedEnv support{"TARNWICK_SUPPORT_DIR", c.support};
        auto result = ToolProcess::run({"explain", c.path});
        std::string expected;
        for (const auto& line : c.lines) expected += line + "\n";
        EXPECT_EQ(result.out, expected) << c.what;
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
        // The missing path is no exception: its message is on the normal output.
        EXPECT_TRUE(result.err.empty()) << c.what << ": " << result.err;
    }
}

// Over a mixed tree, explain names for each file the reason the engine acts
// on: compressed formats by name or signature, data whose sample does not
// shrink, executables and no-copy-on-write files are never taken.
TEST(ExplainCommandVerdict, NamesTheEnginesReasonForEachKindOfFile) {
    TARNWICK_REQUIRE_BTRFS(volume);
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv xdgEnv{"XDG_CONFIG_HOME", std::nullopt};
    // The support folder lies on the same volume as the tree; otherwise the reason "on another
    // volume than the journal" would hide the ones tested here.
    const std::string support = volume / "support", tree = volume / "tree";
    for (const auto& folder : {support, tree}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    makeFile(support, "settings.json", R"({"version": 7, "include": [")" + tree + R"("]})");
    ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", support};

    std::string text;
    while (text.size() < 200000) text += "a cold line of plain text that compresses well\n";
    // Neither signature contains a zero byte, at which the conversion from a literal to a string
    // would stop.
    const std::string pngSignature = "\x89PNG\r\n\x1a\n";
    const std::string gzipSignature = "\x1f\x8b\x08";
    const std::string noCow = tree + "/disk.img";
    // The order matters: btrfs honours the no-copy-on-write mark on a file that is still empty, so
    // the file is made empty, marked, and only then filled. The second call has to write into the
    // same file, as a replacement would not carry the mark.
    makeFile(tree, "disk.img", "");
    ASSERT_TRUE(markNoCopyOnWrite(noCow));
    makeFile(tree, "disk.img", text);
    const std::string tool = makeFile(tree, "tool", text);
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);

    const std::string yes = "would compress now: yes, once it is cold and its sample shrinks enough";
    const std::string incompressible = "would compress now: no, incompressible";
    struct Case {
        const char* what;
        std::string path;
        std::string verdict;
    };
    // The files are made while the table is built. logs.gz holds plain text, so its name alone
    // must decide; packed.dat has a neutral name and compressible text after the signature, so its
    // first bytes must decide; random.bin gives no hint by name and leaves it to the sample.
    const std::vector<Case> cases = {
        {"plain text", makeFile(tree, "letter.txt", text), yes},
        {"a .gz by its name", makeFile(tree, "logs.gz", text), incompressible},
        {"a .png by its name", makeFile(tree, "photo.png", pngSignature + text), incompressible},
        {"gzip data under another name", makeFile(tree, "packed.dat", gzipSignature + text), incompressible},
        {"random data", makeFile(tree, "random.bin", seededBytes(200000, 7)), incompressible},
        {"an executable", tool, "not touched: executable (execute permission)"},
        {"a no-copy-on-write file", noCow, "would compress now: no, no copy-on-write"},
    };
    for (const auto& c : cases) {
        auto result = ToolProcess::run({"explain", c.path});
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        ASSERT_FALSE(result.out.empty()) << c.what;
        // Takes the last line, where the verdict stands. Without its final line end "a\nb\n"
        // becomes "a\nb", the last line end is at 1, and the text from 2 on is "b". With a single
        // line the search gives npos, which plus 1 wraps to 0, so the whole line is taken.
        std::string lines = result.out.substr(0, result.out.size() - 1);
        EXPECT_EQ(lines.substr(lines.rfind('\n') + 1), c.verdict) << c.what << ":\n" << result.out;
    }
}

// Every Trash of the freedesktop layout and the user cache are built-in
// excludes, wherever the environment puts them and on every mounted volume.
TEST(ExplainCommandTrash, EveryTrashAndTheCacheAreBuiltInExcludes) {
    TARNWICK_REQUIRE_BTRFS(volume);
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", home / "support"};
    ScopedEnv timeZone{"TZ", "UTC"};
    ASSERT_EQ(::mkdir((home / "support").c_str(), 0700), 0);
    const std::string uid = std::to_string(::getuid());
    // The Trash folders of a volume lie at its top, not in the test's own folder on it, so the
    // cases need that top.
    const std::string top = volumeTop(volume.path());
    // The home and the whole volume are include roots, so each path below would be in scope if the
    // built-in exclude did not win over them.
    makeFile(home / "support", "settings.json",
             R"({"version": 7, "include": [")" + home.path() + R"(", ")" + top + R"("]})");
    // Only this test's own files: other tests use the volume's Trash folders too.
    RemovedAtEnd trashes{{top + "/.Trash/" + uid + "/files/explained.txt", top + "/.Trash-" + uid + "/files/explained.txt"}};
    const std::string xdgData = volume / "xdg-data", xdgCache = volume / "xdg-cache";
    struct Case {
        const char* what;
        // No value means the case runs without the variable, and the default place below the home
        // is expected.
        std::optional<std::string> dataHome, cacheHome;
        std::string folder;  // the built-in exclude
        std::string inside;  // below it
    };
    // The exclude printed is the user's own folder: with user id 1000 it is .Trash/1000 or
    // .Trash-1000 at the top of the volume. Those cases are run with and without the two variables
    // because these must not move or hide a volume's Trash.
    const std::vector<Case> cases = {
        {"home Trash", std::nullopt, std::nullopt, home / ".local/share/Trash", "files/old.txt"},
        {"home Trash below XDG_DATA_HOME", xdgData, std::nullopt, xdgData + "/Trash", "files/old.txt"},
        {"cache", std::nullopt, std::nullopt, home / ".cache", "app/blob"},
        {"cache in XDG_CACHE_HOME", std::nullopt, xdgCache, xdgCache, "app/blob"},
        {"shared volume Trash", std::nullopt, std::nullopt, top + "/.Trash/" + uid, "files/explained.txt"},
        {"shared volume Trash, variables set", xdgData, xdgCache, top + "/.Trash/" + uid, "files/explained.txt"},
        {"own volume Trash", std::nullopt, std::nullopt, top + "/.Trash-" + uid, "files/explained.txt"},
        {"own volume Trash, variables set", xdgData, xdgCache, top + "/.Trash-" + uid, "files/explained.txt"},
    };
    for (const auto& c : cases) {
        // Both variables last for one turn of the loop, so no case inherits the setting of the one
        // before.
        ScopedEnv data{"XDG_DATA_HOME", c.dataHome};
        ScopedEnv cache{"XDG_CACHE_HOME", c.cacheHome};
        const std::string path = c.folder + "/" + c.inside;
        // Makes the missing parents and accepts those already there, which the repeated Trash
        // paths need.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        makeFile(std::filesystem::path(path).parent_path().string(), std::filesystem::path(path).filename().string(),
                 "in the bin");
        auto result = ToolProcess::run({"explain", path});
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, path + "\nnot touched: built-in exclude " + c.folder +
                                  " (always applies; no setting or rule removes it)\n")
            << c.what;
    }
}

// Whether a volume clones or compresses is learned without writing in the
// folders asked about: explaining a file, in a process that never asked about
// its volume before, leaves no write, no probe file, in the file's folder.
TEST_F(ExplainCommand, AskingAboutAVolumeWritesNothingInTheFoldersAsked) {
    struct Case {
        const char* what;
        std::optional<std::string> volume;
    };
    // The two differ in what there is to learn: XFS can clone but has no transparent compression,
    // btrfs has both.
    const std::vector<Case> cases = {{"XFS", xfsVolume()}, {"btrfs", btrfsVolume()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.volume) {
            // On a CI machine a missing volume is a failure, so that the check cannot drop out
            // unnoticed; elsewhere it is a skip. Both leave the test at once, without going on to
            // the next volume.
            if (runningInCI()) FAIL() << "the " << c.what << " test volume is missing";
            GTEST_SKIP() << "needs the " << c.what << " test volume: run the tests with scripts/test.sh";
        }
        TempDir place(*c.volume);
        std::string text;
        while (text.size() < 200000) text += "a cold line of plain text that compresses well\n";
        const std::string file = makeFile(place.path(), "cold.txt", text);
        // Replaces the settings of the fixture, whose roots do not cover this folder; out of
        // scope, the file would get no verdict.
        writeSettings(R"({"version": 7, "include": [")" + place.path() + R"("]})");
        // Watching starts after the file is made and before the run, so the test's own write is
        // not counted and the child's would be.
        FolderWrites writes(place.path());
        // Without a working watch the empty list below would prove nothing.
        ASSERT_TRUE(writes.watching());
        auto result = ToolProcess::run({"explain", file});
        EXPECT_EQ(result.status, 0) << result.err;
        // Either verdict will do, but one must be there: it shows that the run got as far as
        // judging the file.
        EXPECT_NE(result.out.find("would compress now: "), std::string::npos) << result.out;
        EXPECT_EQ(writes.take(), std::vector<std::string>{}) << result.out;
    }
}

// Explain meets a file where the engine's walk meets it: through a home
// reached by a link, a root named through a link, or a root added as its
// volume's mount path while the home links onto that volume, the scope line
// names the root whose walk reaches the file, for a name in UTF-8 or not,
// and a btrfs subvolume below a root is part of it.
TEST(ExplainCommandPathShapes, AFileReachedThroughALinkIsExplainedWhereTheWalkMeetsIt) {
    TARNWICK_REQUIRE_BTRFS(volume);
    TempDir home;
    ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", home / "support"};
    ScopedEnv timeZone{"TZ", "UTC"};
    ASSERT_EQ(::mkdir((home / "support").c_str(), 0700), 0);
    const std::string disk = volume.path();  // stands for a disk added by its mount path
    // The real home lies on the volume, while the link to it lies in the temporary folder, so the
    // two spellings of a file's path share no common start.
    const std::string realHome = volume / "home";
    const std::string linkedHome = home / "linked-home";
    const std::string linkedRoot = home / "linked-projects";
    std::filesystem::create_directories(realHome + "/docs");
    std::filesystem::create_directories(volume / "projects");
    ASSERT_EQ(::symlink(realHome.c_str(), linkedHome.c_str()), 0);
    ASSERT_EQ(::symlink((volume / "projects").c_str(), linkedRoot.c_str()), 0);
    // The home is given by its link, which is also what "~" in the settings stands for below.
    ScopedEnv homeEnv{"HOME", linkedHome};
    // A lone byte e9 before a dot is not valid UTF-8, but it is a valid file name on Linux.
    const std::string latin1 = "caf\xe9.txt";
    // A btrfs subvolume reports a device number of its own, so a walk that compared device numbers
    // alone would take it for another volume.
    ASSERT_TRUE(makeSubvolume(volume / "projects/sv"));
    // The names are written as std::string so that the pairs have one type, which the braced list
    // needs.
    for (const auto& [folder, name] : {std::pair{volume / "projects/sv", std::string("cold.txt")},
                                       std::pair{realHome + "/docs", std::string("cold.txt")},
                                       std::pair{realHome + "/docs", latin1},
                                       std::pair{volume / "projects", std::string("cold.txt")}})
        makeFile(folder, name, "a line of plain text\n");

    struct Case {
        const char* what;
        std::string include;
        std::string path;
        std::string scope;
    };
    // In the first two cases the path as typed does not begin with the root; it lies there only
    // once the home link is followed. In the next two the root itself goes through a link, and the
    // scope line must keep the spelling with the link and not print the real folder.
    const std::vector<Case> cases = {
        {"home through a link, the disk added", disk, linkedHome + "/docs/cold.txt",
         "in scope: under include root " + disk},
        {"home through a link, the disk added, a Latin-1 name", disk, linkedHome + "/docs/" + latin1,
         "in scope: under include root " + disk},
        {"home through a link, the home listed", "~", linkedHome + "/docs/cold.txt",
         "in scope: under include root " + linkedHome},
        {"a root named through a link", linkedRoot, linkedRoot + "/cold.txt",
         "in scope: under include root " + linkedRoot},
        {"a subvolume below a root", volume / "projects", volume / "projects/sv/cold.txt",
         "in scope: under include root " + volume / "projects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has one root, so the scope line cannot name another that happens to hold the
        // file as well. The Latin-1 name stays out of the JSON and reaches the tool as an
        // argument.
        makeFile(home / "support", "settings.json", R"({"version": 7, "include": [")" + c.include + R"("]})");
        auto result = ToolProcess::run({"explain", c.path});
        EXPECT_EQ(result.status, 0) << result.err;
        const auto first = result.out.find('\n');
        ASSERT_NE(first, std::string::npos) << result.out;
        // Cuts out the second line: for "ab\ncd\n" the line ends are at 2 and 5, so 5 - 2 - 1 = 2
        // characters from position 3 give "cd".
        EXPECT_EQ(result.out.substr(first + 1, result.out.find('\n', first + 1) - first - 1), c.scope) << result.out;
    }
}

TEST_F(ExplainCommand, ANameWithControlCharactersStaysOnItsLine) {
    // The name holds a real line end and an escape byte that would start a terminal sequence.
    const std::string odd = makeFile(watched, "two\nlines\x1b[2J.txt", "x");
    auto result = ToolProcess::run({"explain", odd});
    EXPECT_EQ(result.status, 0) << result.err;
    // The expected text has a backslash and a letter in place of each control character, while the
    // printable "[2J" stays as it is. Printed raw, the line end would split the path over two
    // lines and shift the scope line.
    EXPECT_EQ(result.out.rfind(watched + "/two\\nlines\\x1b[2J.txt\nin scope: under include root " + watched + "\n", 0),
              0u)
        << result.out;
}

// A running engine holds the store open; explain reads it as every other
// process does, through the one index beside the database.
TEST_F(ExplainCommand, ReadsTheLiveStoreThroughItsOneIndex) {
    std::string text;
    while (text.size() < 200000) text += "a cold line of plain text that compresses well\n";
    const std::string file = makeFile(watched, "letter.txt", text);
    const std::string database = support + "/state.sqlite";
    // Stays open until the end of the test, so the child reads while another process holds the
    // database. SQLite may remove the log when the last connection closes, which would leave
    // nothing to test.
    auto store = std::make_shared<StateStore>(database);
    // A write before the run, so that the log has content when the child opens the store.
    store->setMeta("last_event_id", "1");
    // Makes sure the store really works with a write-ahead log beside the database; otherwise no
    // index would be involved.
    ASSERT_TRUE(entryExists(database + "-wal"));

    const auto result = ToolProcess::run({"explain", file});
    EXPECT_EQ(result.status, 0) << result.err;
    // The home may lie on a volume of any kind, so the test asks for a verdict and not for a
    // certain one.
    EXPECT_NE(result.out.find("would compress now: "), std::string::npos) << result.out;
    // This is the name SQLite itself gives the index; processes that used different index files
    // for one log would not see each other's locks.
    EXPECT_EQ(WalIndexVfs::indexPath(database), database + "-shm");
    // After the child has come and gone, the connection that stayed open must still be able to
    // write and to read back what it wrote.
    store->setMeta("last_event_id", "2");
    EXPECT_EQ(store->meta("last_event_id"), "2");
}

}  // namespace
}  // namespace tarnwick::test
