#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/PosixError.hpp"
#include "Platform/Trash.hpp"
#include "Support/LoopVolume.hpp"
#include "Support/SubvolumeTree.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace trash_tests {

using test::LoopVolume;

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The folder the mount table lists for the mount that holds the path.
std::string volumeTopOf(const std::string& path) {
    std::string out;
    const std::string text = commandOutput("findmnt -n -o TARGET -T '" + path + "'");
    out = text.substr(0, text.find('\n'));
    return out;
}

class TrashTest : public ::testing::Test {
protected:
    TrashTest() : home_("HOME", dir / "home"), data_("XDG_DATA_HOME", dir / "data") {
        ::mkdir((dir / "home").c_str(), 0755);
        ::mkdir((dir / "docs").c_str(), 0755);
    }
    std::string trash() const { return dir / "data/Trash"; }

    test::TempDir dir;
    test::ScopedEnv home_;
    test::ScopedEnv data_;
};

TEST_F(TrashTest, AMoveWritesTheTwoFilesOfTheTrashAndAFileManagerSeesTheOriginalPlace) {
    const std::string original = test::makeFile(dir / "docs", "old report 100%.txt", "content");
    const std::string moved = sys::Trash::move(original);
    EXPECT_EQ(moved, trash() + "/files/old report 100%.txt");
    EXPECT_FALSE(test::entryExists(original));
    EXPECT_EQ(test::readText(moved), "content");
    const std::string info = test::readText(trash() + "/info/old report 100%.txt.trashinfo");
    const std::string head = "[Trash Info]\nPath=";
    ASSERT_EQ(info.rfind(head, 0), 0u) << info;
    const auto dateAt = info.find("\nDeletionDate=");
    ASSERT_NE(dateAt, std::string::npos) << info;
    const std::string recorded = info.substr(head.size(), dateAt - head.size());
    EXPECT_EQ(recorded, sys::Trash::percentEncoded(original));
    EXPECT_NE(recorded.find("old%20report%20100%25.txt"), std::string::npos) << recorded;
    const std::string date = info.substr(dateAt + 14);
    ASSERT_EQ(date.size(), 20u) << date;  // YYYY-MM-DDThh:mm:ss and the line's end
    const std::string shape = "dddd-dd-ddTdd:dd:dd\n";
    for (std::size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(date[i])) != 0 : date[i] == shape[i]) << date;

    // The desktop's own reading of the Trash: what "Restore" would bring back.
    const std::string listing = commandOutput("dbus-run-session -- gio trash --list 2>&1");
    EXPECT_NE(listing.find(original), std::string::npos) << listing;
}

TEST_F(TrashTest, ASecondItemOfTheSameNameGetsAnotherNameAndFoldersEnterTheSizeCache) {
    ::mkdir((dir / "docs/one").c_str(), 0755);
    ::mkdir((dir / "docs/two").c_str(), 0755);
    const std::string first = test::makeFile(dir / "docs/one", "cache.tar.gz", "1");
    const std::string second = test::makeFile(dir / "docs/two", "cache.tar.gz", "2");
    EXPECT_EQ(sys::Trash::move(first), trash() + "/files/cache.tar.gz");
    EXPECT_EQ(sys::Trash::move(second), trash() + "/files/cache.2.tar.gz");
    EXPECT_EQ(test::readText(trash() + "/files/cache.2.tar.gz"), "2");
    EXPECT_TRUE(test::exists(trash() + "/info/cache.2.tar.gz.trashinfo"));

    test::makeFile(dir / "docs/one", "inner", std::string(10000, 'x'));
    EXPECT_EQ(sys::Trash::move(dir / "docs/one"), trash() + "/files/one");
    const std::string sizes = test::readText(trash() + "/directorysizes");
    std::istringstream line(sizes);
    long long bytes = 0;
    long long mtime = 0;
    std::string name;
    ASSERT_TRUE(line >> bytes >> mtime >> name) << sizes;
    EXPECT_GE(bytes, 10000) << sizes;
    EXPECT_GT(mtime, 0) << sizes;
    EXPECT_EQ(name, "one");
    EXPECT_EQ(sizes.back(), '\n');
}

TEST_F(TrashTest, TheSizeCacheCountsAFileLinkedThreeTimesOnceAsDuDoes) {
    const std::string folder = dir / "docs/linked";
    ::mkdir(folder.c_str(), 0755);
    ::mkdir((folder + "/inner").c_str(), 0755);
    const std::string file = test::makeFile(folder, "data.bin", std::string(200000, 'x'));
    ASSERT_EQ(::link(file.c_str(), (folder + "/copy.bin").c_str()), 0);
    ASSERT_EQ(::link(file.c_str(), (folder + "/inner/third.bin").c_str()), 0);
    test::makeFile(folder, "single.txt", std::string(5000, 'y'));
    const std::string du = commandOutput("du -sB1 '" + folder + "'");
    const long long expected = std::stoll(du);
    ASSERT_GT(expected, 200000) << du;

    sys::Trash::move(folder);
    std::istringstream line(test::readText(trash() + "/directorysizes"));
    long long bytes = 0;
    long long mtime = 0;
    std::string name;
    ASSERT_TRUE(line >> bytes >> mtime >> name);
    EXPECT_EQ(name, "linked");
    EXPECT_EQ(bytes, expected);
}

// A name the info file's suffix would take past the longest name a folder
// holds gets a shorter one in the Trash, cut between characters; the info
// file keeps the whole original path, which Restore brings back.
TEST_F(TrashTest, ANameTooLongForItsInfoFileIsShortenedInTheTrashOnly) {
    struct Case {
        std::string what;
        std::string name;
    };
    const std::string accented = "\xc3\xa9";  // two bytes of one character
    std::string multibyte;
    while (multibyte.size() + accented.size() <= 250) multibyte += accented;
    const std::vector<Case> cases{
        {"246 bytes", std::string(242, 'a') + ".deb"},
        {"255 bytes", std::string(251, 'b') + ".deb"},
        {"two-byte characters", multibyte + "x.log"},
        {"a long extension", "c." + std::string(253, 'e')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.name.size(), 255u);
        const std::string original = test::makeFile(dir / "docs", c.name, c.what);
        for (int round = 0; round < 2; ++round) {
            const std::string item = round == 0 ? original : test::makeFile(dir / "docs", c.name, c.what);
            const std::string moved = sys::Trash::move(item);
            const std::string name = moved.substr(moved.rfind('/') + 1);
            EXPECT_LE(name.size() + std::string(".trashinfo").size(), 255u) << name;
            EXPECT_EQ(test::readText(moved), c.what);
            EXPECT_FALSE(test::entryExists(item));
            const std::string info = test::readText(trash() + "/info/" + name + ".trashinfo");
            EXPECT_NE(info.find("\nPath=" + sys::Trash::percentEncoded(item) + "\n"), std::string::npos) << info;
            // Cut between characters: the name is still text.
            if (c.what == "two-byte characters") {
                EXPECT_EQ(name.find_first_not_of(accented) % accented.size(), 0u) << name;
            }
        }
    }
}

// The user's Trash moved elsewhere and linked back (as dotfile managers do)
// is the home Trash at its real place: Path= stays the whole original path.
TEST_F(TrashTest, AHomeTrashThatIsALinkOfTheUserTakesTheItemWhereItLeads) {
    const std::string store = dir / "TrashStore";
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "data").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("../TrashStore", trash().c_str()), 0);
    for (const bool withoutLinks : {false, true}) {
        SCOPED_TRACE(withoutLinks ? "a path that must hold no link" : "any path");
        const std::string name = withoutLinks ? "second.txt" : "first.txt";
        const std::string original = test::makeFile(dir / "docs", name, "kept");
        const std::string moved = withoutLinks ? sys::Trash::moveWithoutLinks(original) : sys::Trash::move(original);
        EXPECT_EQ(moved, store + "/files/" + name);
        EXPECT_EQ(test::readText(store + "/files/" + name), "kept");
        const std::string info = test::readText(store + "/info/" + name + ".trashinfo");
        EXPECT_NE(info.find("\nPath=" + sys::Trash::percentEncoded(original) + "\n"), std::string::npos) << info;
    }
}

TEST_F(TrashTest, AVanishedItemFailsWithNoTrashInfoLeftBehind) {
    try {
        sys::Trash::move(dir / "docs/missing");
        FAIL() << "moved a missing item";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), ENOENT);
    }
    EXPECT_FALSE(test::exists(trash() + "/info/missing.trashinfo"));
}

// Named by its own path, or through a link in the home onto a folder of the
// volume: the Trash is the one at the volume's top either way, never a new
// one beside the item that no file manager shows.
TEST(VolumeTrash, AnItemOnAnotherVolumeGoesToThatVolumesOwnTrash) {
    TARNWICK_REQUIRE_XFS(volume);
    test::TempDir home;
    test::ScopedEnv homeVar("HOME", home.path());
    test::ScopedEnv data("XDG_DATA_HOME", home / "data");
    // The volume's top: the highest folder above the test folder on its device.
    std::string top = volume.path();
    struct stat item {};
    ASSERT_EQ(::stat(top.c_str(), &item), 0);
    while (top != "/") {
        const std::string up = top.substr(0, std::max<std::size_t>(top.rfind('/'), 1));
        struct stat st {};
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != item.st_dev) break;
        top = up;
    }
    const std::string own = top + "/.Trash-" + std::to_string(::geteuid());
    ASSERT_EQ(::mkdir((volume / "work").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((volume / "work").c_str(), (home / "work").c_str()), 0);
    struct Spelling {
        std::string what;
        std::string named;  // the path the move is given
        std::string real;
    };
    const std::vector<Spelling> spellings{
        {"its own path", volume / "big.bin", volume / "big.bin"},
        {"a path through a link onto the volume", home / "work/linked.bin", volume / "work/linked.bin"}};
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling.what);
        const std::string name = spelling.real.substr(spelling.real.rfind('/') + 1);
        test::makeFile(spelling.real.substr(0, spelling.real.rfind('/')), name, "data");
        const std::string moved = sys::Trash::move(spelling.named);
        EXPECT_EQ(moved, own + "/files/" + name);
        EXPECT_TRUE(test::exists(moved));
        const std::string info = test::readText(own + "/info/" + name + ".trashinfo");
        // Relative to the volume's top, where a file manager restores it.
        EXPECT_NE(info.find("\nPath=" + sys::Trash::percentEncoded(spelling.real.substr(top.size() + 1)) + "\n"),
                  std::string::npos)
            << info;
        EXPECT_FALSE(test::exists(home / "data/Trash/files/" + name));
        EXPECT_FALSE(test::entryExists(volume / "work/.Trash-" + std::to_string(::geteuid())));
        ::unlink(moved.c_str());
        ::unlink((own + "/info/" + name + ".trashinfo").c_str());
    }
}

// A home on btrfs whose cache is a subvolume with subvolumes inside it, as
// tools make them. The Trash is the home's, the one a file manager lists:
// never one at the top of a subvolume that no mount point names, least of
// all inside the item. A subvolume moves whole by a rename; a file inside
// one cannot reach any listed Trash without a copy, so it stays and the
// move fails with EXDEV, leaving no Trash folder made for it.
TEST(VolumeTrash, AnItemInASubvolumeGoesToTheHomeTrashOrStaysWithNoTrashMadeForIt) {
    TARNWICK_REQUIRE_BTRFS(disk);
    const std::string home = disk / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    test::ScopedEnv homeVar("HOME", home);
    test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    const std::string cache = home + "/.cache";
    ASSERT_TRUE(test::makeSubvolume(cache));
    ASSERT_TRUE(test::makeSubvolume(cache + "/ide"));
    ASSERT_TRUE(test::makeSubvolume(cache + "/tool"));
    test::makeFile(cache + "/ide", "index", "old index");
    const std::string inner = test::makeFile(cache + "/tool", "blob", "old blob");
    const std::string uid = std::to_string(::geteuid());
    const std::string mountTop = volumeTopOf(disk.path());
    const bool topTrashBefore = test::entryExists(mountTop + "/.Trash-" + uid);
    const std::string homeTrash = home + "/.local/share/Trash";

    EXPECT_EQ(sys::Trash::move(cache + "/ide"), homeTrash + "/files/ide");
    EXPECT_EQ(test::readText(homeTrash + "/files/ide/index"), "old index");
    EXPECT_NE(test::readText(homeTrash + "/info/ide.trashinfo").find("\nPath=" + sys::Trash::percentEncoded(cache + "/ide") + "\n"),
              std::string::npos);

    ASSERT_EQ(std::system(("rm -rf '" + homeTrash + "'").c_str()), 0);
    try {
        sys::Trash::move(inner);
        FAIL() << "moved a file out of its subvolume";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), EXDEV) << error.what();
    }
    EXPECT_EQ(test::readText(inner), "old blob");
    for (const std::string& folder : {cache + "/tool", cache, home})
        EXPECT_FALSE(test::entryExists(folder + "/.Trash-" + uid)) << folder;
    EXPECT_EQ(test::entryExists(mountTop + "/.Trash-" + uid), topTrashBefore);
    EXPECT_FALSE(test::entryExists(homeTrash + "/info/blob.trashinfo"));
    EXPECT_FALSE(test::entryExists(homeTrash));
}

// Root: mounts a small volume of its own and fills it.
TEST(TrashOnAFullVolumeAsRoot, SaysTheVolumeIsFull) {
    LoopVolume loop;
    const auto top = LoopVolume::mount(loop, "mkfs.ext4 -q -F -m 0", 16);
    if (!top) {
        if (test::runningInCI()) FAIL() << "an ext4 loop volume cannot be mounted";
        GTEST_SKIP() << "needs root to mount a volume";
    }
    test::TempDir home;
    test::ScopedEnv homeVar("HOME", home.path());
    test::ScopedEnv data("XDG_DATA_HOME", home / "data");
    const std::string item = test::makeFile(*top, "old.iso", std::string(8192, 'i'));
    const std::string trash = *top + "/.Trash-" + std::to_string(::geteuid());
    for (const auto& folder : {trash, trash + "/files", trash + "/info"}) ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const int filler = ::open((*top + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(filler, 0);
    for (const std::size_t chunk : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}}) {
        const std::string bytes(chunk, 'f');
        while (::write(filler, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }
    ::fsync(filler);
    ::close(filler);
    try {
        sys::Trash::move(item);
        FAIL() << "moved into a full volume's Trash";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), ENOSPC) << error.what();
        EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(test::exists(item));
    EXPECT_FALSE(test::exists(trash + "/info/old.iso.trashinfo"));
}

}  // namespace trash_tests
}  // namespace tarnwick
