#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.hpp"
#include "Platform/FileTimes.hpp"
#include "Support/InotifyWatches.hpp"
#include "Support/SubvolumeTree.hpp"
#include "Support/TestMounts.hpp"
#include "Support/UserNamespace.hpp"

namespace tarnwick::test {
namespace {

// What a case leaves: the folders to write into afterwards, the folder the
// root names then (its folders are the ones watched), and whether the root
// was scanned for a change of its folder.
struct After {
    std::vector<std::string> writeInto;
    std::string watchedTree;
    bool scanned = false;
    // Folders written into whose files must not become hot.
    std::vector<std::string> silent{};
};

// One case of the tables: the roots, the tree before the start, then what
// happens to it while the engine watches.
struct RootCase {
    const char* what;
    std::function<std::vector<std::string>(const std::string& base)> roots;
    std::function<void(const std::string& base)> before;
    std::function<After(const std::string& base)> act;
};

std::vector<std::uint64_t> inodesWithout(std::vector<std::uint64_t> all, const std::vector<std::uint64_t>& some) {
    for (const auto inode : some) {
        const auto at = std::find(all.begin(), all.end(), inode);
        if (at != all.end()) all.erase(at);
    }
    return all;
}

// Runs each case with an engine over its roots: after the change, a file
// written in each named folder gets a hot row, the watches are one per folder
// of the tree the root names (by inode), and a changed folder was scanned.
void runCases(const std::string& volume, const std::vector<RootCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineWorld world(volume);
        const std::string base = world.files;
        c.before(base);
        Settings settings = world.baseSettings();
        settings.include = c.roots(base);
        Engine& engine = world.make(settings);
        engine.setWatcherLatency(0.05);
        engine.start();
        ASSERT_TRUE(engine.watcherRunning());
        const After after = c.act(base);
        if (after.scanned) {
            EXPECT_TRUE(waitFor([&] {
                for (const auto& line : world.logLinesStartingWith("rescan after dropped events: ")) {
                    if (line.find(settings.include.front()) != std::string::npos) return true;
                }
                return false;
            })) << "the root was not scanned";
        }
        EXPECT_TRUE(waitFor([&] { return watchedInodes() == folderInodes(after.watchedTree); }))
            << watchedInodes().size() << " watches, " << folderInodes(after.watchedTree).size() << " folders";
        for (const auto& folder : after.writeInto) {
            const std::string path = makeFile(folder, "late.txt", std::string(8000, 'x'));
            EXPECT_TRUE(waitFor([&] { return world.store->hotAt(path).has_value(); })) << path;
        }
        for (const auto& folder : after.silent) {
            const std::string path = makeFile(folder, "unseen.txt", std::string(8000, 'x'));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_FALSE(world.store->hotAt(path).has_value()) << path;
        }
        engine.shutdown();
        world.engine.reset();
    }
}

// A root keeps one watch per folder of the tree its path names: across a
// rename of its parent, with btrfs subvolumes inside it, and through a
// symbolic link, also when the link is pointed elsewhere.
TEST(EngineRootPaths, ARootIsWatchedAsTheTreeItsPathNames) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const std::vector<RootCase> cases = {
        {"the parent renamed and the root made again",
         [](const std::string& b) { return std::vector<std::string>{b + "/p/root"}; },
         [](const std::string& b) { std::filesystem::create_directories(b + "/p/root/a"); },
         [](const std::string& b) {
             std::filesystem::rename(b + "/p", b + "/p.old");
             std::filesystem::create_directories(b + "/p/root/a");
             return After{{b + "/p/root", b + "/p/root/a"}, b + "/p/root", true, {b + "/p.old/root/a"}};
         }},
        {"subvolumes inside the root",
         [](const std::string& b) { return std::vector<std::string>{b + "/root"}; },
         [](const std::string& b) {
             std::filesystem::create_directories(b + "/root");
             ASSERT_TRUE(makeSubvolume(b + "/root/sub"));
             ASSERT_TRUE(makeSubvolume(b + "/root/sub/nested"));
             std::filesystem::create_directories(b + "/root/sub/nested/deep");
         },
         [](const std::string& b) {
             return After{{b + "/root/sub", b + "/root/sub/nested/deep"}, b + "/root"};
         }},
        {"a root that is a symbolic link",
         [](const std::string& b) { return std::vector<std::string>{b + "/link"}; },
         [](const std::string& b) {
             std::filesystem::create_directories(b + "/real/a");
             std::filesystem::create_directory_symlink(b + "/real", b + "/link");
         },
         [](const std::string& b) { return After{{b + "/link/a"}, b + "/real"}; }},
        {"a linked root pointed elsewhere",
         [](const std::string& b) { return std::vector<std::string>{b + "/link"}; },
         [](const std::string& b) {
             std::filesystem::create_directories(b + "/A/a");
             std::filesystem::create_directories(b + "/B/a");
             std::filesystem::create_directory_symlink(b + "/A", b + "/link");
         },
         [](const std::string& b) {
             std::filesystem::create_directory_symlink(b + "/B", b + "/link.new");
             std::filesystem::rename(b + "/link.new", b + "/link");
             return After{{b + "/link/a"}, b + "/B", true, {b + "/A/a"}};
         }},
    };
    runCases(volume.path(), cases);
}

// Volumes of the test's own, mounted and unmounted under a watched tree.
TEST(EngineRootPathsAsRoot, ARootIsWatchedAsTheVolumeMountedThere) {
    // Mounting, unmounting and mounting again loop volumes of the test's own needs root.
    TARNWICK_REQUIRE_ROOT_TO_MOUNT();
    TARNWICK_REQUIRE_BTRFS(volume);
    TestMounts mounts;
    const auto image = [&] {
        auto made = mounts.image("mkfs.btrfs -q", 128);
        EXPECT_TRUE(made.has_value());
        return made.value_or("");
    };
    const auto mountWithFolder = [&](const std::string& img, const std::string& at) {
        std::filesystem::create_directories(at);
        ASSERT_TRUE(mounts.mount(img, at)) << at;
        std::filesystem::create_directories(at + "/in");
    };
    std::string images[5];
    for (auto& img : images) img = image();
    const std::vector<RootCase> cases = {
        {"a root unmounted and mounted again under another device number",
         [](const std::string& b) { return std::vector<std::string>{b + "/mnt2"}; },
         [&](const std::string& b) { mountWithFolder(images[0], b + "/mnt2"); },
         [&](const std::string& b) {
             // Something else takes the device number the volume had.
             EXPECT_TRUE(mounts.remountUnderAnotherDevice(images[0], b + "/mnt2", b + "/spare"));
             return After{{b + "/mnt2", b + "/mnt2/in"}, b + "/mnt2", true};
         }},
        {"a root mounted after the start below a folder made later",
         [](const std::string& b) { return std::vector<std::string>{b + "/media/USB"}; },
         [](const std::string&) {},
         [&](const std::string& b) {
             std::filesystem::create_directories(b + "/media/USB");
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             mountWithFolder(images[1], b + "/media/USB");
             return After{{b + "/media/USB", b + "/media/USB/in"}, b + "/media/USB", true};
         }},
        {"a volume mounted inside a root and listed as a root of its own",
         [](const std::string& b) { return std::vector<std::string>{b + "/H", b + "/H/Data"}; },
         [&](const std::string& b) {
             std::filesystem::create_directories(b + "/H/a");
             mountWithFolder(images[2], b + "/H/Data");
         },
         [](const std::string& b) { return After{{b + "/H/a", b + "/H/Data/in"}, b + "/H"}; }},
        {"a volume mounted inside a root after the start and listed",
         [](const std::string& b) { return std::vector<std::string>{b + "/H", b + "/H/Data"}; },
         [](const std::string& b) { std::filesystem::create_directories(b + "/H/Data"); },
         [&](const std::string& b) {
             mountWithFolder(images[3], b + "/H/Data");
             return After{{b + "/H/Data/in"}, b + "/H", true};
         }},
    };
    runCases(volume.path(), cases);

    // Not listed, the volume inside is not part of the root's tree: neither
    // watched nor walked.
    EngineWorld world(volume.path());
    const std::string home = world.files + "/H";
    std::filesystem::create_directories(home + "/a");
    mountWithFolder(images[4], home + "/Data");
    Settings settings = world.baseSettings();
    settings.include = {home};
    Engine& engine = world.make(settings);
    engine.setWatcherLatency(0.05);
    engine.start();
    EXPECT_EQ(watchedInodes(), inodesWithout(folderInodes(home), folderInodes(home + "/Data")));
    const std::string inside = makeFile(home + "/Data/in", "unseen.txt", std::string(8000, 'x'));
    const std::string beside = makeFile(home + "/a", "seen.txt", std::string(8000, 'x'));
    EXPECT_TRUE(waitFor([&] { return world.store->hotAt(beside).has_value(); }));
    EXPECT_FALSE(world.store->hotAt(inside).has_value());
    engine.noteDropped({home});
    engine.queue().sync([] {});
    ASSERT_TRUE(engine.rescanner());
    std::vector<std::string> found;
    for (const auto& slice : engine.pullScans(100, LLONG_MAX, world.now()))
        found.insert(found.end(), slice.files.begin(), slice.files.end());
    EXPECT_EQ(std::count(found.begin(), found.end(), inside), 0) << "the scan entered the other volume";
}

// A dry-run engine over one root of old text files, whose first pass has
// estimated them all.
class EstimatedRoot {
public:
    explicit EstimatedRoot(EngineWorld& world, const std::string& root) : world_(world) {
        for (int i = 0; i < 4; ++i) {
            std::string text;
            while (text.size() < 60000) text += "line " + std::to_string(text.size() % 89) + " of a plain text file\n";
            paths.push_back(makeFile(root, numberedName("f", i, ".txt"), text));
        }
        const std::int64_t old = world.now() - 30 * 86400;
        for (const auto& path : paths) {
            struct timespec times[2] = {{old, 0}, {old, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        Settings settings = world.baseSettings();
        settings.include = {root};
        engine = &world.make(settings);
        engine->activateScan();
        runOut();
        first = world.store->totals();
    }

    // Runs the pass and any rescan to their ends.
    bool runOut() {
        for (int i = 0; i < 20 && (engine->passScanner() || engine->rescanner()); ++i) {
            engine->processDue(100, std::nullopt, std::nullopt, false);
        }
        return !engine->passScanner() && !engine->rescanner();
    }

    // The root's files are looked at again, as after events or a rescan.
    void examineAgain(const std::string& root) {
        world_.markHot(paths, world_.now() - 7200);
        engine->processDue(100, std::nullopt, std::nullopt, false);
        engine->noteDropped({root});
        engine->queue().sync([] {});
        runOut();
    }

    std::vector<std::string> paths;
    Engine* engine = nullptr;
    Totals first;

private:
    EngineWorld& world_;
};

// A file counts once in the dry-run totals, whatever it went through since it
// was estimated: saved safely three times (a copy renamed over it, as editors
// do), renamed.
TEST(EngineEstimateKeys, SafeSavesAndRenamesLeaveTheDryRunTotalsAsTheyWere) {
    EngineWorld world;
    EstimatedRoot estimated(world, world.files);
    ASSERT_EQ(estimated.first.queued, 4);
    ASSERT_GT(estimated.first.estimatedBytes, 0);
    const std::string saved = estimated.paths[0];
    for (int round = 0; round < 3; ++round) {
        const std::string copy = saved + ".tmp";
        ASSERT_EQ(std::system(("cp -p '" + saved + "' '" + copy + "' && mv '" + copy + "' '" + saved + "'").c_str()), 0);
        estimated.examineAgain(world.files);
        EXPECT_EQ(world.store->totals().queued, estimated.first.queued) << "safe save " << round + 1;
        EXPECT_EQ(world.store->totals().estimatedBytes, estimated.first.estimatedBytes) << "safe save " << round + 1;
    }
    std::filesystem::rename(estimated.paths[1], world.files + "/renamed.txt");
    estimated.examineAgain(world.files);
    EXPECT_EQ(world.store->totals().queued, estimated.first.queued) << "renamed";
    EXPECT_EQ(world.store->totals().estimatedBytes, estimated.first.estimatedBytes) << "renamed";
}

// Remounting a volume of the test's own needs root.
TEST(EngineEstimateKeysAsRoot, ARemountUnderAnotherDeviceNumberLeavesTheDryRunTotalsAsTheyWere) {
    // Unmounting and mounting again a loop volume of the test's own needs root.
    TARNWICK_REQUIRE_ROOT_TO_MOUNT();
    TARNWICK_REQUIRE_BTRFS(volume);
    TestMounts mounts;
    const auto image = mounts.image("mkfs.btrfs -q", 128);
    ASSERT_TRUE(image.has_value());
    EngineWorld world(volume.path());
    const std::string root = world.files + "/mnt";
    std::filesystem::create_directories(root);
    ASSERT_TRUE(mounts.mount(*image, root));
    EstimatedRoot estimated(world, root);
    ASSERT_EQ(estimated.first.queued, 4);

    ASSERT_TRUE(mounts.remountUnderAnotherDevice(*image, root, world.files + "/spare"));
    estimated.examineAgain(root);
    EXPECT_EQ(world.store->totals().queued, estimated.first.queued);
    EXPECT_EQ(world.store->totals().estimatedBytes, estimated.first.estimatedBytes);
}

// Without an inotify instance (in a user namespace whose limit is 0), the log
// names the limit once, and a file written after the start is found by the
// rescan that each retry asks for.
TEST(EngineInstanceLimit, AFileWrittenAfterTheStartIsFoundByARescan) {
    const auto failed = inUserNamespace([]() -> std::string {
        if (!writeSetting("/proc/sys/user/max_inotify_instances", "0")) return "cannot set the instance limit";
        EngineWorld world;
        Engine& engine = world.make();
        engine.setWatcherRetry(0.3);
        engine.start();
        if (!engine.watcherRunning()) return "no watcher";
        const std::string later = world.textFile("later.txt", 8000);
        if (!waitFor([&] { return !world.logLinesStartingWith("rescan after dropped events: ").empty(); }, 20)) {
            return "no rescan";
        }
        engine.queue().sync([] {});
        bool found = false;
        for (const auto& slice : engine.pullScans(100, LLONG_MAX, world.now())) {
            if (slice.isRescan) found = found || std::count(slice.files.begin(), slice.files.end(), later) > 0;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto said = world.logLinesStartingWith("file-event instance limit reached");
        engine.shutdown();
        world.engine.reset();
        if (!found) return "the rescan did not find " + later;
        const std::string expected =
            "file-event instance limit reached (user.max_inotify_instances = 0): no folder sends change events; "
            "their changes are found by rescans, hourly. Raise the limit to see changes as they happen";
        if (said != std::vector<std::string>{expected}) return std::to_string(said.size()) + " limit lines";
        return "";
    });
    if (!failed) {
        if (runningInCI()) FAIL() << "the kernel grants this user no user namespace";
        GTEST_SKIP() << "the kernel grants this user no user namespace";
    }
    EXPECT_EQ(*failed, "");
}

// With the watch budget spent (a user namespace's own limit), a folder made
// while a rescan runs gets no watch and is rescanned after it: the running
// rescan goes on where it was instead of starting again, so the files are
// examined once however many folders appear, and the new folders' files are
// found when it is done.
TEST(EngineWatchLimit, ARescanGoesOnWhereItWasWhileNewFoldersGetNoWatch) {
    const auto failed = inUserNamespace([]() -> std::string {
        if (!writeSetting("/proc/sys/user/max_inotify_watches", "3")) return "cannot set the watch limit";
        EngineWorld world;
        std::string text;
        while (text.size() < 8000) text += "a line that compresses well\n";
        std::vector<std::string> before;
        for (int d = 0; d < 6; ++d) {
            const std::string dir = world.files + "/d" + std::to_string(d);
            if (::mkdir(dir.c_str(), 0755) != 0) return "cannot make " + dir;
            for (int f = 0; f < 4; ++f) before.push_back(makeFile(dir, numberedName("f", f, ".txt"), text));
        }
        Engine& engine = world.make();
        engine.start();
        const auto rescans = [&] { return world.logLinesStartingWith("rescan after dropped events: ").size(); };
        if (!waitFor([&] { return rescans() >= 1; }, 20)) return "no rescan at the start";
        std::map<std::string, int> examined;
        const auto pull = [&] {
            engine.queue().sync([] {});
            const auto slices = engine.pullScans(3, LLONG_MAX, world.now());
            for (const auto& slice : slices) {
                if (!slice.isRescan) continue;
                for (const auto& file : slice.files) ++examined[file];
            }
            engine.settleScans(slices, false);
        };
        pull();
        std::vector<std::string> late;
        for (int n = 0; n < 3; ++n) {
            const std::string dir = world.files + "/new" + std::to_string(n);
            const std::size_t asked = rescans();
            if (::mkdir(dir.c_str(), 0755) != 0) return "cannot make " + dir;
            late.push_back(makeFile(dir, "late.txt", text));
            if (!waitFor([&] { return rescans() > asked; }, 20)) return "no rescan asked for " + dir;
            pull();
        }
        for (int i = 0; i < 200 && engine.rescanner(); ++i) pull();
        engine.shutdown();
        world.engine.reset();
        for (const auto& file : before) {
            if (examined[file] != 1) return file + " examined " + std::to_string(examined[file]) + " times";
        }
        for (const auto& file : late) {
            if (examined[file] < 1) return file + " never examined";
        }
        return "";
    });
    if (!failed) {
        if (runningInCI()) FAIL() << "the kernel grants this user no user namespace";
        GTEST_SKIP() << "the kernel grants this user no user namespace";
    }
    EXPECT_EQ(*failed, "");
}

// With the watch budget spent at the first start, the first pass and the
// rescan the watcher asks for start together over the same folders: each file
// is examined once between them, not once by each.
TEST(EngineWatchLimit, AtTheFirstStartThePassAndTheRescanExamineEachFileOnce) {
    const auto failed = inUserNamespace([]() -> std::string {
        if (!writeSetting("/proc/sys/user/max_inotify_watches", "3")) return "cannot set the watch limit";
        EngineWorld world;
        std::string text;
        while (text.size() < 8000) text += "a line that compresses well\n";
        std::vector<std::string> made;
        for (int d = 0; d < 6; ++d) {
            const std::string dir = world.files + "/d" + std::to_string(d);
            if (::mkdir(dir.c_str(), 0755) != 0) return "cannot make " + dir;
            for (int f = 0; f < 339; ++f) made.push_back(makeFile(dir, numberedName("f", f, ".txt"), text));
        }
        // Change times tick with a coarse clock: the engine starts once it has moved past the files.
        struct stat last {};
        if (::stat(made.back().c_str(), &last) != 0) return "cannot read " + made.back();
        const std::int64_t lastChange = last.st_ctim.tv_sec * 1'000'000'000LL + last.st_ctim.tv_nsec;
        if (!waitFor([&] { return sys::fileChangeClockNow() > lastChange; })) return "the change clock stands still";
        Engine& engine = world.make();
        engine.start();
        if (!waitFor([&] { return !world.logLinesStartingWith("rescan after dropped events: ").empty(); }, 20)) {
            return "no rescan at the start";
        }
        engine.queue().sync([] {});
        if (!engine.passScanner() || !engine.rescanner()) return "the pass and the rescan do not both run";
        std::map<std::string, int> examined;
        for (int i = 0; i < 200 && (engine.passScanner() || engine.rescanner()); ++i) {
            const auto slices = engine.pullScans(500, LLONG_MAX, world.now());
            for (const auto& slice : slices) {
                for (const auto& file : slice.files) ++examined[file];
            }
            engine.settleScans(slices, false);
        }
        if (engine.passScanner() || engine.rescanner()) return "the walks do not finish";
        engine.shutdown();
        world.engine.reset();
        if (made.size() != 2034) return "made " + std::to_string(made.size()) + " files";
        for (const auto& file : made) {
            if (examined[file] != 1) return file + " examined " + std::to_string(examined[file]) + " times";
        }
        return "";
    });
    if (!failed) {
        if (runningInCI()) FAIL() << "the kernel grants this user no user namespace";
        GTEST_SKIP() << "the kernel grants this user no user namespace";
    }
    EXPECT_EQ(*failed, "");
}

}  // namespace
}  // namespace tarnwick::test
