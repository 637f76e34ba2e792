/*
 * Exercises FileOperations::replaceWithClone, which puts a clone of a source file in place of a
 * duplicate copy, and recover, which settles a replacement that was cut short. The fixtures give a
 * test its own folder on a test volume together with a journal. A test makes a source and a copy
 * there, runs the operation, then compares contents, inodes, metadata, leftover temporary files
 * and journal entries with what it recorded beforehand. To reach the inner steps, tests install a
 * hook that writes to the copy, throws or ends the process, or pass a probe that fails on a chosen
 * call. Dates have to be read before contents, since reading a file can move its access time.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Foundation/FileOperations.hpp"
#include "Foundation/OpenFilesUnknown.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/Sys.hpp"
#include "Settings/Settings.hpp"
#include "Support/JournalVolumeTest.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

using namespace tarnwick;
using tarnwick::test::JournalVolumeTest;
using tarnwick::test::makeFile;
using tarnwick::test::readRaw;
using tarnwick::test::readText;
using tarnwick::test::readThroughLayer;
using tarnwick::test::seededBytes;

namespace {

using Action = RecoveryReport::Action;

// The text has 26 characters and is shifted by 0, 1 or 2 per 4096-byte block, so it repeats but
// neighbouring blocks differ. With seed 2, block 0 is shifted by 2 and block 1 by (1 + 2) % 3 = 0.
// Seeds that are equal modulo 3 give identical bytes, so tests that need different contents must
// avoid such pairs; 11 and 12 differ in every byte.
std::vector<std::uint8_t> duplicateText(std::size_t size, char seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>("lines of a duplicate file\n"[i % 26] + (i / 4096 + seed) % 3);
    return bytes;
}

// A POSIX access list in the kernel's attribute form: owner, named users,
// owning group, mask, others.
std::vector<std::uint8_t> accessList(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& users,
                                     std::uint16_t owner, std::uint16_t group, std::uint16_t other) {
    // The layout is a 4-byte version followed by 8-byte entries of tag, permissions and id, all
    // little-endian. One named user gives five entries, so 4 + 5 * 8 = 44 bytes.
    std::vector<std::uint8_t> out;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        out.push_back(static_cast<std::uint8_t>(tag));
        out.push_back(static_cast<std::uint8_t>(tag >> 8));
        out.push_back(static_cast<std::uint8_t>(perm));
        out.push_back(static_cast<std::uint8_t>(perm >> 8));
        put32(id);
    };
    put32(2);
    // Entries without a named user carry the id 0xffffffff, the kernel's undefined id.
    entry(0x01, owner, 0xffffffff);
    // The mask caps what named users and the owning group may do, so it starts from the group's
    // bits and gathers each user's. Group 5 with a user of 6 gives 7, which leaves every entry
    // with its full rights.
    std::uint16_t mask = group;
    for (const auto& [uid, perm] : users) {
        entry(0x02, perm, uid);
        mask |= perm;
    }
    entry(0x04, group, 0xffffffff);
    // The kernel rejects a list that names users but has no mask. Without named users the list is
    // just the three mode classes and needs none.
    if (!users.empty()) entry(0x10, mask, 0xffffffff);
    entry(0x20, other, 0xffffffff);
    return out;
}

// Reads the attribute by its full kernel name, on the path itself and not on a link's target.
// Every error becomes nullopt, so a missing attribute looks the same as one longer than 4096
// bytes; a present but empty attribute gives an empty vector.
std::optional<std::vector<std::uint8_t>> rawAttribute(const std::string& path, const char* name) {
    std::vector<std::uint8_t> value(4096);
    const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(n));
    return value;
}

// Looks at the folder itself and not at its subfolders, so a test that works in a subfolder has to
// pass that one. The result holds bare names, without the folder.
std::vector<std::string> temporaryFiles(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const std::string name = item.path().filename();
        if (name.rfind(".tarnwick-", 0) == 0) out.push_back(name);
    }
    return out;
}

// The four stamps differ in both of their parts, so a date stored in the wrong place, or cut to
// whole seconds, fails a comparison.
FileDates distinctDates(std::int64_t base) {
    return FileDates{TimeStamp{base, 111}, TimeStamp{base + 1000, 222}, TimeStamp{base + 2000, 333},
                     TimeStamp{base + 500, 444}};
}

// Base fixture of the suite. Its helpers are public because the case table in
// RefusedPairsLeaveNothingBehind calls them through a ReplaceWithClone reference, which C++ would
// refuse for protected members.
class ReplaceWithClone : public JournalVolumeTest {
public:
    std::string folder() const { return dir_->path() + "/files"; }

    void SetUp() override {
        JournalVolumeTest::SetUp();
        // A skip or a fatal failure only returns from the base SetUp, not from this one, so it has
        // to be checked before dir_ is used.
        if (IsSkipped() || HasFatalFailure()) return;
        std::filesystem::create_directories(folder());
    }

    // A source and a copy of the same bytes in the folder.
    std::pair<std::string, std::string> pair(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        // The source comes first in the result, while replaceWithClone takes the copy first.
        // Unpack as [source, copy] and pass (copy, source).
        return {makeFile(folder(), name + ".source", bytes), makeFile(folder(), name + ".copy", bytes)};
    }

    // Replaces the copy and checks what a full replacement leaves: the copy's
    // own metadata on its path, the source unchanged, all extents shared.
    // Only root can give the copy another group and file capabilities; an
    // ordinary user's copy has its owner's group and none.
    void expectFullReplacement(bool asRoot) {
        // The 777 bytes past 3 MiB make the file end inside a block, so the partial tail is cloned
        // and compared too.
        const auto bytes = seededBytes(3 * 1048576 + 777, 5);
        const auto [source, copy] = pair("report", bytes);
        // An attribute on the source alone shows whether a clone brings the source's metadata
        // along; it must not turn up on the copy afterwards.
        ASSERT_EQ(::setxattr(source.c_str(), "user.com.example.source-only", "s", 1, 0), 0);
        ASSERT_EQ(::setxattr(copy.c_str(), "user.com.example.tag", "copy's own", 10, 0), 0);
        const gid_t group = asRoot ? 4321 : ::getegid();
        // Owner, mode, list and capabilities are set in this order on purpose. A chown drops file
        // capabilities, and a chmod on a file with an access list rewrites the list's mask. The
        // list itself agrees with 0640: owner 6, mask 4 | 4 = 4, others 0.
        ASSERT_EQ(::chown(copy.c_str(), ::getuid(), group), 0);
        ASSERT_EQ(::chmod(copy.c_str(), 0640), 0);
        const auto acl = accessList({{1234, 4}}, 6, 4, 0);
        ASSERT_EQ(::lsetxattr(copy.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
        // File capabilities go with a change of owner: the copy's must survive.
        if (asRoot) {
            ASSERT_EQ(std::system(("setcap cap_net_raw+p '" + copy + "'").c_str()), 0);
        }
        const auto capabilitiesBefore = rawAttribute(copy, "security.capability");
        // An ordinary user's copy must start with no capabilities, so that the later comparison
        // means none before and none after.
        ASSERT_EQ(capabilitiesBefore.has_value(), asRoot);
        // The two files get bases far apart, so a date taken over from the source cannot pass for
        // the copy's own.
        distinctDates(1500000000).apply(copy);
        distinctDates(1400000000).apply(source);

        const FileFacts sourceBefore = FileFacts::read(source);
        const auto sourceNames = FileOperations::xattrNames(source);
        const FileFacts copyBefore = FileFacts::read(copy);
        struct stat before {};
        ASSERT_EQ(::lstat(copy.c_str(), &before), 0);
        const auto aclBefore = rawAttribute(copy, "system.posix_acl_access");
        ASSERT_TRUE(aclBefore.has_value());

        FileOperations operations(journal_);
        const auto outcome = operations.replaceWithClone(copy, source);
        ASSERT_EQ(outcome.kind, DedupOutcome::Kind::replaced) << outcome.reason;
        EXPECT_EQ(outcome.savedBytes, copyBefore.reclaimableBytes());
        // The file holds just over 3 MiB, so this lower bound rules out a zero or token saving,
        // which the equality above would accept if both sides were wrong in the same way.
        EXPECT_GT(outcome.savedBytes, 3 * 1048576);

        struct stat after {};
        ASSERT_EQ(::lstat(copy.c_str(), &after), 0);
        // A new inode shows that the path now names another file. The mode, owner and group checks
        // that follow therefore test what was carried over, not what was merely left alone.
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, group);
        // The list must match exactly: the copy's tag is kept and the source-only attribute is
        // gone. Names appear here without the user. prefix that the raw calls above needed.
        EXPECT_EQ(FileOperations::xattrNames(copy), std::vector<std::string>{"com.example.tag"});
        // The attribute was stored as 10 bytes without a terminator. The zeroed buffer supplies
        // one, which the string comparison relies on.
        char value[32] = {};
        EXPECT_EQ(sys::getxattr(copy, "com.example.tag", value, sizeof value, 0, sys::xattrNoFollow), 10);
        EXPECT_STREQ(value, "copy's own");
        EXPECT_EQ(rawAttribute(copy, "system.posix_acl_access"), aclBefore);
        EXPECT_EQ(rawAttribute(copy, "security.capability"), capabilitiesBefore);
        EXPECT_FALSE(rawAttribute(source, "security.capability").has_value());
        // Outside the test-only emulated form no record of ours lands on a
        // user's file: the raw names hold no user.tarnwick.*.
        std::vector<char> names(65536);
        const ssize_t listed = ::llistxattr(copy.c_str(), names.data(), names.size());
        ASSERT_GE(listed, 0);
        for (ssize_t at = 0; at < listed && !sys::testing::emulatedCompression();
             at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1)
            EXPECT_NE(std::string(names.data() + at).rfind("user.tarnwick.", 0), 0u) << names.data() + at;
        // The dates are taken before readRaw opens the file, as that read could move the access
        // time being checked.
        const FileDates copyDates = FileDates::read(copy);
        EXPECT_EQ(copyDates.modified, distinctDates(1500000000).modified);
        EXPECT_EQ(copyDates.accessed, distinctDates(1500000000).accessed);
        if (sys::testing::emulatedCompression()) {
            EXPECT_EQ(copyDates, distinctDates(1500000000));
        }  // else Linux cannot give the new file the copy's birth time
        EXPECT_EQ(readRaw(copy), bytes);

        // The source must come through untouched: same inode, dates, mode, attribute names and
        // bytes. Here too the facts are read before the contents.
        const FileFacts sourceAfter = FileFacts::read(source);
        EXPECT_EQ(sourceAfter.ino, sourceBefore.ino);
        EXPECT_EQ(sourceAfter.dates, sourceBefore.dates);
        EXPECT_EQ(sourceAfter.mode, sourceBefore.mode);
        EXPECT_EQ(FileOperations::xattrNames(source), sourceNames);
        EXPECT_EQ(readRaw(source), bytes);

        sys::CloneFacts a, b;
        ASSERT_EQ(sys::cloneFacts(copy, &a), 0);
        ASSERT_EQ(sys::cloneFacts(source, &b), 0);
        EXPECT_TRUE(a.extFlags & sys::EF_SHARES_ALL_BLOCKS);
        EXPECT_TRUE(b.extFlags & sys::EF_SHARES_ALL_BLOCKS);
        // Two files that both report 0 would also have equal ids, so the id is first required to
        // be non-zero.
        EXPECT_NE(a.cloneID, 0u);
        EXPECT_EQ(a.cloneID, b.cloneID);
        EXPECT_EQ(a.privateBytes, 0);

        EXPECT_TRUE(temporaryFiles(folder()).empty());
        EXPECT_TRUE(journal_->pending().empty());
    }
};

// Runs the same checks on btrfs. SetUp calls setUpOn directly in place of ReplaceWithClone::SetUp,
// because that one would prepare the default volume; a change to the folder setup there has to be
// repeated here.
class NativeReplaceWithClone : public ReplaceWithClone {
protected:
    void SetUp() override {
        setUpOn(test::btrfsVolume(), "btrfs (TARNWICK_TEST_BTRFS)", false);
        if (IsSkipped() || HasFatalFailure()) return;
        std::filesystem::create_directories(folder());
    }
};

// Setting file capabilities, giving a file a group of another user, making
// a folder immutable and mounting need root.
class ReplaceWithCloneAsRoot : public ReplaceWithClone {
protected:
    void SetUp() override {
        // The root check stands first, ahead of the work of setting up a volume.
        TARNWICK_REQUIRE_ROOT("setting file capabilities, another group, the immutable attribute, mounting");
        ReplaceWithClone::SetUp();
    }
};

// Setting file capabilities and giving a file a group of another user need root.
class NativeReplaceWithCloneAsRoot : public NativeReplaceWithClone {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_ROOT("setting file capabilities, another group");
        NativeReplaceWithClone::SetUp();
    }
};

TEST_F(ReplaceWithClone, TheCopyKeepsItsOwnMetadataAndSharesEveryExtentWithTheSourceOnXfs) {
    expectFullReplacement(false);
}

TEST_F(NativeReplaceWithClone, TheCopyKeepsItsOwnMetadataAndSharesEveryExtentWithTheSourceOnBtrfs) {
    expectFullReplacement(false);
}

TEST_F(ReplaceWithCloneAsRoot, TheCopyKeepsItsOwnCapabilitiesAndGroupOnXfs) { expectFullReplacement(true); }

TEST_F(NativeReplaceWithCloneAsRoot, TheCopyKeepsItsOwnCapabilitiesAndGroupOnBtrfs) { expectFullReplacement(true); }

// A folder whose default list gives every new file an access list: the clone
// takes the copy's list, or none when the copy has none.
TEST_F(ReplaceWithClone, TheCloneTakesTheCopysAccessListNotTheOneItsFolderGivesIt) {
    // The default list must be on the folder before any file is made, since a file inherits it at
    // creation. The clone is a new file in this folder as well, so it starts with a list that
    // belongs to neither copy.
    const auto folderDefault = accessList({{2222, 6}}, 7, 5, 5);
    ASSERT_EQ(::lsetxattr(folder().c_str(), "system.posix_acl_default", folderDefault.data(), folderDefault.size(), 0), 0);
    const auto bytes = duplicateText(200000, 1);
    const auto [source, withList] = pair("listed", bytes);
    const std::string withoutList = makeFile(folder(), "unlisted.copy", bytes);
    const auto own = accessList({{3333, 4}}, 6, 4, 4);
    ASSERT_EQ(::lsetxattr(withList.c_str(), "system.posix_acl_access", own.data(), own.size(), 0), 0);
    // This copy inherited the folder's list, which is taken off so that having none is its own
    // state to preserve.
    ASSERT_EQ(::lremovexattr(withoutList.c_str(), "system.posix_acl_access"), 0);
    const auto expectedList = rawAttribute(withList, "system.posix_acl_access");

    FileOperations operations(journal_);
    for (const auto& copy : {withList, withoutList}) {
        const auto outcome = operations.replaceWithClone(copy, source);
        ASSERT_EQ(outcome.kind, DedupOutcome::Kind::replaced) << copy << ": " << outcome.reason;
    }
    EXPECT_EQ(rawAttribute(withList, "system.posix_acl_access"), expectedList);
    EXPECT_FALSE(rawAttribute(withoutList, "system.posix_acl_access").has_value());
}

// Each refusal leaves the copy as it was, no temporary file and no entry.
TEST_F(ReplaceWithClone, RefusedPairsLeaveNothingBehind) {
    // make builds the files for a case and returns (source, copy). expected is compared as a whole
    // outcome, so the wording of the reason counts as well as its kind.
    struct Case {
        std::string name;
        std::function<std::pair<std::string, std::string>(ReplaceWithClone&)> make;
        DedupOutcome expected;
    };
    Settings settings;
    settings.rules = {SettingsRule{}};
    settings.rules[0].extensions = std::vector<std::string>{"skipme"};
    const RuleSet rules(settings);
    const std::vector<Case> cases = {
        {"bytes differ at the end",
         [](ReplaceWithClone& t) {
             auto other = duplicateText(100000, 2);
             auto [source, copy] = t.pair("differs", duplicateText(100000, 2));
             // Flipping one bit of the last byte keeps the size and every earlier byte equal, so
             // only a comparison that runs to the very end can refuse this pair.
             other.back() ^= 1;
             makeFile(t.folder(), "differs.copy", other);
             return std::make_pair(source, copy);
         },
         DedupOutcome::differs()},
        {"copy is a symbolic link",
         [](ReplaceWithClone& t) {
             auto [source, copy] = t.pair("link", duplicateText(100000, 3));
             // The link points at the source, so following it would find equal bytes. ELOOP is the
             // error an open that refuses links gives for one.
             std::filesystem::remove(copy);
             std::filesystem::create_symlink(source, copy);
             return std::make_pair(source, copy);
         },
         DedupOutcome::skipped(std::string("copy cannot be opened: ") + std::strerror(ELOOP))},
        {"copy has a hard link",
         [](ReplaceWithClone& t) {
             auto [source, copy] = t.pair("linked", duplicateText(100000, 4));
             // The second name would keep the old data alive, so replacing the first would free
             // nothing.
             std::filesystem::create_hard_link(copy, copy + ".second");
             return std::make_pair(source, copy);
         },
         DedupOutcome::skipped("copy has hard links")},
        {"copy is another name of the source",
         [](ReplaceWithClone& t) {
             auto [source, copy] = t.pair("named", duplicateText(100000, 6));
             std::filesystem::remove(copy);
             // This copy also has two links, yet the expected reason is "same file". The identity
             // check therefore has to come before the hard link check in replaceWithClone.
             std::filesystem::create_hard_link(source, copy);
             return std::make_pair(source, copy);
         },
         DedupOutcome::skipped("same file")},
    };
    FileOperations operations(journal_);
    for (const auto& c : cases) {
        const auto [source, copy] = c.make(*this);
        const auto before = readRaw(copy);
        EXPECT_EQ(operations.replaceWithClone(copy, source), c.expected) << c.name;
        EXPECT_EQ(readRaw(copy), before) << c.name;
        EXPECT_TRUE(temporaryFiles(folder()).empty()) << c.name;
        EXPECT_TRUE(journal_->pending().empty()) << c.name;
    }
    const auto [source, copy] = pair("rule", duplicateText(50000, 5));
    const std::string skipped = folder() + "/rule.skipme";
    // The file has the same bytes as the source and differs from an acceptable copy only in its
    // extension, so the rule alone can cause the refusal. The cases above pass no rules.
    std::filesystem::rename(copy, skipped);
    EXPECT_EQ(operations.replaceWithClone(skipped, source, &rules), DedupOutcome::skipped("copy matches a skip rule"));
}

TEST_F(ReplaceWithCloneAsRoot, AnImmutableFolderBlocksTheClone) {
    const std::string locked = folder() + "/locked";
    std::filesystem::create_directories(locked);
    const auto bytes = duplicateText(150000, 6);
    const std::string source = makeFile(folder(), "kept.source", bytes);
    const std::string copy = makeFile(locked, "kept.copy", bytes);
    // An immutable directory takes no new entries, not even from root, and reports EPERM. The copy
    // sits inside it and the source outside, so the failure shows that the clone is created beside
    // the copy.
    ASSERT_EQ(std::system(("chattr +i '" + locked + "'").c_str()), 0);
    FileOperations operations(journal_);
    const auto outcome = operations.replaceWithClone(copy, source);
    // The attribute comes off before the outcome is checked, because the folder could not be
    // emptied or removed while it is set.
    ASSERT_EQ(std::system(("chattr -i '" + locked + "'").c_str()), 0);
    EXPECT_EQ(outcome, DedupOutcome::blocked(std::string("clone failed: ") + std::strerror(EPERM)));
    EXPECT_TRUE(temporaryFiles(locked).empty());
    EXPECT_TRUE(journal_->pending().empty());
    EXPECT_EQ(readRaw(copy), bytes);
}

TEST_F(ReplaceWithCloneAsRoot, AReadOnlyBindMountBlocksTheClone) {
    const std::string inner = folder() + "/inner";
    const std::string view = folder() + "/view";
    std::filesystem::create_directories(inner);
    std::filesystem::create_directories(view);
    const auto bytes = duplicateText(150000, 7);
    makeFile(inner, "a.source", bytes);
    makeFile(inner, "a.copy", bytes);
    ASSERT_EQ(::mount(inner.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // The guard is created between the two mount calls, so the view is detached even when the
    // remount below fails its assertion and leaves the test early.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{view};
    // Linux ignores the read-only flag in the call that creates a bind mount, so it takes this
    // second call to apply it. Only the view becomes read-only; the folder behind it stays
    // writable.
    ASSERT_EQ(::mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    FileOperations operations(journal_);
    // Both names go through the view, while the checks below look at the same files through the
    // inner folder.
    EXPECT_EQ(operations.replaceWithClone(view + "/a.copy", view + "/a.source"),
              DedupOutcome::blocked("folder is read-only"));
    EXPECT_TRUE(journal_->pending().empty());
    EXPECT_TRUE(temporaryFiles(inner).empty());
    EXPECT_EQ(readRaw(inner + "/a.copy"), bytes);
}

TEST_F(ReplaceWithClone, ACopyWrittenToBeforeTheSwapIsLeftAlone) {
    const auto bytes = duplicateText(120000, 8);
    const auto [source, copy] = pair("busy", bytes);
    FileOperations operations(journal_);
    // The hook runs inside replaceWithClone and plays the part of another program saving the file.
    // The copy goes from 120000 bytes to 3 at a point where the clone already exists, so the
    // operation has to notice the change and drop the clone. The capture is written copy = copy
    // because a structured binding cannot be captured by plain name before C++20.
    operations.setDedupHook([copy = copy](DedupStep step) {
        if (step == DedupStep::afterMetadata) makeFile(std::filesystem::path(copy).parent_path(), "busy.copy", "new");
    });
    EXPECT_EQ(operations.replaceWithClone(copy, source), DedupOutcome::changedDuringOperation());
    EXPECT_EQ(readText(copy), "new");
    EXPECT_TRUE(temporaryFiles(folder()).empty());
    EXPECT_TRUE(journal_->pending().empty());
}

// Open files that cannot be listed on the nth question, nothing open before.
class OpenFilesFailingAt final : public OpenFileProbe {
public:
    explicit OpenFilesFailingAt(int nth) : nth_(nth) {}
    std::unordered_set<std::string> snapshot() const override {
        // The counter is raised before the comparison, so nth counts from 1. It is mutable because
        // snapshot is const in the interface.
        if (++calls == nth_) throw OpenFilesUnknown("/proc", EMFILE);
        return {};
    }
    mutable int calls = 0;

private:
    int nth_;
};

// Whether a program has the copy open cannot be told, before the swap or
// after it: the copy stays as it was under its name, and the outcome says why.
TEST_F(ReplaceWithClone, ACopyWhoseUseCannotBeToldIsLeftAsItWas) {
    // The operation asks the probe once before the swap and once after it. Failing on call 1 stops
    // it early, while failing on call 2 finds the clone already under the copy's name and forces
    // the swap to be undone.
    for (const int failing : {1, 2}) {
        SCOPED_TRACE(failing == 1 ? "before the swap" : "after the swap");
        const auto bytes = duplicateText(120000, static_cast<char>(10 + failing));
        const auto [source, copy] = pair("unknown" + std::to_string(failing), bytes);
        struct stat before {};
        ASSERT_EQ(::lstat(copy.c_str(), &before), 0);
        const OpenFilesFailingAt probe(failing);
        FileOperations operations(journal_);
        EXPECT_EQ(operations.replaceWithClone(copy, source, nullptr, &probe),
                  DedupOutcome::skipped(OpenFilesUnknown("/proc", EMFILE).what()));
        // Exactly this many calls shows that the intended question was reached and that nothing
        // was asked after the failure.
        EXPECT_EQ(probe.calls, failing);
        struct stat after {};
        ASSERT_EQ(::lstat(copy.c_str(), &after), 0);
        // For the second run this is the proof of the undo: equal bytes alone would also be true
        // of the clone, but the inode has to be the old copy's.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(readRaw(copy), bytes);
        EXPECT_TRUE(temporaryFiles(folder()).empty());
        EXPECT_TRUE(journal_->pending().empty());
    }
}

// The clone carries the source's form; whatever the form, the copy's path
// reads the bytes it read before.
TEST_F(ReplaceWithClone, CompressedSourcesAndCopiesReadTheSameAfterwards) {
    const auto bytes = duplicateText(400000, 9);
    FileOperations operations(journal_);
    // In the first run a plain copy becomes compressed, in the second a compressed copy becomes
    // plain. That is why the last check compares the copy's form with sourceCompressed.
    for (const bool sourceCompressed : {true, false}) {
        const std::string name = sourceCompressed ? "compressed-source" : "compressed-copy";
        const auto [source, copy] = pair(name, bytes);
        const std::string compressed = sourceCompressed ? source : copy;
        ASSERT_EQ(operations.compress(compressed, CompressOptions{}).kind(), OperationOutcome::Kind::compressed);
        const auto outcome = operations.replaceWithClone(copy, source);
        ASSERT_EQ(outcome.kind, DedupOutcome::Kind::replaced) << name << ": " << outcome.reason;
        EXPECT_EQ(readThroughLayer(copy), bytes) << name;
        EXPECT_EQ(readThroughLayer(source), bytes) << name;
        EXPECT_EQ(FileFacts::read(copy).isCompressed(), sourceCompressed) << name;
    }
}

TEST_F(NativeReplaceWithClone, ACloneOfKernelCompressedExtentsReadsTheSame) {
    const auto bytes = duplicateText(2 * 1048576, 10);
    const auto [source, copy] = pair("native", bytes);
    {
        // The descriptor lives only in this block, so the test holds no writable handle on the
        // source when the replacement starts.
        sys::UniqueFd fd(sys::open(source, O_RDWR));
        ASSERT_TRUE(fd);
        // Data still in the page cache is not rewritten.
        ASSERT_EQ(sys::fullFsync(fd.get()), 0);
        ASSERT_EQ(sys::compressInPlace(fd.get()), 0) << std::strerror(errno);
    }
    // Without this check the test could pass on a source that was never compressed and prove
    // nothing.
    ASSERT_TRUE(FileFacts::read(source).isCompressed());
    FileOperations operations(journal_);
    const auto outcome = operations.replaceWithClone(copy, source);
    ASSERT_EQ(outcome.kind, DedupOutcome::Kind::replaced) << outcome.reason;
    // A raw read is enough here, since the kernel expands btrfs extents itself; the copy then
    // counts as compressed because it shares those extents.
    EXPECT_EQ(readRaw(copy), bytes);
    EXPECT_TRUE(FileFacts::read(copy).isCompressed());
}

// ---- recovery of an interrupted replacement ----

enum class Afterwards { nothingChanged, copyDeleted, copyRewritten, recoveredNameExists };

std::string toString(Afterwards a) {
    switch (a) {
        case Afterwards::nothingChanged: return "nothing changed";
        case Afterwards::copyDeleted: return "copy deleted";
        case Afterwards::copyRewritten: return "copy rewritten";
        case Afterwards::recoveredNameExists: return "recovered name exists";
    }
    return {};
}

enum class Content { absent, original, rewritten, other };

// One row of the recovery table. An unset oldInode means that nothing is left at the copy's path,
// so there is no inode to compare.
struct Expected {
    Action action;
    Content atCopy;
    std::optional<bool> oldInode;  // the copy's path still names the old copy
    Content recovered;
    bool temporaryLeft;
    bool entryLeft;
    bool keptBothLogged;
};

// What matters is which file sits under the temporary name. Before the swap it is the clone, so
// recovery can discard it whatever happened to the copy. After the swap it is the old copy, the
// last holder of the user's own file, so it has to be restored, kept under another name or left in
// place.
Expected expectedFor(DedupStep step, Afterwards afterwards) {
    const bool swapped = step == DedupStep::afterSwap;
    switch (afterwards) {
        case Afterwards::nothingChanged:
            // After the swap the copy already is the clone: recovery completes the replacement.
            return {swapped ? Action::completed : Action::discarded, Content::original, !swapped, Content::absent,
                    false, false, false};
        case Afterwards::copyDeleted:
            // The deletion removed the clone, and recovery puts the old copy back under its name
            // with its old inode.
            if (swapped) return {Action::restored, Content::original, true, Content::absent, false, false, false};
            return {Action::discarded, Content::absent, std::nullopt, Content::absent, false, false, false};
        case Afterwards::copyRewritten:
            // The rewrite went into the clone, so both versions matter: the new bytes stay at the
            // path and the old copy moves to the recovered name, which is logged.
            if (swapped) return {Action::keptUserChange, Content::rewritten, false, Content::original, false, false, true};
            return {Action::discarded, Content::rewritten, true, Content::absent, false, false, false};
        case Afterwards::recoveredNameExists:
            // The recovered name is taken and must not be overwritten, so recovery gives up on
            // this entry and leaves both the temporary file and the journal entry in place.
            if (swapped) return {Action::failed, Content::rewritten, false, Content::other, true, true, false};
            return {Action::discarded, Content::rewritten, true, Content::other, false, false, false};
    }
    return {};
}

class ReplacementRecovery : public ReplaceWithClone {};

TEST_F(ReplacementRecovery, EveryStepAndEveryLaterChangeEndsSafely) {
    const auto original = duplicateText(300000, 11);
    const auto rewritten = duplicateText(300000, 12);
    for (const DedupStep step : allDedupSteps) {
        for (const Afterwards afterwards : {Afterwards::nothingChanged, Afterwards::copyDeleted,
                                            Afterwards::copyRewritten, Afterwards::recoveredNameExists}) {
            const std::string label = toString(step) + " / " + toString(afterwards);
            const std::string name = toString(step) + "-" + std::to_string(static_cast<int>(afterwards));
            const auto [source, copy] = pair(name, original);
            const auto copyIno = FileFacts::read(copy).ino;
            FileOperations operations(journal_);
            // Throwing from the hook stops the operation at this step and is expected to leave its
            // journal entry behind, which gives recovery something to settle.
            operations.setDedupHook([step](DedupStep at) {
                if (at == step) throw std::runtime_error("stopped for the test");
            });
            EXPECT_THROW(operations.replaceWithClone(copy, source), std::runtime_error) << label;
            auto pending = journal_->pending();
            ASSERT_EQ(pending.size(), 1u) << label;
            // The recovered name is built from the entry's id, so it has to be worked out now; a
            // successful recovery removes the entry.
            const std::string recovered = folder() + "/Tarnwick recovered " + pending[0].id;
            const std::string temp = pending[0].temp.value_or("");

            if (afterwards == Afterwards::copyDeleted) std::filesystem::remove(copy);
            if (afterwards == Afterwards::copyRewritten || afterwards == Afterwards::recoveredNameExists) {
                // Written in place: whatever file the path names now.
                std::FILE* file = std::fopen(copy.c_str(), "r+b");
                ASSERT_NE(file, nullptr) << label;
                // The new bytes have the same length as the old, and r+b neither truncates nor
                // creates, so the content changes completely while the inode stays.
                std::fwrite(rewritten.data(), 1, rewritten.size(), file);
                std::fclose(file);
            }
            if (afterwards == Afterwards::recoveredNameExists) makeFile(folder(), std::filesystem::path(recovered).filename(), "other");

            // A fresh object without the hook does the recovery, as a later start of the program
            // would.
            FileOperations recovery(journal_);
            const auto reports = recovery.recover();
            ASSERT_EQ(reports.size(), 1u) << label;
            const Expected want = expectedFor(step, afterwards);
            EXPECT_EQ(reports[0].action, want.action) << label << ": " << reports[0].reason.value_or("");
            if (want.action == Action::failed) {
                EXPECT_EQ(reports[0].reason.value_or("").rfind("preserve dedup copy: ", 0), 0u) << label;
            }

            // Sorts what a path holds into the kinds used by the table. Absence is checked first,
            // so readRaw is not called on a missing path.
            auto contentAt = [&](const std::string& path) {
                if (!test::entryExists(path)) return Content::absent;
                const auto bytes = readRaw(path);
                if (bytes == original) return Content::original;
                if (bytes == rewritten) return Content::rewritten;
                return Content::other;
            };
            EXPECT_EQ(contentAt(copy), want.atCopy) << label;
            if (want.oldInode) {
                EXPECT_EQ(FileFacts::read(copy).ino == copyIno, *want.oldInode) << label;
            }
            EXPECT_EQ(contentAt(recovered), want.recovered) << label;
            EXPECT_EQ(!temp.empty() && test::entryExists(temp), want.temporaryLeft) << label;
            EXPECT_EQ(journal_->pending().size(), want.entryLeft ? 1u : 0u) << label;
            // After the swap the rewrite hits a file that shares extents with the source, so this
            // also checks that the write did not reach the source.
            EXPECT_EQ(readRaw(source), original) << label;
            // The line contains both full paths, which are particular to this case, so a line
            // logged for an earlier case cannot match.
            const std::string line = "dedup recovery: kept both " + copy + " and " + recovered;
            const std::string log = test::exists(TarnwickLog::url()) ? readText(TarnwickLog::url()) : std::string();
            EXPECT_EQ(log.find(line) != std::string::npos, want.keptBothLogged) << label;

            // Leave the folder clean for the next case.
            for (const auto& leftover : journal_->pending()) journal_->finish(leftover);
            if (!temp.empty()) std::filesystem::remove(temp);
        }
    }
}

// A real crash: the child ends with _exit at the step, holding nothing but
// what is on disk; the parent recovers.
TEST_F(ReplacementRecovery, ACrashAfterTheCloneOrAfterTheSwapIsSettledByRecovery) {
    const auto bytes = duplicateText(500000, 13);
    for (const DedupStep step : {DedupStep::afterClone, DedupStep::afterSwap}) {
        const std::string label = toString(step);
        const auto [source, copy] = pair("crash-" + label, bytes);
        const auto copyIno = FileFacts::read(copy).ino;
        const FileDates dates = FileFacts::read(copy).dates;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FileOperations operations(journal_);
            operations.setDedupHook([step](DedupStep at) {
                // Unlike a throw, _exit runs no destructors or handlers, so the operation gets no
                // chance to tidy up.
                if (at == step) ::_exit(42);
            });
            // An exception must not leave the child's branch, or the child would carry on inside
            // the test framework as a second test run. Returning or throwing ends in exit code 1,
            // which tells the parent that the step was not reached.
            try {
                operations.replaceWithClone(copy, source);
            } catch (...) {
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << label;
        ASSERT_EQ(WEXITSTATUS(status), 42) << label;
        // The child had its own copy of the journal object, so the parent can learn of this entry
        // only from what the child wrote to disk.
        ASSERT_EQ(journal_->pending().size(), 1u) << label;
        // The one temporary file is the clone when the child stopped after cloning, and the old
        // copy when it stopped after the swap.
        ASSERT_EQ(temporaryFiles(folder()).size(), 1u) << label;

        FileOperations recovery(journal_);
        const auto reports = recovery.recover();
        ASSERT_EQ(reports.size(), 1u) << label;
        EXPECT_EQ(reports[0].action, step == DedupStep::afterSwap ? Action::completed : Action::discarded)
            << label << ": " << reports[0].reason.value_or("");
        // Dates first: a plain read moves the access time.
        EXPECT_EQ(FileFacts::read(copy).dates, dates) << label;
        EXPECT_EQ(readRaw(copy), bytes) << label;
        // Before the swap the old copy stays; after it the replacement completes.
        EXPECT_EQ(FileFacts::read(copy).ino == copyIno, step == DedupStep::afterClone) << label;
        EXPECT_TRUE(temporaryFiles(folder()).empty()) << label;
        EXPECT_TRUE(journal_->pending().empty()) << label;
    }
}

}  // namespace
