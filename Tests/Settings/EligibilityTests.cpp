/*
 * Checks the gate that decides whether a file may be compressed, and the reason it gives when not.
 * A table starts from facts that pass, changes one or two of them and compares the first reason
 * skipReason returns, which fixes the order of the tests as well as their limits. Other tests use
 * real files, because the look at the first bytes, the write test and the state of a compressed
 * file cannot be settled from made-up facts. Two tests fork a child, one to survive a call that
 * might block and one to run as another user. The last two cover free space and the texts of the
 * reasons.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <limits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/FileFacts.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/SysConstants.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/Eligibility.hpp"
#include "Support/CachedPages.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

using namespace tarnwick;
using tarnwick::test::makeFile;
using tarnwick::test::TempDir;

namespace {

// Serves as user and as group number below.
constexpr uid_t nobody = 65534;

// Takes ints so that callers can write values such as 0xCF without a cast; the conversion keeps
// the low eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// A plain document that passes every test: the base that each case changes.
FileFacts passingFacts() {
    FileFacts facts;
    facts.mode = S_IFREG | 0644;
    facts.nlink = 1;
    // The running user owns the file. The owner cases add 1 to this number to make it somebody
    // else's.
    facts.uid = ::getuid();
    facts.size = 100000;
    return facts;
}

}  // namespace

// Facts and path are handed over separately, so invented facts can be paired with a real file.
// Cases that break two tests at once fix the order: a file that is both dataless and compressed
// must be called dataless, one with two links and two clones hardLinked, one both too large and
// immutable forkTooLarge, and one with a special flag and a foreign owner specialFlags.
TEST(Eligibility, GateTestsRunInOrder) {
    TempDir dir;
    // Most cases share this file, so its content and name must give no reason of their own;
    // otherwise the cases expecting no reason would fail.
    const std::string text = makeFile(dir.path(), "notes.txt", "plain text, nothing executable about it");
    std::filesystem::create_directories(dir / "Tools.app/Contents/Resources");
    std::filesystem::create_directories(dir / "Tools.APP/Contents");
    std::filesystem::create_directories(dir / "folder");
    const std::string inBundle = makeFile(dir / "Tools.app/Contents/Resources", "readme.txt", "text");
    // Differs from the other bundle in letter case alone, and the gate is expected to let it pass:
    // the folder ending is compared exactly.
    const std::string upperBundle = makeFile(dir / "Tools.APP/Contents", "readme.txt", "text");
    const std::string namedApp = makeFile(dir / "folder", "notes.app", "text");
    // The files m64 and be hold the same four bytes in opposite order, and the table expects a
    // refusal for the first order only.
    const std::string macho64 = makeFile(dir.path(), "m64", bytes({0xCF, 0xFA, 0xED, 0xFE, 7, 0, 0, 1}));
    const std::string macho32 = makeFile(dir.path(), "m32", bytes({0xCE, 0xFA, 0xED, 0xFE, 7}));
    const std::string fat = makeFile(dir.path(), "fat", bytes({0xCA, 0xFE, 0xBA, 0xBE, 0}));
    const std::string fat64 = makeFile(dir.path(), "fat64", bytes({0xCA, 0xFE, 0xBA, 0xBF}));
    const std::string elf = makeFile(dir.path(), "libthing.so", bytes({0x7F, 0x45, 0x4C, 0x46, 2, 1, 1}));
    const std::string bigEndian = makeFile(dir.path(), "be", bytes({0xFE, 0xED, 0xFA, 0xCF, 0}));
    // The start of m64 cut one byte short. A file with fewer than four bytes has no complete magic
    // number and must pass, without bytes that were not read being compared.
    const std::string threeBytes = makeFile(dir.path(), "short", bytes({0xCF, 0xFA, 0xED}));

    using F = FileFacts;
    struct Case {
        std::string name;
        // Edits a copy of the passing facts, so what a case names is its whole difference from a
        // good file.
        std::function<void(F&)> change;
        std::string path;
        // With a minimum of 4096, size 4095 is tooSmall and 4096 passes. A size of 0 is not below
        // a minimum of 0 or -5, so emptiness needs a test of its own, which these two cases
        // demand.
        std::int64_t minSize;
        // The first reason found, or nullopt when the file passes the whole gate.
        std::optional<SkipReason> expected;
    };
    // For cases in which the path alone makes the difference.
    auto none = [](F&) {};
    // The clone cases rank three sources. The shares-all flag refuses even with a count of 1; a
    // count of 2 refuses without a flag; a count of 1 outweighs the may-share flag, which decides
    // when no count is known. For the fork, 4027252736 bytes pass and one more is refused. The
    // largest 64-bit size must be refused too, so the arithmetic for the bound may not wrap round
    // to a small or negative number.
    const std::vector<Case> cases = {
        {"plain document", none, text, 1, std::nullopt},
        {"folder", [](F& f) { f.mode = S_IFDIR | 0755; }, text, 1, SkipReason::notRegularFile},
        {"symbolic link", [](F& f) { f.mode = S_IFLNK | 0777; }, text, 1, SkipReason::notRegularFile},
        {"dataless before compressed", [](F& f) { f.flags = sys::SF_DATALESS | sys::UF_COMPRESSED; }, text, 1,
         SkipReason::dataless},
        {"compressed", [](F& f) { f.flags = sys::UF_COMPRESSED; }, text, 1, SkipReason::alreadyCompressed},
        {"hard link before shared blocks", [](F& f) { f.nlink = 2; f.cloneRefCount = 2; }, text, 1,
         SkipReason::hardLinked},
        {"link count 0", [](F& f) { f.nlink = 0; }, text, 1, std::nullopt},
        {"shares all blocks", [](F& f) { f.extFlags = sys::EF_SHARES_ALL_BLOCKS; f.cloneRefCount = 1; }, text, 1,
         SkipReason::sharesBlocks},
        {"clone family of two", [](F& f) { f.cloneRefCount = 2; }, text, 1, SkipReason::sharesBlocks},
        {"count 1 overrides may-share", [](F& f) { f.cloneRefCount = 1; f.extFlags = sys::EF_MAY_SHARE_BLOCKS; }, text,
         1, std::nullopt},
        {"no count, may share", [](F& f) { f.extFlags = sys::EF_MAY_SHARE_BLOCKS; }, text, 1, SkipReason::sharesBlocks},
        {"empty with minimum 0", [](F& f) { f.size = 0; }, text, 0, SkipReason::empty},
        {"empty with negative minimum", [](F& f) { f.size = 0; }, text, -5, SkipReason::empty},
        {"one byte short of minimum", [](F& f) { f.size = 4095; }, text, 4096, SkipReason::tooSmall},
        {"exactly minimum", [](F& f) { f.size = 4096; }, text, 4096, std::nullopt},
        {"largest fork that fits", [](F& f) { f.size = 4027252736; }, text, 1, std::nullopt},
        {"one byte more", [](F& f) { f.size = 4027252737; }, text, 1, SkipReason::forkTooLarge},
        {"size that overflows the bound", [](F& f) { f.size = std::numeric_limits<std::int64_t>::max(); }, text, 1,
         SkipReason::forkTooLarge},
        {"fork bound before flags", [](F& f) { f.size = 4027252737; f.flags = sys::UF_IMMUTABLE; }, text, 1,
         SkipReason::forkTooLarge},
        {"allowed flags", [](F& f) { f.flags = sys::UF_HIDDEN | sys::UF_NODUMP; }, text, 1, std::nullopt},
        {"immutable", [](F& f) { f.flags = sys::UF_IMMUTABLE; }, text, 1, SkipReason::specialFlags},
        {"tracked", [](F& f) { f.flags = sys::UF_TRACKED; }, text, 1, SkipReason::specialFlags},
        {"archived", [](F& f) { f.flags = sys::SF_ARCHIVED; }, text, 1, SkipReason::specialFlags},
        {"high system bit", [](F& f) { f.flags = 0x80000000u; }, text, 1, SkipReason::specialFlags},
        {"flags before owner", [](F& f) { f.flags = sys::UF_APPEND; f.uid += 1; }, text, 1, SkipReason::specialFlags},
        {"another user's file", [](F& f) { f.uid += 1; }, text, 1, SkipReason::notOwner},
        {"path gone", none, dir / "missing.txt", 1, SkipReason::notWritable},
        {"execute bit for others", [](F& f) { f.mode = S_IFREG | 0641; }, text, 1, SkipReason::executable},
        {"execute bit for the owner", [](F& f) { f.mode = S_IFREG | 0744; }, text, 1, SkipReason::executable},
        {"inside a .app folder", none, inBundle, 1, SkipReason::executable},
        {".APP folder does not count", none, upperBundle, 1, std::nullopt},
        {"file named .app", none, namedApp, 1, std::nullopt},
        {"64-bit Mach-O", none, macho64, 1, SkipReason::executable},
        {"32-bit Mach-O", none, macho32, 1, SkipReason::executable},
        {"fat file", none, fat, 1, SkipReason::executable},
        {"64-bit fat file", none, fat64, 1, SkipReason::executable},
        {"ELF shared library", none, elf, 1, SkipReason::executable},
        {"big-endian Mach-O", none, bigEndian, 1, std::nullopt},
        {"three bytes", none, threeBytes, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        // Built anew in each round, so that no change leaks into the next case.
        F facts = passingFacts();
        c.change(facts);
        EXPECT_EQ(Eligibility{c.minSize}.skipReason(facts, c.path), c.expected) << c.name;
    }
}

// The paths need not exist, since mode and text are enough. Doubled slashes must not hide a bundle
// folder, the last component is the file itself and does not count, and neither ".ap" nor "app"
// ends in ".app".
TEST(Eligibility, ExecutableByMetadataLooksAtModeAndFolderNamesOnly) {
    EXPECT_TRUE(Eligibility::isExecutableByMetadata(S_IFREG | 0100, "/a/b"));
    EXPECT_TRUE(Eligibility::isExecutableByMetadata(S_IFREG | 0001, "/a/b"));
    EXPECT_TRUE(Eligibility::isExecutableByMetadata(S_IFREG | 0644, "/Applications/Tools.app/Contents/x"));
    EXPECT_TRUE(Eligibility::isExecutableByMetadata(S_IFREG | 0644, "//x.app//y"));
    EXPECT_FALSE(Eligibility::isExecutableByMetadata(S_IFREG | 0644, "/Applications/notes.app"));
    EXPECT_FALSE(Eligibility::isExecutableByMetadata(S_IFREG | 0644, "/a/.ap/app/b"));
    EXPECT_FALSE(Eligibility::isExecutableByMetadata(S_IFREG | 0644, "notes"));
    // The mode settles the answer even though there is no file whose first bytes could be read.
    EXPECT_TRUE(Eligibility::isExecutable(S_IFREG | 0755, "/nonexistent/file"));
}

// The look at the first bytes leaves the cache as it found it, unless the
// caller reads a file it passes next: that file keeps its first page.
TEST(Eligibility, TheMagicTestKeepsTheFirstPageOnlyOfAFileItPassesWhenAskedTo) {
    TARNWICK_REQUIRE_XFS(dir);
    std::vector<std::uint8_t> text(65536, 'a');
    std::vector<std::uint8_t> elf = text;
    // Overwrites four bytes in place, so both contents keep the same length and differ at the head
    // alone. The temporary vector lives until the end of the statement, long enough for the copy.
    std::copy_n(bytes({0x7F, 0x45, 0x4C, 0x46}).begin(), 4, elf.begin());
    struct Case {
        const char* name;
        // A reference, to spare copies; text and elf are declared before the loop and outlive the
        // cases.
        const std::vector<std::uint8_t>& content;
        Eligibility::HeadLook look;
        bool executable;
        bool firstPageCached;
    };
    using Look = Eligibility::HeadLook;
    // The four combinations of content and look. A page stays cached in just one: the file passes
    // and the caller has said it will read it next. An executable is not going to be read, so its
    // page is dropped even with keptForRead.
    for (const Case& c : {Case{"text, as found", text, Look::asFound, false, false},
                          Case{"text, kept for the read", text, Look::keptForRead, false, true},
                          Case{"executable, as found", elf, Look::asFound, true, false},
                          Case{"executable, kept for the read", elf, Look::keptForRead, true, false}}) {
        SCOPED_TRACE(c.name);
        const std::string path = makeFile(dir.path(), "head", c.content);
        // Writing the file leaves its pages in the cache. They must be gone before the look, or a
        // cached first page afterwards would say nothing about isMachO.
        ASSERT_TRUE(test::uncache(path));
        ASSERT_EQ(test::cachedPageCount(path), 0u);
        EXPECT_EQ(Eligibility::isMachO(path, c.look), c.executable);
        // Taken straight after the look, with no read of the file between, since a read would
        // bring the page back.
        const std::vector<bool> cached = test::cachedPages(path);
        ASSERT_FALSE(cached.empty());
        EXPECT_EQ(cached[0], c.firstPageCached);
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

TEST(Eligibility, MagicTestFollowsNoLinkAndNeverBlocksOnAPipe) {
    TempDir dir;
    const std::string elf = makeFile(dir.path(), "lib.so", bytes({0x7F, 0x45, 0x4C, 0x46, 2}));
    // The target is a real ELF file, so following the link would give true; the false expected
    // below proves that it is not followed.
    ASSERT_EQ(::symlink(elf.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(Eligibility::isMachO(elf));
    EXPECT_FALSE(Eligibility::isMachO(dir / "link"));
    EXPECT_FALSE(Eligibility::isMachO(dir / "missing"));
    EXPECT_FALSE(Eligibility::isMachO(dir.path()));

    // A named pipe with no writer would block a plain open forever.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // If the open blocks, the alarm kills the child after five seconds, WIFEXITED is false and the
    // test fails instead of hanging. Exit code 1 means that the pipe was taken for an executable.
    if (child == 0) {
        ::alarm(5);
        ::_exit(Eligibility::isMachO(dir / "fifo") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the magic test blocked on a named pipe";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Compressed means that nothing more is to be gained: a compressed file whose
// later bytes would save the minimum again is a candidate for the gate and
// for the scan's and the file events' candidate test alike.
TEST(Eligibility, ACompressedFileIsACandidateAgainOnlyWhenItsPlainBytesWouldSave) {
    TARNWICK_REQUIRE_BTRFS(dir);
    std::string text;
    while (text.size() < (1u << 20)) text += "line " + std::to_string(text.size() % 313) + " of a growing log\n";
    // The same megabyte serves as the first content and as the appended part, so the appended half
    // is known to compress well.
    const std::vector<std::uint8_t> textBytes(text.begin(), text.end());
    struct Case {
        std::string name;
        std::vector<std::uint8_t> appended;
        bool compressedAfter;  // compressed again after the append, before the check
        std::optional<SkipReason> expected;
    };
    // Each file starts compressed, and what follows decides. A megabyte of text left plain is
    // worth another pass; the same text compressed once more is not. A megabyte of random bytes
    // would not shrink, and 100 bytes are too few to save the minimum, however well they compress.
    const std::vector<Case> cases = {
        {"just compressed", {}, false, SkipReason::alreadyCompressed},
        {"text appended", textBytes, false, std::nullopt},
        {"text appended and compressed again", textBytes, true, SkipReason::alreadyCompressed},
        {"random bytes appended", test::seededBytes(1 << 20, 5), false, SkipReason::alreadyCompressed},
        {"a short line appended", std::vector<std::uint8_t>(100, 'x'), false, SkipReason::alreadyCompressed},
    };
    // The empty rule set leaves the verdict to the state of the file. This policy is the second
    // judge, whose answer must agree with the gate's.
    const PathPolicy policy({dir.path()}, 1, RuleSet{});
    for (const Case& c : cases) {
        const std::string path = makeFile(dir.path(), "log.txt", text);
        ASSERT_TRUE(test::compressNatively(path)) << c.name;
        if (!c.appended.empty()) {
            ASSERT_TRUE(test::appendDurably(path, c.appended)) << c.name;
        }
        if (c.compressedAfter) {
            ASSERT_TRUE(test::compressNatively(path)) << c.name;
        }
        // Read after the appends, so the facts describe the final file. It still counts as
        // compressed in each case, which is why that mark alone cannot tell the cases apart.
        const FileFacts facts = FileFacts::read(path);
        ASSERT_TRUE(facts.isCompressed()) << c.name;
        EXPECT_EQ(Eligibility{}.skipReason(facts, path), c.expected) << c.name;
        sys::FileStatus status;
        ASSERT_EQ(sys::lstat(path, &status), 0);
        // The policy gives yes or no where the gate gives a reason, so having no reason must match
        // being a candidate.
        EXPECT_EQ(policy.isCandidate(status, path), !c.expected.has_value()) << c.name;
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

// Playing two users (a file of nobody's, checked as nobody) needs root.
TEST(EligibilityAsRoot, ReadOnlyFileOfTheUserIsNotWritable) {
    TARNWICK_REQUIRE_ROOT("playing two users");
    TempDir dir;
    // Lets the other user pass through the folder; otherwise neither file could be reached and
    // both would be refused.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string readOnly = makeFile(dir.path(), "read-only.txt", "text");
    const std::string writable = makeFile(dir.path(), "writable.txt", "text");
    ASSERT_EQ(::chown(readOnly.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(writable.c_str(), nobody, nobody), 0);
    // Both files belong to the same user, so the owner test passes for both and the missing write
    // bit is the one difference.
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(writable.c_str(), 0644), 0);

    // Exit code: 0 no reason, else 1 + the reason's position.
    auto gateAsNobody = [](const std::string& path) {
        pid_t child = ::fork();
        if (child == 0) {
            // Supplementary groups and the group go before the user, because the last step gives
            // up the right to change the others. Leftover groups of root could also grant access
            // that this user does not have.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
            // An exception that left the child would carry on with the test in a second process,
            // so it becomes exit code 101. With 24 reasons the regular codes end at 24, well clear
            // of 100 and 101.
            try {
                auto reason = Eligibility{}.skipReason(FileFacts::read(path), path);
                ::_exit(reason ? 1 + static_cast<int>(*reason) : 0);
            } catch (...) {
                ::_exit(101);
            }
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal gives -1, which matches neither expectation. For the
        // read-only file the code is 10: notWritable stands at position 9, counted from 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(gateAsNobody(writable), 0);
    EXPECT_EQ(gateAsNobody(readOnly), 1 + static_cast<int>(SkipReason::notWritable));
}

// Asking for nothing succeeds on a real folder but not on a missing one, whose volume cannot be
// examined. In the third call the two amounts add up to more than 64 bits can hold; a wrapped sum
// would be -2 and look like a tiny demand, so the overflow must count as no room.
TEST(Eligibility, HeadroomAsksTheVolume) {
    TempDir dir;
    EXPECT_TRUE(Eligibility::hasHeadroom(dir.path(), 0, 0));
    EXPECT_FALSE(Eligibility::hasHeadroom(dir.path(), std::numeric_limits<std::int64_t>::max() / 2, 1));
    EXPECT_FALSE(Eligibility::hasHeadroom(dir.path(), std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(Eligibility::hasHeadroom(dir / "missing/folder", 0, 0));
}

TEST(SkipReason, TextsAreTheCaseNamesInOrder) {
    const std::vector<std::string> texts = {
        "notRegularFile", "dataless",       "alreadyCompressed", "hardLinked",    "sharesBlocks",
        "empty",          "tooSmall",       "specialFlags",      "notOwner",      "notWritable",
        "hasResourceFork", "hasDecmpfsAttr", "lowDiskSpace",     "incompressible", "notWorthIt",
        "notCompressed",  "noCloneSupport", "forkTooLarge",      "executable",    "compressedOnWrite",
        "partlyRewritten", "no copy-on-write", "on another volume than the journal", "volume has no transparent compression"};
    // Ends the test on a difference in length, since the loop would otherwise read past the end of
    // the shorter list.
    ASSERT_EQ(allSkipReasons.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(toString(allSkipReasons[i]), texts[i]);
        // The way back must give the same reason, so two reasons may not share a text. The
        // comparison respects case: "NotWorthIt" below is unknown and gives nullopt rather than a
        // near match.
        EXPECT_EQ(skipReasonFromString(texts[i]), allSkipReasons[i]);
    }
    EXPECT_EQ(skipReasonFromString("NotWorthIt"), std::nullopt);
}
