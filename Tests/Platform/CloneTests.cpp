/*
 * Exercises cloning and extent sharing against real files in temporary folders, checking the
 * result through the block facts, the status, the dates and the bytes read back. The tests build a
 * source, call sys::clonefile or sys::shareSameExtents, then compare what factsOf reports for the
 * files involved. On XFS the answer is also held against the extent list of an outside tool.
 * Whether a clone may fall back to a plain copy is a switch shared by the whole process, so tests
 * turn it on through a scope object that turns it off again.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>

#include "Platform/Sys.hpp"
#include "PlatformSupport.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::entryExists;

// Keeps the copy fallback set for one scope, including when a failed ASSERT leaves the test early.
// The destructor sets it to false and does not restore an earlier value, so an inner guard would
// end the effect of an outer one.
struct CloneByCopy {
    explicit CloneByCopy(bool on) { sys::testing::setCloneByCopy(on); }
    ~CloneByCopy() { sys::testing::setCloneByCopy(false); }
};

// A failed call is recorded with EXPECT, since a fatal ASSERT cannot be used in a function that
// returns a value. The caller then goes on with whatever the facts hold.
sys::CloneFacts factsOf(const std::string& path) {
    sys::CloneFacts facts;
    EXPECT_EQ(sys::cloneFacts(path, &facts), 0) << std::strerror(errno);
    return facts;
}

// Every extent that `xfs_io -c 'fiemap -v'` lists for the file, as
// (shared) flags; empty when the tool is missing.
std::optional<std::vector<bool>> xfsIoSharedExtents(const std::string& path) {
    // The tool's error output is dropped, so a missing xfs_io simply prints no header, and that
    // becomes nullopt at the end.
    std::string command = "xfs_io -r -c 'fiemap -v' '" + path + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::vector<bool> shared;
    std::array<char, 512> line{};
    bool sawHeader = false;
    while (std::fgets(line.data(), line.size(), pipe)) {
        std::string text = line.data();
        if (text.find("EXT:") != std::string::npos) {
            sawHeader = true;
            continue;
        }
        // Lines before the column header carry no extents, and a hole has no blocks that could be
        // shared.
        if (!sawHeader || text.find("hole") != std::string::npos) continue;
        // The last column is the flags word, in hex.
        auto end = text.find_last_not_of(" \n");
        // For a line ending in " 0x2001\n", end is the final 1 and start the space before 0x2001.
        // The substring is then 6 characters long, base 16 accepts its 0x prefix, and 0x2001 &
        // 0x2000 is nonzero, so true is stored.
        auto start = text.find_last_of(' ', end);
        if (end == std::string::npos || start == std::string::npos) continue;
        unsigned long flags = std::stoul(text.substr(start + 1, end - start), nullptr, 16);
        shared.push_back(flags & 0x2000);  // FIEMAP_EXTENT_SHARED
    }
    int status = ::pclose(pipe);
    // No answer (nullopt) is kept apart from an empty list, which means the tool ran and listed no
    // extents.
    if (!sawHeader || status != 0) return std::nullopt;
    return shared;
}

TEST(Clone, OnXfsBothFilesShareAllBlocksAndHaveOneCloneIdentity) {
    TARNWICK_REQUIRE_XFS(dir);
    auto bytes = test::seededBytes(3 << 20, 11);
    auto source = test::makeFile(dir.path(), "source", bytes);
    // The control: the same bytes written separately, so the facts must follow from shared blocks
    // and not from equal contents.
    auto copy = test::makeFile(dir.path(), "copy", bytes);
    ASSERT_EQ(sys::clonefile(source, dir / "clone", 0), 0) << std::strerror(errno);

    const auto s = factsOf(source);
    const auto c = factsOf(dir / "clone");
    const auto independent = factsOf(copy);
    for (const auto& facts : {s, c}) {
        EXPECT_EQ(facts.extFlags, sys::EF_MAY_SHARE_BLOCKS | sys::EF_SHARES_ALL_BLOCKS);
        EXPECT_EQ(facts.privateBytes, 0);
        EXPECT_NE(facts.cloneID, 0u);
        EXPECT_EQ(facts.cloneRefCount, 0u);
    }
    EXPECT_EQ(s.cloneID, c.cloneID);
    EXPECT_EQ(independent.extFlags, 0u);
    EXPECT_NE(independent.cloneID, s.cloneID);
    // All 3145728 bytes of the separate file are its own, where the cloned pair reports 0.
    EXPECT_EQ(independent.privateBytes, 3 << 20);
    EXPECT_EQ(test::readRaw(dir / "clone"), bytes);

    // The file system's own tool agrees.
    auto toolSource = xfsIoSharedExtents(source);
    auto toolCopy = xfsIoSharedExtents(copy);
    if (!toolSource || !toolCopy) GTEST_SKIP() << "xfs_io is not installed";
    ASSERT_FALSE(toolSource->empty());
    EXPECT_TRUE(std::all_of(toolSource->begin(), toolSource->end(), [](bool b) { return b; }));
    EXPECT_TRUE(std::none_of(toolCopy->begin(), toolCopy->end(), [](bool b) { return b; }));

    // Writing one block of the clone unshares it: no longer all shared, and
    // no longer the source's twin.
    sys::UniqueFd fd(sys::open(dir / "clone", O_RDWR));
    std::vector<std::uint8_t> block(4096, 1);
    // Offset 8192 with 4096 bytes replaces exactly the third 4096-byte block, which is why 4096
    // private bytes are expected below.
    ASSERT_EQ(sys::pwrite(fd.get(), block.data(), block.size(), 8192), 4096);
    // XFS may put off allocating the new block until write-back, so the flush comes before the
    // extents are looked at.
    ASSERT_EQ(sys::fullFsync(fd.get()), 0);
    const auto changed = factsOf(dir / "clone");
    // The rest of the file still shares its blocks, so only the "all blocks" flag goes away.
    EXPECT_EQ(changed.extFlags, sys::EF_MAY_SHARE_BLOCKS);
    EXPECT_EQ(changed.privateBytes, 4096);
    EXPECT_NE(changed.cloneID, s.cloneID);
}

// What a macOS clone carries: attributes, emulated flags and compression,
// mode without set-id bits, owner, and all four dates. The source belongs to
// the owner given, or to the caller.
void expectCloneCarriesAttributesFlagsModeOwnerAndDates(std::optional<std::pair<uid_t, gid_t>> owner) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    TARNWICK_REQUIRE_XFS(dir);
    auto bytes = test::seededBytes(150000, 2);
    auto source = test::makeFile(dir.path(), "source", bytes);
    test::compressInPlace(source, bytes, false);
    const std::string tag = "tag";
    ASSERT_EQ(sys::setxattr(source, "com.example.tag", tag.data(), tag.size(), 0, sys::xattrNoFollow), 0);
    ASSERT_EQ(::chmod(source.c_str(), 04751), 0);
    if (owner) {
        ASSERT_EQ(::chown(source.c_str(), owner->first, owner->second), 0);
    } else {
        // Filled in with the caller's ids so that the checks on the clone read the same in both
        // cases.
        owner.emplace(::geteuid(), ::getegid());
    }
    sys::FileStatus st;
    ASSERT_EQ(sys::lstat(source, &st), 0);
    // The flags given replace the whole set, so the current ones are read first and kept. Passing
    // UF_HIDDEN alone would drop UF_COMPRESSED, which the clone is expected to have.
    ASSERT_EQ(sys::lchflags(source, st.flags | sys::UF_HIDDEN), 0);
    // Seconds and nanoseconds differ in all four dates, so two dates swapped by the clone would
    // show.
    const sys::FileTimes dates{{100, 1}, {200, 2}, {300, 3}, {400, 4}};
    ASSERT_EQ(sys::setBirthTime(source, dates.birth), 0);
    ASSERT_EQ(sys::setAddedTime(source, dates.added), 0);
    ASSERT_EQ(sys::setModifiedAndAccessed(source, dates.modified, dates.accessed), 0);

    ASSERT_EQ(sys::clonefile(source, dir / "clone", sys::CLONE_NOFOLLOW), 0) << std::strerror(errno);
    sys::FileStatus cs;
    ASSERT_EQ(sys::lstat(dir / "clone", &cs), 0);
    EXPECT_EQ(cs.mode & 07777, 0751u);
    EXPECT_EQ(cs.uid, owner->first);
    EXPECT_EQ(cs.gid, owner->second);
    EXPECT_EQ(cs.flags, sys::UF_COMPRESSED | sys::UF_HIDDEN);
    // The size is that of the uncompressed contents, although the file is stored compressed.
    EXPECT_EQ(cs.size, 150000);
    sys::FileTimes cloneDates;
    ASSERT_EQ(sys::getTimes(dir / "clone", &cloneDates), 0);
    EXPECT_EQ(cloneDates, dates);
    // A null buffer of size 0 asks only for the length of the value, 3 for "tag".
    EXPECT_EQ(sys::getxattr(dir / "clone", "com.example.tag", nullptr, 0, 0, sys::xattrNoFollow), 3);
    EXPECT_EQ(test::readThrough(dir / "clone"), bytes);

    // Without owner copy the clone is the caller's.
    ASSERT_EQ(sys::clonefile(source, dir / "mine", sys::CLONE_NOOWNERCOPY), 0);
    ASSERT_EQ(sys::lstat(dir / "mine", &cs), 0);
    // When the source is the caller's own, this holds with or without the flag. The run as root,
    // with a source owned by uid 1234, is the one that tells the two apart.
    EXPECT_EQ(cs.uid, ::geteuid());
}

TEST(Clone, CarriesAttributesFlagsModeOwnerAndDates) {
    expectCloneCarriesAttributesFlagsModeOwnerAndDates(std::nullopt);
}

// Giving the source to another owner needs root.
TEST(CloneAsRoot, CarriesAnotherOwner) {
    TARNWICK_REQUIRE_ROOT("giving a file to another owner");
    // The ids are plain numbers and need no account. They differ so that a mixed-up owner and
    // group would be noticed.
    expectCloneCarriesAttributesFlagsModeOwnerAndDates(std::make_pair(1234, 5678));
}

TEST(Clone, AnExistingDestinationIsLeftAlone) {
    test::TempDir dir;
    // With copying allowed, a volume that cannot clone has no reason to answer ENOTSUP, so the
    // refusal must come from the existing destination.
    CloneByCopy byCopy(true);
    auto source = test::makeFile(dir.path(), "source", "new");
    auto dest = test::makeFile(dir.path(), "dest", "old");
    EXPECT_EQ(sys::clonefile(source, dest, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    auto kept = test::readRaw(dest);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "old");
}

// ext4 (the default temporary folder here) and tmpfs cannot clone: the call
// fails with "not supported" and leaves no destination behind.
TEST(Clone, OnAVolumeThatCannotCloneFailsWithNotSupportedAndLeavesNothing) {
    std::vector<std::string> places = {""};
    struct stat shm {};
    // The second place is tried only where it exists, and a place that turns out to clone is
    // passed over below.
    if (::stat("/dev/shm", &shm) == 0) places.push_back("/dev/shm");
    for (const auto& place : places) {
        test::TempDir dir(place);
        if (sys::canClone(dir.path())) {
            std::printf("%s can clone; not a case for this test\n", dir.path().c_str());
            continue;
        }
        SCOPED_TRACE(dir.path());
        auto source = test::makeFile(dir.path(), "source", test::seededBytes(10000, 1));
        EXPECT_EQ(sys::clonefile(source, dir / "clone", 0), -1);
        EXPECT_EQ(errno, ENOTSUP);
        EXPECT_FALSE(entryExists(dir / "clone"));

        // The test-only switch copies instead.
        CloneByCopy byCopy(true);
        // The same destination name can be used again because the failed call left nothing there.
        ASSERT_EQ(sys::clonefile(source, dir / "clone", 0), 0) << std::strerror(errno);
        EXPECT_EQ(test::readRaw(dir / "clone"), test::readRaw(source));
        EXPECT_EQ(factsOf(dir / "clone").extFlags, 0u);
    }
}

TEST(Clone, FilesOnTwoVolumesFailWithCrossDevice) {
    TARNWICK_REQUIRE_XFS(dir);
    test::TempDir other;
    // A copy could cross volumes, so this shows that the fallback does not loosen the one-volume
    // rule.
    CloneByCopy byCopy(true);
    auto source = test::makeFile(dir.path(), "source", "x");
    EXPECT_EQ(sys::clonefile(source, other / "clone", 0), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_FALSE(entryExists(other / "clone"));
}

TEST(Clone, ASymbolicLinkIsNotFollowedWithNoFollow) {
    test::TempDir dir;
    CloneByCopy byCopy(true);
    auto source = test::makeFile(dir.path(), "source", "x");
    ASSERT_EQ(::symlink(source.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(sys::clonefile(dir / "link", dir / "clone", sys::CLONE_NOFOLLOW), -1);
    EXPECT_FALSE(entryExists(dir / "clone"));
    // Without the flag the link is followed to its target, and the clone succeeds under the name
    // the refused call left free.
    EXPECT_EQ(sys::clonefile(dir / "link", dir / "clone", 0), 0);
}

TEST(Clone, FactsOfAFileWithoutExtentsAreZero) {
    for (const char* place : {"", "/dev/shm"}) {
        struct stat st {};
        if (*place && ::stat(place, &st) != 0) continue;
        test::TempDir dir(place);
        auto path = test::makeFile(dir.path(), "f", test::seededBytes(50000, 1));
        auto facts = factsOf(path);
        EXPECT_EQ(facts.extFlags, 0u) << place;
        EXPECT_EQ(facts.cloneID, 0u) << place;
        auto empty = factsOf(test::makeFile(dir.path(), "e", ""));
        // An empty file must equal default facts in every field, not just the two checked for the
        // file with contents.
        EXPECT_EQ(empty, sys::CloneFacts{}) << place;
    }
}

// Sharing the extents of a file with the same bytes: the target uses the
// source's blocks afterwards, its dates stay, and bytes that differ (a write
// since) are left as they are.
TEST(Clone, SameExtentsAreSharedOnlyWhereTheBytesAreTheSame) {
    TARNWICK_REQUIRE_BTRFS(dir);
    const auto bytes = test::seededBytes((20 << 20) + 1234, 3);  // more than one call's worth, with a tail
    const std::string source = test::makeFile(dir.path(), "source", bytes);
    const std::string same = test::makeFile(dir.path(), "same", bytes);
    auto changed = bytes;
    // Byte 5 past 17 MiB lies beyond the first 16 MiB, so the difference is met only after an
    // earlier stretch has matched. The xor with 0xff guarantees a different byte.
    changed[(17 << 20) + 5] ^= 0xff;
    const std::string other = test::makeFile(dir.path(), "other", changed);
    ::sync();
    struct stat before {};
    ASSERT_EQ(::stat(same.c_str(), &before), 0);
    // Equal contents alone share nothing yet. The sync above has written the files out, so their
    // extents can be compared.
    ASSERT_EQ(factsOf(same).extFlags, 0u);

    sys::UniqueFd from(sys::open(source, O_RDONLY));
    sys::UniqueFd to(sys::open(same, O_RDWR));
    sys::UniqueFd toOther(sys::open(other, O_RDWR));
    ASSERT_TRUE(from && to && toOther);
    EXPECT_EQ(sys::shareSameExtents(from.get(), to.get(), static_cast<std::int64_t>(bytes.size())), 0)
        << std::strerror(errno);
    // Differing bytes are an answer, 1, and not an error, which would be -1.
    EXPECT_EQ(sys::shareSameExtents(from.get(), toOther.get(), static_cast<std::int64_t>(bytes.size())), 1);
    // Both written-to descriptors are closed before the checks, so the dates and facts are taken
    // once the files are at rest.
    to.reset();
    toOther.reset();

    EXPECT_EQ(factsOf(same).extFlags, sys::EF_MAY_SHARE_BLOCKS | sys::EF_SHARES_ALL_BLOCKS);
    EXPECT_EQ(factsOf(same).cloneID, factsOf(source).cloneID);
    struct stat after {};
    ASSERT_EQ(::stat(same.c_str(), &after), 0);
    // The kernel moves the change time on an ordinary write, so this shows that sharing does not
    // count as one.
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(test::readRaw(same), bytes);
    // Whatever part of this file was shared, its contents keep the flipped byte.
    EXPECT_EQ(test::readRaw(other), changed);
}

}  // namespace
}  // namespace tarnwick
