/*
 * Checks the cleanup commands from the fixed list of accepted lines down to the child process. The
 * fixture's tests write small shell scripts into a temporary folder and hand them to the runner,
 * so output, exit status, timeout and leftover children can be checked without a real package
 * manager. Other tests cover run, which compares a command with its catalogue entry before
 * starting it, and the search path with its lookup of tools. HOME and PATH belong to the whole
 * process, so their changes are held by ScopedEnv objects, and the availability override is put
 * back to nullopt by the test that sets it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CleanupCommandRunner.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick::test {
namespace {

// The catalogue as the user sees it: line, tool, arguments.
struct Entry {
    std::string line;
    std::string tool;
    std::vector<std::string> arguments;
};

// A second copy of the list, independent of CleanupCommand::catalogue(), so a change to the real
// one shows up as a difference here.
const std::vector<Entry> catalogue = {
    {"npm cache clean --force", "npm", {"cache", "clean", "--force"}},
    {"pnpm store prune", "pnpm", {"store", "prune"}},
    {"pip cache purge", "pip", {"cache", "purge"}},
    {"uv cache prune", "uv", {"cache", "prune"}},
    {"go clean -cache", "go", {"clean", "-cache"}},
    {"go clean -modcache", "go", {"clean", "-modcache"}},
    {"swift package purge-cache", "swift", {"package", "purge-cache"}},
    {"pod cache clean --all", "pod", {"cache", "clean", "--all"}},
    {"xcrun simctl delete unavailable", "xcrun", {"simctl", "delete", "unavailable"}},
};

// Stops at the first blank, so only the tool's name changes: "go clean -cache" becomes "GO clean
// -cache". The cast to unsigned char is needed because toupper is undefined for negative char
// values other than EOF.
std::string upperFirstWord(std::string line) {
    for (char& c : line) {
        if (c == ' ') break;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return line;
}

TEST(CleanupCommandCatalogue, AcceptsEachCommandExactlyAndRefusesNearMisses) {
    // The loop below only visits this table, so an entry that exists in the real catalogue alone
    // would go unnoticed without comparing the sizes.
    ASSERT_EQ(CleanupCommand::catalogue().size(), catalogue.size());
    for (const auto& entry : catalogue) {
        const auto command = CleanupCommand::supported(entry.line);
        // Has to stop the test on failure, since the next lines dereference the optional.
        ASSERT_TRUE(command) << entry.line;
        EXPECT_EQ(command->text, entry.line);
        EXPECT_EQ(command->executable, entry.tool);
        EXPECT_EQ(command->arguments, entry.arguments) << entry.line;

        const std::size_t blank = entry.line.find(' ');
        // Every line in the table has at least one blank, so find and rfind never return npos. For
        // "go clean -cache" the blank is at 2, and the version without its last word is "go
        // clean".
        const std::vector<std::string> misses = {
            entry.line.substr(0, blank) + "  " + entry.line.substr(blank + 1),  // two blanks
            " " + entry.line,                                                   // leading blank
            entry.line + " ",                                                   // trailing blank
            upperFirstWord(entry.line),                                         // other case
            entry.line + " --verbose",                                          // extra argument
            entry.line.substr(0, entry.line.rfind(' ')),                        // last word missing
            entry.line + "; rm -rf ~",                                          // a second command
        };
        for (const auto& miss : misses) EXPECT_FALSE(CleanupCommand::supported(miss)) << "'" << miss << "'";
    }
    EXPECT_FALSE(CleanupCommand::supported(""));
}

// Tests run the runner's process code on their own fake tools.
class CleanupRunner : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    // Declared after home because members are initialised in order and this one needs the folder's
    // path. Destruction runs in reverse, so it ends before the folder does.
    ScopedEnv homeEnv{"HOME", home.path()};

    // An executable shell script.
    std::string tool(const std::string& name, const std::string& body) {
        // The first line names the interpreter, so the kernel can start the file directly once the
        // mode below makes it executable.
        const std::string path = makeFile(dir.path(), name, "#!/bin/sh\n" + body + "\n");
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    }
    // Goes straight to the process code with no arguments, past the catalogue check that run
    // makes. "fake tool" is the display text that comes back as result.command.
    CleanupCommandResult execute(const std::string& path, double timeout = 60) {
        return CleanupCommandRunner::execute(path, {}, "fake tool", timeout);
    }
    static bool gone(pid_t pid) {
        // A killed process may stay a zombie until its new parent reaps it.
        for (int i = 0; i < 500; ++i) {
            // Signal 0 delivers nothing and just asks whether the process exists. Another error,
            // such as a lack of permission, would mean it is still there, so ESRCH alone counts.
            // With 500 rounds of 20 ms the wait ends after about ten seconds.
            if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
            // The file starts with the pid, the name in brackets and the state letter. Splitting
            // at blanks works as long as the name has none, which holds for the scripts and sleeps
            // watched here.
            std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
            std::string pidText, name, state;
            if (status >> pidText >> name >> state && state == "Z") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // An empty file gives 0. kill(0, 0) asks about the caller's own group and succeeds, so gone
    // would then use up its wait and return false.
    pid_t pidFrom(const std::string& file) {
        const std::string text = readText(file);
        EXPECT_FALSE(text.empty()) << file;
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
};

TEST_F(CleanupRunner, MessagesFollowHowTheCommandEnded) {
    const std::string big(40000, 'x');
    const std::string exact(CleanupCommandRunner::outputCap, 'y');
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    // A death by signal reports the signal's number, 15 for TERM. The exact-cap row writes 32768
    // bytes, which must equal outputCap, and shows that output which just fills the cap already
    // carries the truncation note. In the last row the byte 0xFF becomes the replacement character
    // U+FFFD; its literal is split so that the b is not read as a further hex digit.
    const std::vector<Case> cases = {
        {"silent", "exit 0", "Command completed."},
        {"word-status-3", "printf word; exit 3", "Command failed (status 3). Cleanup may be partial.\n\nword"},
        {"sigterm", "echo before; kill -TERM $$; sleep 5",
         "Command failed (status 15). Cleanup may be partial.\n\nbefore\n"},
        {"both-streams", "echo out; echo err >&2; echo out2", "Command completed.\n\nout\nerr\nout2\n"},
        {"past-cap", "head -c 40000 /dev/zero | tr '\\0' x",
         "Command completed.\n\n" + big.substr(0, CleanupCommandRunner::outputCap) + "\n[Output truncated]"},
        {"exact-cap", "head -c 32768 /dev/zero | tr '\\0' y", "Command completed.\n\n" + exact + "\n[Output truncated]"},
        {"invalid-utf8", "printf 'a\\377b'; exit 0", "Command completed.\n\na\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        const auto result = execute(tool(c.name, c.body));
        EXPECT_EQ(result.command, "fake tool") << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
    }
}

TEST_F(CleanupRunner, ATimedOutCommandIsKilledWithItsWholeGroup) {
    // The script stores the pid of its background sleep first and then appends its own, the order
    // in which they are read back below. Both sleeps last far longer than the timeout of 1.0, so
    // the script cannot end by itself first.
    const std::string pids = dir / "pids";
    const auto result =
        execute(tool("slow", "echo started; sleep 60 & echo $! > " + pids + "; echo $$ >> " + pids + "; sleep 60"), 1.0);
    EXPECT_EQ(result.message, "Timed out; the command process group was stopped. Cleanup may be partial.\n\nstarted\n");
    std::ifstream in(pids);
    pid_t background = 0;
    pid_t script = 0;
    ASSERT_TRUE(in >> background >> script);
    EXPECT_TRUE(gone(background));
    EXPECT_TRUE(gone(script));
}

TEST_F(CleanupRunner, ABackgroundChildLeftBehindIsKilledBeforeTheResult) {
    const std::string pid = dir / "pid";
    // The background sleep inherits the script's output, so a runner that waited for the end of
    // that output would hang until the sleep was over. The message follows the script's own exit
    // status 0, not the killed child.
    const auto result = execute(tool("leaves", "sleep 60 & echo $! > " + pid + "; exit 0"));
    EXPECT_EQ(result.message, "Command completed.");
    EXPECT_TRUE(gone(pidFrom(pid)));
}

TEST_F(CleanupRunner, TheChildSeesNoInputTheHomeFolderCiAndTheSearchPath) {
    // read fails at the end of input, which makes the script print eof. The last line lists the
    // open descriptors, so one leaked from the test process would appear as a further number.
    const std::string path = tool("env",
                                  "if read line; then echo input; else echo eof; fi\n"
                                  "pwd\n"
                                  "echo \"CI=$CI\"\n"
                                  "echo \"PATH=$PATH\"\n"
                                  "ls /proc/self/fd | sort -n | tr '\\n' ' '");
    // Holds a relative piece on purpose: the child must receive the filtered search path, not this
    // raw value.
    ScopedEnv pathEnv{"PATH", "/usr/bin:relative:/bin"};
    const auto result = execute(path);
    // ls itself holds one more descriptor while it lists them.
    const std::string expected = "Command completed.\n\neof\n" + home.path() + "\nCI=1\nPATH=" +
                                 CleanupCommandRunner::searchPath() + "\n0 1 2 3 ";
    EXPECT_EQ(result.message, expected);
    // rfind with position 0 is a test for a prefix. The two absolute pieces of PATH come first,
    // then the fixed folders begin.
    EXPECT_EQ(CleanupCommandRunner::searchPath().rfind("/usr/bin:/bin:/usr/local/bin:", 0), 0u);
}

TEST_F(CleanupRunner, AnExecutableThatCannotStartSaysWhy) {
    const auto result = execute(dir / "missing");
    EXPECT_EQ(result.message, "Could not start: No such file or directory");
}

TEST_F(CleanupRunner, RunRefusesACommandThatIsNotExactlyItsCatalogueEntry) {
    // The fake npm creates this file when it runs, so its absence proves that nothing was started.
    const std::string marker = dir / "ran";
    const std::string fake = tool("npm", "touch " + marker);
    // Forced on so that the refusals below come from the comparison with the catalogue. Both
    // reasons give the same message, and without this a test run as root would pass for the wrong
    // one.
    CleanupCommandAvailability::setForTesting(true);
    // Both changed commands keep a catalogued text and differ in one other field, so comparing the
    // text alone would let them through. The third agrees with itself but has no entry.
    auto changedArguments = *CleanupCommand::supported("npm cache clean --force");
    changedArguments.arguments.push_back("--global");
    auto changedTool = *CleanupCommand::supported("npm cache clean --force");
    changedTool.executable = "sh";
    const CleanupCommand unknown{"npm cache verify", "npm", {"cache", "verify"}};
    for (const auto& command : {changedArguments, changedTool, unknown}) {
        const auto result = CleanupCommandRunner::run(command, fake);
        EXPECT_EQ(result.command, command.text);
        EXPECT_EQ(result.message, "Command execution is not available in this edition or context.");
    }
    // Where commands may not run, not even a catalogued one starts.
    CleanupCommandAvailability::setForTesting(false);
    const auto refused = CleanupCommandRunner::run(*CleanupCommand::supported("npm cache clean --force"), fake);
    EXPECT_EQ(refused.message, "Command execution is not available in this edition or context.");
    EXPECT_FALSE(exists(marker));

    // The counter-check: with the same fake tool the genuine entry does run, so the missing marker
    // above was due to the refusals and not to a broken script.
    CleanupCommandAvailability::setForTesting(true);
    const auto ran = CleanupCommandRunner::run(*CleanupCommand::supported("npm cache clean --force"), fake);
    CleanupCommandAvailability::setForTesting(std::nullopt);
    EXPECT_EQ(ran, (CleanupCommandResult{"npm cache clean --force", "Command completed."}));
    EXPECT_TRUE(exists(marker));
}

TEST(CleanupCommandAvailabilityTest, NeverAsRootNorInsideASandbox) {
    struct Case {
        bool root, sandboxVariable, flatpak, allowed;
    };
    // Each of the three conditions is enough to refuse by itself, and the last row has them all at
    // once.
    const Case cases[] = {{false, false, false, true}, {true, false, false, false}, {false, true, false, false},
                          {false, false, true, false}, {true, true, true, false}};
    for (const auto& c : cases)
        EXPECT_EQ(CleanupCommandAvailability::decide(c.root, c.sandboxVariable, c.flatpak), c.allowed)
            << c.root << c.sandboxVariable << c.flatpak;
}

class CleanupSearchPath : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    // What searchPath adds after the user's own pieces: the fixed folders, then three tool folders
    // below HOME.
    std::string tail() const {
        return std::string(CleanupCommandRunner::fixedFolders) + ":" + home.path() + "/.local/bin:" + home.path() +
               "/.cargo/bin:" + home.path() + "/go/bin";
    }
};

TEST_F(CleanupSearchPath, TheUsersPathComesFirstWithOnlyAbsolutePieces) {
    {
        // The block ends this change before PATH is set again below. With no PATH the result must
        // start directly with the fixed folders, without a leading colon.
        ScopedEnv unset{"PATH", std::nullopt};
        EXPECT_EQ(CleanupCommandRunner::searchPath(), tail());
    }
    // One relative and one empty piece. In a search path an empty piece means the current folder,
    // so it is dropped like the relative one.
    ScopedEnv mixed{"PATH", "relative/bin::/usr/bin"};
    EXPECT_EQ(CleanupCommandRunner::searchPath(), "/usr/bin:" + tail());
}

TEST_F(CleanupSearchPath, ResolutionSkipsFoldersAndFilesThatDoNotRun) {
    TempDir a, b, c, d;
    // A folder with mode 0755 passes a plain check for the execute bit, so the lookup also has to
    // ask whether it is a regular file.
    ASSERT_EQ(::mkdir((a / "pnpm").c_str(), 0755), 0);                        // a folder of that name
    ASSERT_EQ(::chmod(makeFile(b.path(), "pnpm", "x").c_str(), 0644), 0);     // not executable
    const std::string found = makeFile(c.path(), "pnpm", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(found.c_str(), 0755), 0);
    const std::string later = makeFile(d.path(), "pnpm", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(later.c_str(), 0755), 0);
    // The pieces before c are each unusable in a different way, and d holds a second valid match,
    // so the expected result shows that the first runnable file wins.
    const std::string path = "relative:" + a.path() + "::" + b.path() + ":" + c.path() + ":" + d.path();
    EXPECT_EQ(CleanupCommandRunner::resolve("pnpm", path), found);
    EXPECT_EQ(CleanupCommandRunner::resolve("pnpm", a.path() + ":" + b.path()), std::nullopt);
    EXPECT_EQ(CleanupCommandRunner::resolve("npm", path), std::nullopt);

    // The per-user tool folders are searched when PATH misses them.
    const std::string cargo = home / ".cargo/bin";
    ASSERT_EQ(::mkdir((home / ".cargo").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(cargo.c_str(), 0755), 0);
    // An invented name, because searchPath also contains the system's folders, where a real uv
    // might be found first.
    const std::string uv = makeFile(cargo, "uv-fake-tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(uv.c_str(), 0755), 0);
    ScopedEnv pathEnv{"PATH", a.path()};
    EXPECT_EQ(CleanupCommandRunner::resolve("uv-fake-tool", CleanupCommandRunner::searchPath()), uv);
}

}  // namespace
}  // namespace tarnwick::test
