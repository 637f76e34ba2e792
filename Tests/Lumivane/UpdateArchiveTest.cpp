/*
 * Tests the update archive format and the installer that puts an unpacked version in place of the
 * installed one. Damaged or hostile archives are put together byte by byte with archiveOf(), while
 * sound ones mostly come from pack(). The installer fixture keeps an installed build 1 next to a
 * packed build 2, and running the program tells which of them is in place. The crash test forks a
 * child that dies at a named step and lets the parent inspect what is left.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "Support/TestVolumes.hpp"
#include "UpdateArchive.hpp"
#include "UpdateFiles.hpp"
#include "UpdateFixtures.hpp"
#include "UpdateInstaller.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Hand-made archives: each entry as kind, path and optional data.
struct Entry {
    // 1 is a folder, which carries no data; 2 and 3 are files. 0 marks the end of the archive, and
    // the tests use 4 as an unknown kind.
    std::uint8_t kind;
    std::string path;
    std::string data;
};

// Writes the eight letters of the format, four bytes that begin with its version, the entries and
// then a zero byte. Paths and data go in unchecked, so entries that must be refused can be built.
std::vector<std::uint8_t> archiveOf(const std::vector<Entry>& entries, bool endMarker = true) {
    std::vector<std::uint8_t> out{'T', 'W', 'U', 'P', 'D', 'A', 'T', 'E', 1, 0, 0, 0};
    // Writes the low byte first: a length of 258 in two bytes becomes 2, 1.
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const auto& e : entries) {
        out.push_back(e.kind);
        put(e.path.size(), 2);
        out.insert(out.end(), e.path.begin(), e.path.end());
        // A folder entry ends after its path, without even a data length.
        if (e.kind != 1) {
            put(e.data.size(), 8);
            out.insert(out.end(), e.data.begin(), e.data.end());
        }
    }
    if (endMarker) out.push_back(0);
    return out;
}

TEST(UpdateArchive, PackedTreeUnpacksIdenticallyWithItsExecutableBits) {
    test::TempDir dir;
    test::makeInstalledPrefix(dir / "source", test::updateInfo("https://example.org/f", "k", "7"));
    auto archive = UpdateArchive::pack(dir / "source");
    fs::create_directory(dir / "target");
    UpdateArchive::unpack(archive, dir / "target");

    for (const char* path : {"bin/tarnwick-app", "share/tarnwick/update.json", "share/tarnwick/notes.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(readSmallFile(dir / "target/" + path, 1 << 20), readSmallFile(dir / "source/" + path, 1 << 20));
    }
    // The bit has to survive on the program and must not appear on the text file, so setting it on
    // everything would fail as well.
    EXPECT_NE(fs::status(dir / "target/bin/tarnwick-app").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(dir / "target/share/tarnwick/notes.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(test::runProgram(AppBundle{dir / "target", "bin/tarnwick-app"}), "7");
}

TEST(UpdateArchive, PackRefusesLinks) {
    test::TempDir dir;
    fs::create_directory(dir / "source");
    fs::create_symlink("/etc/passwd", dir / "source/link");
    // The link is neither followed nor left out; packing fails as a whole.
    EXPECT_THROW(UpdateArchive::pack(dir / "source"), UpdateArchive::FormatError);
}

TEST(UpdateArchive, UnpackRefusesWhatCouldEscapeOrIsDamaged) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> archive;
    };
    auto good = archiveOf({{1, "bin", ""}, {3, "bin/p", "x"}});
    auto truncated = good;
    // The last three bytes are the end marker, the file's single data byte and the top byte of its
    // length, so the cut falls inside the length field.
    truncated.resize(truncated.size() - 3);
    auto trailing = good;
    trailing.push_back(0);
    auto badMagic = good;
    badMagic[0] = 'X';
    auto badVersion = good;
    badVersion[8] = 2;
    // Apart from the damaged copies of the good archive, each case is built whole with one rule
    // broken. The paths with ".." would land beside the target folder if they were followed.
    const Case cases[] = {
        {"absolute path", archiveOf({{2, "/tmp/escaped", "x"}})},
        {"parent component", archiveOf({{2, "../escaped", "x"}})},
        {"parent inside", archiveOf({{1, "bin", ""}, {2, "bin/../../escaped", "x"}})},
        {"dot component", archiveOf({{1, "bin", ""}, {2, "bin/./p", "x"}})},
        {"empty component", archiveOf({{1, "bin", ""}, {2, "bin//p", "x"}})},
        {"trailing slash", archiveOf({{1, "bin/", ""}})},
        {"empty path", archiveOf({{2, "", "x"}})},
        {"file before its folder", archiveOf({{2, "bin/p", "x"}})},
        {"same path twice", archiveOf({{2, "p", "x"}, {2, "p", "y"}})},
        {"folder over a file", archiveOf({{2, "p", "x"}, {1, "p", ""}})},
        {"unknown kind (a link)", archiveOf({{4, "link", "/etc"}})},
        {"no end marker", archiveOf({{2, "p", "x"}}, false)},
        {"cut short", truncated},
        {"data after the end", trailing},
        {"other format", badMagic},
        {"other format version", badVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new folder, so an entry unpacked by one cannot affect the next.
        test::TempDir dir;
        fs::create_directory(dir / "target");
        EXPECT_THROW(UpdateArchive::unpack(c.archive, dir / "target"), TarnwickError);
        EXPECT_FALSE(fs::exists(dir / "escaped"));
        EXPECT_FALSE(fs::exists("/tmp/escaped"));
    }
    test::TempDir dir;
    fs::create_directory(dir / "target");
    // The undamaged archive unpacks, which shows that the refusals above come from the changes and
    // not from the way archiveOf() writes.
    UpdateArchive::unpack(good, dir / "target");
    EXPECT_EQ(readSmallFile(dir / "target/bin/p", 10), std::optional<std::string>("x"));
}

class UpdateInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = test::makeInstalledPrefix(dir / "prefix", test::updateInfo("https://example.org/f", "k", "1"));
        test::makeInstalledPrefix(dir / "next", test::updateInfo("https://example.org/f", "k", "2"));
        // The archive is held in memory, so tests may change the "next" folder later without
        // affecting it.
        archive = UpdateArchive::pack(dir / "next");
    }

    // Lists what lies in the prefix's parent folder, where leftovers of an installation would
    // show. "next" is left out because the fixture put it there.
    std::vector<std::string> besideThePrefix() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename() != "next") names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
    AppBundle bundle;
    std::vector<std::uint8_t> archive;
};

TEST_F(UpdateInstallerTest, InstallsByExchangingFoldersAndLeavesNothingBehind) {
    UpdateInstaller installer(bundle);
    installer.stage(archive, "2");
    EXPECT_EQ(test::runProgram(bundle), "1") << "staging leaves the running version alone";
    installer.install();
    EXPECT_EQ(test::runProgram(bundle), "2");
    // Both the staged folder and the replaced old version must be gone.
    EXPECT_EQ(besideThePrefix(), std::vector<std::string>{"prefix"});
}

TEST_F(UpdateInstallerTest, RefusesAnArchiveThatIsNotACompleteVersion) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string expectedBuild;
    };
    // The third case changes nothing: its archive is complete but holds build 2, while the feed is
    // said to promise 3.
    const Case cases[] = {
        {"no program", [&] { fs::remove(dir / "next/bin/tarnwick-app"); }, "2"},
        {"program not executable", [&] { fs::permissions(dir / "next/bin/tarnwick-app", fs::perms::owner_read | fs::perms::owner_write); }, "2"},
        {"other build version than the feed", [] {}, "3"},
        {"no information dictionary", [&] { fs::remove(dir / "next/share/tarnwick/update.json"); }, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::makeInstalledPrefix(dir / "next", test::updateInfo("https://example.org/f", "k", "2"));
        c.change();
        UpdateInstaller installer(bundle);
        EXPECT_THROW(installer.stage(UpdateArchive::pack(dir / "next"), c.expectedBuild), TarnwickError);
        EXPECT_EQ(test::runProgram(bundle), "1");
        // A refused archive must also clear away whatever staging had already unpacked.
        EXPECT_EQ(besideThePrefix(), std::vector<std::string>{"prefix"});
    }
}

// The process dies at each step of an installation; the prefix then holds a
// version that runs, the old one before the exchange and the new one after,
// and the next start clears what was left beside it.
TEST_F(UpdateInstallerTest, ACrashAtAnyStepLeavesAWorkingVersion) {
    struct Case {
        const char* step;
        const char* expected;
    };
    // The expected build changes between "swapping" and "swapped", so the exchange is the one
    // point where the new version takes over.
    const Case cases[] = {
        {"unpacking", "1"}, {"unpacked", "1"}, {"staged", "1"}, {"swapping", "1"}, {"swapped", "2"}, {"installed", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // An earlier round may have left build 2 installed, so each step begins with a new build
        // 1.
        fs::remove_all(dir / "prefix");
        bundle = test::makeInstalledPrefix(dir / "prefix", test::updateInfo("https://example.org/f", "k", "1"));
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            UpdateInstaller installer(bundle);
            installer.onStep = [&](std::string_view step) {
                // _exit() runs no destructors, as in a real crash: the installer cannot tidy up,
                // and the child's copy of the temporary folder object does not delete files the
                // parent still needs. 42 differs from 1 for an exception and 0 for a step that was
                // never reached.
                if (step == c.step) ::_exit(42);
            };
            // An exception must not leave this block, or the child would carry on with the
            // remaining tests as a second process.
            try {
                installer.stage(archive, "2");
                installer.install();
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42) << "the child must die at the step";
        // Checked before the cleanup, so the version has to run just as the crash left it.
        EXPECT_EQ(test::runProgram(bundle), c.expected);

        UpdateInstaller next(bundle);
        next.removeLeftovers();
        EXPECT_EQ(besideThePrefix(), std::vector<std::string>{"prefix"});
        // Run again because, after the exchange, the leftover is the old version; a cleanup that
        // took the wrong folder would show here.
        EXPECT_EQ(test::runProgram(bundle), c.expected);
    }
}

}  // namespace
}  // namespace tarnwick
