/*
 * Checks the quick estimate of what compression would save, and the report that carries its
 * result. Some tests call add() directly with a stubbed sample function, so that the ratios are
 * known and the sampling and extrapolation can be worked out by hand. Others let step() walk real
 * directory trees and collect the sampled paths to see which files count. One test compares the
 * result with the engine's own batch over the same tree. The last ones cover the report's JSON
 * form and how long a finished report stays current.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "Engine/QuickEstimate.hpp"
#include "Engine/QuickEstimateReport.hpp"
#include "Engine/QuickEstimateScope.hpp"
#include "EngineFixture.hpp"
#include "Platform/FileFlags.hpp"
#include "Platform/SysConstants.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"
#include "Support/SubvolumeTree.hpp"
#include "Support/TestMounts.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::makeFile;
using test::TempDir;

// A fixed present for the estimates, so that ages set by oldFile do not depend on the machine's
// clock. Tests whose files are not dated by oldFile pass another time instead.
constexpr std::int64_t kNow = 1'760'000'000;

// The defaults hold nothing back for its size or age: one byte is enough, and there is neither a
// cool-down nor a minimum age. A test that wants a file passed over for such a reason must ask for
// it. The threshold of 0.85 is the one most direct add() calls use too.
PathPolicy policyFor(const std::vector<std::string>& roots, std::int64_t minSize = 1,
                     std::vector<SettingsRule> rules = {}, double cooldownHours = 0, double minAgeDays = 0) {
    Settings settings;
    settings.include = roots;
    settings.rules = std::move(rules);
    settings.cooldownHours = cooldownHours;
    settings.minAgeDays = minAgeDays;
    settings.ratioThreshold = 0.85;
    return PathPolicy(roots, minSize, RuleSet(settings));
}

// Makes a file last modified 30 days before kNow, which is 720 hours and so well outside the
// one-hour cool-down used below. The times are set after the content is written, since writing
// would move the modification time to the present again. The inode's change time cannot be set
// this way and stays at the real time.
std::string oldFile(const std::string& dir, const std::string& name, std::size_t size = 5000) {
    std::string text(size, 'a');
    const std::string path = makeFile(dir, name, text);
    struct timespec times[2] = {{kNow - 30 * 86400, 0}, {kNow - 30 * 86400, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return path;
}

TEST(QuickEstimate, KindNamesAreLowerCasedExtensionsAndDotFilesHaveNone) {
    struct Case {
        const char* name;
        const char* kind;
    };
    // The extension is what follows the last dot, so "x.tar.GZ" gives "gz". A dot at the very
    // start begins no extension, and a dot at the very end leaves an empty one.
    const Case cases[] = {{"a.JPG", "jpg"}, {"b.jpg", "jpg"}, {".profile", ""}, {"README", ""},
                          {"x.tar.GZ", "gz"}, {"dot.", ""}};
    for (const auto& c : cases) EXPECT_EQ(QuickEstimate::kindName(c.name), c.kind) << c.name;

    // The root need not exist: add() is called directly here and no walk takes place.
    QuickEstimate estimate(policyFor({"/nowhere"}), kNow);
    estimate.sample = [](const std::string&, std::int64_t) { return std::optional<double>(0.5); };
    estimate.add("/r/a.JPG", "a.JPG", 100, 0.85);
    estimate.add("/r/b.jpg", "b.jpg", 100, 0.85);
    estimate.add("/r/.profile", ".profile", 100, 0.85);
    estimate.add("/r/README", "README", 100, 0.85);
    estimate.add("/r/c.jpg", "c.jpg", 100, 0.5);  // another threshold: another kind
    // A kind is looked up by extension and threshold together. The pointer is null for a kind that
    // was not seen, so it is checked before the lines below read through it.
    ASSERT_NE(estimate.kind({"jpg", 0.85}), nullptr);
    EXPECT_EQ(estimate.kind({"jpg", 0.85})->files, 2);
    // ".profile" and "README" both have an empty extension and therefore share one kind.
    EXPECT_EQ(estimate.kind({"", 0.85})->files, 2);
    EXPECT_EQ(estimate.kind({"jpg", 0.5})->files, 1);
}

TEST(QuickEstimate, SamplesTheFirstSecondFourthAndEighthFileOfAKindUpToEight) {
    struct Case {
        int files;
        std::vector<int> sampled;  // 1-based positions
    };
    // Samples fall on positions that are powers of two. With 10 files the next would be 16, which
    // is not reached; with 300 files position 256 is reached, but 128 was already the eighth
    // sample and the last one allowed.
    const Case cases[] = {{10, {1, 2, 4, 8}}, {300, {1, 2, 4, 8, 16, 32, 64, 128}}, {1, {1}}, {3, {1, 2}}};
    for (const auto& c : cases) {
        QuickEstimate estimate(policyFor({"/nowhere"}), kNow);
        std::vector<int> seen;
        estimate.sample = [&](const std::string& path, std::int64_t) {
            // Dropping the three characters of "/r/" leaves the file's 1-based position.
            seen.push_back(std::stoi(path.substr(3)));
            return std::optional<double>(0.5);
        };
        // The name argument decides the kind, not the path: all these files are "f.txt" and so
        // count as one kind.
        for (int i = 1; i <= c.files; ++i) estimate.add("/r/" + std::to_string(i), "f.txt", 1000, 0.85);
        EXPECT_EQ(seen, c.sampled) << c.files << " files";
        EXPECT_EQ(estimate.report().samples, static_cast<std::int64_t>(c.sampled.size()));
        EXPECT_EQ(estimate.report().files, c.files);
        // Every file adds its size, sampled or not: 10 files of 1000 bytes give 10000 though only
        // four were sampled.
        EXPECT_EQ(estimate.report().candidateBytes, 1000 * c.files);
    }
}

TEST(QuickEstimate, AfterFourThousandSamplesFilesAreStillCountedButNotSampled) {
    QuickEstimate estimate(policyFor({"/nowhere"}), kNow);
    int calls = 0;
    estimate.sample = [&](const std::string&, std::int64_t) {
        ++calls;
        return std::optional<double>(0.5);
    };
    // One file of each of 4010 kinds: each would be sampled as its kind's first.
    for (int i = 0; i < 4010; ++i) estimate.add("/r/f", "f.k" + std::to_string(i), 1000, 0.85);
    // The limit of 4000 holds across all kinds together, so the last ten kinds get no sample at
    // all. Their files and bytes still enter the totals below.
    EXPECT_EQ(calls, 4000);
    EXPECT_EQ(estimate.report().samples, 4000);
    EXPECT_EQ(estimate.report().files, 4010);
    EXPECT_EQ(estimate.report().candidateBytes, 4010 * 1000);
}

TEST(QuickEstimate, SavingOfOneSampleNeverNegativeAndNothingAboveTheThreshold) {
    struct Case {
        double ratio;
        double threshold;
        std::int64_t size;
        std::int64_t saved;
    };
    // The saving is size × (1 - ratio) less 4096, and not below zero: 100000 × 0.5 - 4096 = 45904,
    // while 8000 × 0.5 - 4096 = -96 becomes 0. A ratio of 0.9 is over the threshold and saves
    // nothing. A ratio equal to the threshold still counts, as the last case shows.
    const Case cases[] = {{0.5, 0.85, 100000, 45904}, {0.5, 0.85, 8000, 0}, {0.9, 0.85, 100000, 0},
                          {0.85, 0.85, 100000, 15000 - 4096}};
    for (const auto& c : cases) {
        EXPECT_EQ(QuickEstimate::saving(c.ratio, c.threshold, c.size), c.saved) << c.ratio << " " << c.size;
    }

    // A sample above the threshold still counts as sampled bytes: the kind
    // then extrapolates to nothing.
    QuickEstimate estimate(policyFor({"/nowhere"}), kNow);
    estimate.sample = [](const std::string&, std::int64_t) { return std::optional<double>(0.9); };
    estimate.add("/r/a.bin", "a.bin", 100000, 0.85);
    ASSERT_NE(estimate.kind({"bin", 0.85}), nullptr);
    EXPECT_EQ(estimate.kind({"bin", 0.85})->sampledBytes, 100000);
    EXPECT_EQ(estimate.kind({"bin", 0.85})->savedBytes, 0);
}

// Extrapolation works per kind: the saving found in the samples is scaled from the bytes sampled
// successfully to all bytes of that kind. A failed sample uses up a sampling position but adds no
// sampled bytes, so it does not pull the kind's saving down.
TEST(QuickEstimate, PublishExtrapolatesEachSampledKindAndSkipsKindsWithoutASample) {
    QuickEstimate estimate(policyFor({"/nowhere"}), kNow);
    int call = 0;
    estimate.sample = [&](const std::string& path, std::int64_t) -> std::optional<double> {
        ++call;
        if (path == "/r/1.txt") return 0.5;
        return std::nullopt;  // a failed sample still counts as a sample
    };
    estimate.add("/r/1.txt", "1.txt", 100000, 0.85);  // sampled: saves 45904
    estimate.add("/r/2.txt", "2.txt", 600000, 0.85);  // sampled, fails
    estimate.add("/r/3.txt", "3.txt", 300000, 0.85);  // not sampled
    estimate.add("/r/n.raw", "n.raw", 500000, 0.85);  // sample fails: kind contributes nothing
    // Turns the sums kept per kind into the report's bytes. The counts of files and samples need
    // no such call; other tests read them straight after add().
    estimate.publish();
    // The calls were for 1.txt, 2.txt and n.raw. The third text file is not at a power of two and
    // is not read.
    EXPECT_EQ(call, 3);
    EXPECT_EQ(estimate.kind({"txt", 0.85})->samples, 2);
    // trunc(45904 × 1000000 / 100000)
    EXPECT_EQ(estimate.report().bytes, 459040);
}

TEST(QuickEstimate, ReadsASampleOfAtMost64KiBAndGivesNothingForAMissingFile) {
    TempDir dir;
    std::string text;
    while (text.size() < 200000) text += "all work and no play makes a dull sample ";
    const std::string path = makeFile(dir.path(), "t.txt", text);
    const auto ratio = QuickEstimate::readSample(path, 200000);
    ASSERT_TRUE(ratio);
    EXPECT_LT(*ratio, 0.2);
    EXPECT_FALSE(QuickEstimate::readSample(dir / "missing", 100));
    // Pseudo-random bytes hardly compress, so the ratio must stay near 1. The file is longer than
    // the 65536 bytes a sample may hold.
    const auto noise = makeFile(dir.path(), "n.bin", test::seededBytes(70000, 3));
    const auto noiseRatio = QuickEstimate::readSample(noise, 70000);
    ASSERT_TRUE(noiseRatio);
    EXPECT_GT(*noiseRatio, 0.95);
    // A symbolic link is not followed.
    ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
    // The link leads to the file that was read successfully above, so an empty result here comes
    // from the link itself and not from its target.
    EXPECT_FALSE(QuickEstimate::readSample(dir / "link", 100));
}

// As root another owner's file is among them, and is not counted.
void expectWalkCountsOnlyFilesTheEngineWouldCompress() {
    TempDir dir;
    const std::string root = dir.path();
    ::mkdir((root + "/sub").c_str(), 0755);
    ::mkdir((root + "/Tool.app").c_str(), 0755);
    oldFile(root, "good.txt");
    oldFile(root + "/sub", "nested.txt");
    // A file with two names is expected under neither of them: both "linked.txt" and
    // "sub/second-link" are absent from the expected set.
    const std::string linked = oldFile(root, "linked.txt");
    ASSERT_EQ(::link(linked.c_str(), (root + "/sub/second-link").c_str()), 0);
    const std::string exec = oldFile(root, "run.sh");
    ::chmod(exec.c_str(), 0755);
    oldFile(root + "/Tool.app", "inside.txt");
    makeFile(root, "fresh.txt", std::string(5000, 'b'));  // modified now: inside the cool-down
    oldFile(root, "small.txt", 10);
    const std::string other = oldFile(root, "other.dat");
    const bool root_user = ::getuid() == 0;
    // With root's rights the file can be given to another owner and must then be passed over.
    // Otherwise it stays the test user's own file and is added to the expected set further down.
    if (root_user) {
        ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    }
    const std::string skipped = oldFile(root, "skip.log");

    std::vector<SettingsRule> rules{SettingsRule::skip("**/*.log")};
    // Files need at least 100 bytes, which leaves out the 10-byte one, and must have been left
    // alone for an hour, which leaves out the fresh one. No minimum age is set, so that it cannot
    // be the reason for a missing file.
    QuickEstimate estimate(policyFor({root}, 100, rules, 1, 0), kNow);
    std::set<std::string> counted;
    estimate.sample = [&](const std::string& path, std::int64_t) {
        counted.insert(path);
        return std::optional<double>(0.5);
    };
    // Without a deadline, and with a callback that never asks for a pause, one step walks the
    // whole tree and returns true.
    ASSERT_TRUE(estimate.step(std::nullopt, [] { return false; }));
    std::set<std::string> expected{root + "/good.txt", root + "/sub/nested.txt"};
    if (!root_user) expected.insert(other);
    // Every candidate here is the first or second of its kind: all are sampled.
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(estimate.report().files, static_cast<std::int64_t>(expected.size()));
    EXPECT_TRUE(estimate.report().done);
    // Visited entries include those passed over, so this number is well above the two or three
    // files counted.
    EXPECT_GE(estimate.report().visited, 12);
}

TEST(QuickEstimate, WalkCountsOnlyFilesTheEngineWouldCompress) { expectWalkCountsOnlyFilesTheEngineWouldCompress(); }

// Giving a file to another owner needs root.
TEST(QuickEstimateAsRoot, WalkCountsOnlyFilesTheEngineWouldCompress) {
    TARNWICK_REQUIRE_ROOT("giving a file to another owner");
    expectWalkCountsOnlyFilesTheEngineWouldCompress();
}

// No-dump and hidden are allowed flags; immutable (which only root can set) is not.
void expectOnlyTheAllowedFileFlagsLeaveAFileCounted(bool withImmutable) {
    TARNWICK_REQUIRE_XFS(dir);
    oldFile(dir.path(), "plain.a");
    // One kind each, so that every counted file is sampled.
    const std::string flagged = oldFile(dir.path(), "flagged.b");
    ASSERT_EQ(sys::lchflags(flagged, sys::UF_NODUMP), 0);
    const std::string hidden = oldFile(dir.path(), "hidden.c");
    ASSERT_EQ(sys::lchflags(hidden, sys::UF_HIDDEN), 0);
    const std::string immutable = dir / "immutable.d";
    if (withImmutable) {
        oldFile(dir.path(), "immutable.d");
        // The flag comes last because an immutable file can be neither written nor given new
        // times, and oldFile does both.
        ASSERT_EQ(sys::lchflags(immutable, sys::UF_IMMUTABLE), 0);
    }
    QuickEstimate estimate(policyFor({dir.path()}), kNow);
    std::set<std::string> counted;
    estimate.sample = [&](const std::string& path, std::int64_t) {
        counted.insert(path);
        return std::optional<double>(0.5);
    };
    estimate.step(std::nullopt, [] { return false; });
    // The flag is cleared before the result is checked: an immutable file cannot be unlinked, and
    // the directory could not be removed after the test.
    if (withImmutable) sys::lchflags(immutable, 0);
    // The expected set is the same in both modes. With the immutable file present, its absence
    // here is what the test is about.
    EXPECT_EQ(counted, (std::set<std::string>{dir / "plain.a", flagged, hidden}));
}

TEST(QuickEstimate, OnlyTheAllowedFileFlagsLeaveAFileCounted) { expectOnlyTheAllowedFileFlagsLeaveAFileCounted(false); }

// Setting the immutable attribute needs root.
TEST(QuickEstimateAsRoot, OnlyTheAllowedFileFlagsLeaveAFileCounted) {
    TARNWICK_REQUIRE_ROOT("setting the immutable attribute");
    expectOnlyTheAllowedFileFlagsLeaveAFileCounted(true);
}

TEST(QuickEstimate, ARootInsideAnotherIsWalkedOnce) {
    TempDir dir;
    ::mkdir((dir / "inner").c_str(), 0755);
    oldFile(dir / "inner", "a.txt");
    // The inner root is given first, so dropping it cannot depend on the outer one having been
    // seen before.
    QuickEstimate estimate(policyFor({dir / "inner", dir.path()}), kNow);
    estimate.sample = [](const std::string&, std::int64_t) { return std::optional<double>(0.5); };
    // The roots are already reduced when the estimate is constructed, before any step.
    EXPECT_EQ(estimate.report().roots, std::vector<std::string>{dir.path()});
    estimate.step(std::nullopt, [] { return false; });
    EXPECT_EQ(estimate.report().files, 1);
}

// The estimate counts what the scan finds: the files of the subvolumes of the
// root's btrfs file system, and those of a root that is a symbolic link or
// lies below one, under the root's own name.
TEST(QuickEstimate, CountsSubvolumesAndLinkedRootsUnderTheRootsOwnName) {
    TARNWICK_REQUIRE_BTRFS(volume);
    const auto tree = test::SubvolumeTree::make(volume.path());
    ASSERT_FALSE(tree.real.empty());
    for (const auto& [what, root] : tree.roots()) {
        QuickEstimate estimate(policyFor({root}), static_cast<std::int64_t>(::time(nullptr)));
        std::set<std::string> counted;
        // The set holds sampled paths, and the third file of a kind is not sampled. The comparison
        // below therefore needs a tree whose three files do not all share one extension.
        estimate.sample = [&](const std::string& path, std::int64_t) {
            counted.insert(path);
            return std::optional<double>(0.5);
        };
        ASSERT_TRUE(estimate.step(std::nullopt, [] { return false; })) << what;
        std::set<std::string> expected;
        // The paths are built from the root as it was given. A walk that reported the resolved
        // target of a linked root would find the same files but fail here.
        for (const auto& file : tree.files) expected.insert(root + file);
        EXPECT_EQ(counted, expected) << what;
        EXPECT_EQ(estimate.report().files, 3) << what;
    }
}

// A bind mount of a root is the same tree under another path: counted once.
TEST(QuickEstimateAsRoot, ABindMountOfARootIsCountedOnce) {
    TARNWICK_REQUIRE_ROOT_TO_MOUNT();
    TARNWICK_REQUIRE_BTRFS(volume);
    const auto tree = test::SubvolumeTree::make(volume.path());
    ASSERT_FALSE(tree.real.empty());
    const std::string bound = volume / "bound";
    ASSERT_EQ(::mkdir(bound.c_str(), 0755), 0);
    ASSERT_EQ(::mount(tree.real.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    QuickEstimate estimate(policyFor({tree.real, bound}), static_cast<std::int64_t>(::time(nullptr)));
    estimate.sample = [](const std::string&, std::int64_t) { return std::optional<double>(0.5); };
    // The result is kept and checked after the unmount, so that a walk that did not finish cannot
    // leave the bind mount behind.
    const bool done = estimate.step(std::nullopt, [] { return false; });
    ASSERT_EQ(::umount2(bound.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(done);
    // Counting the tree under both paths would give 6.
    EXPECT_EQ(estimate.report().files, 3);
}

TEST(QuickEstimate, APausedStepContinuesWhereItStopped) {
    TempDir dir;
    for (int i = 0; i < 1500; ++i) oldFile(dir.path(), "f" + std::to_string(i) + ".txt", 200);
    QuickEstimate estimate(policyFor({dir.path()}), kNow);
    estimate.sample = [](const std::string&, std::int64_t) { return std::optional<double>(0.5); };
    int asked = 0;
    // Asked at iterations 0 and 512: the second answer pauses the walk.
    EXPECT_FALSE(estimate.step(std::nullopt, [&] { return ++asked == 2; }));
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(estimate.report().done);
    const auto partial = estimate.report().files;
    // The bounds are loose because an iteration of the walk need not count a file; 512 iterations
    // must still give clearly more than none and fewer than all.
    EXPECT_GT(partial, 400);
    EXPECT_LT(partial, 1500);
    // The same object goes on from its saved position. Exactly 1500 files afterwards means that
    // none was counted twice and none was lost at the pause.
    EXPECT_TRUE(estimate.step(std::nullopt, [] { return false; }));
    EXPECT_EQ(estimate.report().files, 1500);
    // A deadline already past stops before any entry is read.
    EXPECT_TRUE(estimate.step(0.0, [] { return false; }));
    // The finished estimate above answers true despite the past deadline, as it has nothing left
    // to do. A new one with the same deadline must answer false and leave its tree unread.
    QuickEstimate late(policyFor({dir.path()}), kNow);
    EXPECT_FALSE(late.step(0.0, [] { return false; }));
    EXPECT_EQ(late.report().visited, 0);
}

// Shared libraries carry no execute bit and compress well, but the engine
// passes them over by their magic number: the quick estimate must too.
TEST(QuickEstimate, AgreesWithTheDryRunBatchOnATreeOfLibrariesAndText) {
    test::EngineWorld world;
    Engine& engine = world.make();

    // The tree is made before the watcher starts: an event for its writes,
    // delivered late on a busy machine, would mark the files hot again after the batch.
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) paths.push_back(world.textFile("notes" + std::to_string(i) + ".txt", 150000 + i * 25000));
    for (int i = 0; i < 3; ++i) paths.push_back(world.textFile("header" + std::to_string(i) + ".h", 60000 + i * 10000));
    // A template for the libraries: ordinary compressible text, so that nothing but the magic
    // number written over its start sets them apart from the notes.
    const std::string library = world.textFile("library-text", 300000);
    const int libraries = 5;
    for (int i = 0; i < libraries; ++i) {
        std::string bytes = test::readText(library);
        // The literal is split because a hex escape takes in every hex digit that follows:
        // unsplit, the E of "ELF" would become part of the number. Exactly four bytes are
        // replaced, so the length stays the same.
        bytes.replace(0, 4, "\x7F" "ELF");
        paths.push_back(makeFile(world.files, "libthing" + std::to_string(i) + ".so.1", bytes));
    }
    ::unlink(library.c_str());
    const std::int64_t old = world.now() - 30 * 86400;
    for (const auto& path : paths) {
        struct timespec times[2] = {{old, 0}, {old, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    engine.start();

    world.markHot(paths);
    world.advance(3600);
    world.advance(60);
    const Totals totals = world.store->totals();
    ASSERT_EQ(totals.hot, 0);
    // In the dry run the files worth compressing end up queued: 13 paths less 5 libraries leaves
    // 8.
    ASSERT_EQ(totals.queued, static_cast<int>(paths.size()) - libraries);
    ASSERT_EQ(totals.skipped, libraries);
    const std::int64_t batch = totals.estimatedBytes;
    // Guards the comparison at the end: with a batch near zero, an agreement within a tenth would
    // prove little.
    ASSERT_GT(batch, 500000);

    // Uses the engine's own policy and the world's clock, so that both sides judge the same files
    // by the same rules.
    QuickEstimate quick(engine.policy(), world.now());
    ASSERT_TRUE(quick.step(std::nullopt, [] { return false; }));
    // The libraries are counted as files here, unlike in the batch's queue; it is their samples
    // that bring no saving.
    EXPECT_EQ(quick.report().files, static_cast<std::int64_t>(paths.size()));
    const std::int64_t estimate = quick.report().bytes;
    // A tenth is allowed because the quick estimate extrapolates: of five notes it samples the
    // first, second and fourth. Missing the magic number would exceed that by far, as the
    // libraries hold about 1500000 bytes against some 1210000 of text.
    EXPECT_LE(std::abs(estimate - batch), batch / 10) << "quick " << estimate << ", batch " << batch;
}

TEST(QuickEstimate, ASampleThatBeginsWithAnExecutableMagicSavesNothing) {
    TempDir dir;
    const std::string text(100000, 'a');
    struct Case {
        const char* name;
        std::string head;
        bool saves;
    };
    const std::vector<Case> cases = {
        {"elf", "\x7F" "ELF", false},
        {"mach-o", std::string("\xCF\xFA\xED\xFE", 4), false},
        {"fat", std::string("\xCA\xFE\xBA\xBE", 4), false},
        {"elf-like text", "ELF!", true},
        {"plain text", "aaaa", true},
    };
    for (const Case& c : cases) {
        const std::string path = makeFile(dir.path(), c.name, c.head + text);
        const auto ratio = QuickEstimate::readSample(path, static_cast<std::int64_t>(text.size() + 4));
        // An executable gives a ratio, not an empty result. The difference matters to the
        // extrapolation: an empty result is left out of the sampled bytes, whereas a ratio without
        // saving counts and lowers what its kind is expected to save.
        ASSERT_TRUE(ratio.has_value()) << c.name;
        // With a threshold of 1.0 the ratio alone decides. At 100004 bytes a saving remains only
        // below a ratio of about 0.959, so an executable's ratio must lie above that.
        EXPECT_EQ(QuickEstimate::saving(*ratio, 1.0, 100004) > 0, c.saves) << c.name << ": ratio " << *ratio;
    }
}

TEST(QuickEstimateReport, EncodesTheTenKeysInOrderAndLeavesOutAMissingScope) {
    QuickEstimateReport report;
    report.bytes = 5;
    report.files = 2;
    report.candidateBytes = 9;
    report.samples = 1;
    report.visited = 7;
    report.done = true;
    report.startedAt = 1234;
    report.roots = {"/a"};
    // The text is compared as a whole, so the order of the keys is part of the format. The version
    // is written by encode(); the test does not set it.
    EXPECT_EQ(report.encode(),
              R"({"version":3,"bytes":5,"files":2,"candidateBytes":9,"samples":1,"visited":7,"done":true,)"
              R"("startedAt":1234,"roots":["/a"]})");
    EXPECT_EQ(QuickEstimateReport::decode(report.encode()), report);

    Settings settings;
    settings.include = {"/b", "/a", "/a/x"};
    SettingsRule rule(SettingsRule::Action::compress);
    rule.extensions = std::vector<std::string>{"log"};
    rule.ratioThreshold = 0.5;
    settings.rules = {rule};
    report.scope = QuickEstimateScope(PathPolicy(settings.include, 4096, RuleSet(settings)));
    // The scope keeps the roots sorted and without those inside another: "/a/x" is covered by
    // "/a".
    EXPECT_EQ(report.scope->roots, (std::vector<std::string>{"/a", "/b"}));
    ASSERT_EQ(report.scope->rules.size(), 1u);
    const std::string text = report.encode();
    EXPECT_NE(text.find(R"("scope":{"roots":["/a","/b"],"minSize":4096,)"), std::string::npos) << text;
    EXPECT_EQ(QuickEstimateReport::decode(text), report);
}

TEST(QuickEstimateReport, EveryKeyButScopeIsRequired) {
    QuickEstimateReport report;
    auto json = nlohmann::json::parse(report.encode());
    for (const char* key : {"version", "bytes", "files", "candidateBytes", "samples", "visited", "done", "startedAt",
                            "roots"}) {
        // A fresh copy each round, so that exactly one key is missing at a time.
        auto without = json;
        without.erase(key);
        EXPECT_FALSE(QuickEstimateReport::decode(without.dump())) << key;
    }
    auto mistyped = json;
    // A number is not taken for a boolean, even 1.
    mistyped["done"] = 1;
    EXPECT_FALSE(QuickEstimateReport::decode(mistyped.dump()));
    EXPECT_FALSE(QuickEstimateReport::decode("not json"));
    auto badScope = json;
    // The scope may be absent, but one that is present must be complete: with roots alone the
    // whole report is refused.
    badScope["scope"] = {{"roots", nlohmann::json::array()}};
    EXPECT_FALSE(QuickEstimateReport::decode(badScope.dump()));
}

TEST(QuickEstimateReport, AFinishedEstimateIsCurrentForOneHourAfterItFinished) {
    struct Case {
        bool done;
        std::int64_t startedAgo;
        std::optional<std::int64_t> finishedAgo;
        bool current;
    };
    // Without a finish time the age is counted from the start; with one, the finish time decides,
    // however long ago the walk began. The limit is exclusive: 3599 seconds is still current and
    // 3600 is not.
    const Case cases[] = {
        {false, 100000, std::nullopt, true},  // still running: any age
        {true, 3599, std::nullopt, true},
        {true, 3600, std::nullopt, false},
        {true, 7200, 3599, true},  // a walk longer than an hour, finished a minute short of an hour ago
        {true, 7200, 3600, false},
        {true, 7200, 10, true},
    };
    const std::int64_t now = 1'000'000;
    for (const auto& c : cases) {
        QuickEstimateReport report;
        report.done = c.done;
        report.startedAt = now - c.startedAgo;
        std::optional<std::int64_t> finished;
        if (c.finishedAgo) finished = now - *c.finishedAgo;
        EXPECT_EQ(report.isCurrent(finished, now), c.current) << c.startedAgo << " " << c.finishedAgo.value_or(-1);
    }
}

}  // namespace
}  // namespace tarnwick
