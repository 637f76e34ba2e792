/*
 * Exercises the journal of unfinished file operations: how an entry turns into JSON and back, how
 * a lock keeps a second process out, and what stays in the folder when a save breaks partway. The
 * journal tests work in a temporary folder and usually save entries built by sampleEntry, then
 * compare folderNames and pending() with what should remain. Failures come from armed faults that
 * hit the nth system call of one kind, so a single step of a save can fail alone. Files belong
 * together by id: ID.json is the entry, ID.tmp its text before the rename, and ID.clone a
 * companion kept while ID.json exists.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Journal.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/PosixError.hpp"
#include "Support/TestVolumes.hpp"

using namespace tarnwick;
using tarnwick::test::makeFile;
using tarnwick::test::readText;
using tarnwick::test::ScopedEnv;
using tarnwick::test::TempDir;

namespace {

// The values sit at the edges of the format: quotes inside the path, integers too large for a
// double, and nanoseconds of both 999999999 and 0. temp and source stay unset, which the
// round-trip test needs in order to see their keys left out.
JournalEntry sampleEntry(const std::string& id) {
    JournalEntry entry;
    entry.id = id;
    entry.kind = JournalEntry::Kind::compress;
    entry.phase = JournalEntry::Phase::mutating;
    entry.path = "/Users/someone/Documents/report \"final\".txt";
    // Beyond 2^53: must come back exactly.
    entry.dev = 0xFFFFFFFFFFFFFFF1ull;
    // Neighbouring doubles are 256 apart at 2^60, so a reader going through double would give back
    // 2^60 and lose the 3.
    entry.ino = (1ull << 60) + 3;
    entry.size = 1234567;
    entry.dates.birth = {1700000000, 1};
    entry.dates.modified = {1700000100, 999999999};
    entry.dates.accessed = {1700000200, 0};
    entry.dates.added = {1700000300, 42};
    entry.flags = 0x8000;
    return entry;
}

// A set makes comparisons independent of the listing order. The iterator skips "." and "..", but
// .lock does show up once the lock has been opened, so tests that take the lock must expect it.
std::set<std::string> folderNames(const std::string& path) {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(path)) names.insert(item.path().filename());
    return names;
}

// Each count includes the descriptor the iterator itself holds on the folder, so a single result
// means little; compare two calls made in the same process.
int openDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The hex digits are upper case because isCanonicalID refuses lower case, and removeOrphans passes
// over names that are not canonical.
const std::string idA = "0B1C2D3E-4F50-4162-8374-95A6B7C8D9E0";
const std::string idB = "1B1C2D3E-4F50-4162-8374-95A6B7C8D9E0";

}  // namespace

TEST(JournalEntry, RoundTripsThroughCompactJSON) {
    JournalEntry plain = sampleEntry(idA);
    std::string text = plain.toJSON();
    // dump() on the default json type writes keys sorted and without whitespace, so this equality
    // pins the key order as well as the compact form.
    EXPECT_EQ(text, nlohmann::json::parse(text).dump());  // compact: no whitespace outside strings
    EXPECT_EQ(text.find("\"temp\""), std::string::npos);
    EXPECT_EQ(text.find("\"source\""), std::string::npos);
    // This is dev in decimal, 2^64 - 15. It must be written as an unsigned integer; a signed one
    // would read -15.
    EXPECT_NE(text.find("18446744073709551601"), std::string::npos) << text;
    EXPECT_EQ(JournalEntry::fromJSON(text), plain);

    JournalEntry dedup = sampleEntry(idB);
    dedup.kind = JournalEntry::Kind::dedup;
    dedup.phase = JournalEntry::Phase::prepared;
    dedup.temp = "/tmp/a/.tarnwick-tmp";
    dedup.source = "/tmp/b/source";
    EXPECT_EQ(JournalEntry::fromJSON(dedup.toJSON()), dedup);

    // Names are bytes: a journal entry keeps every path byte for byte, so
    // recovery finds the very file it left.
    JournalEntry bytes = dedup;
    // A lone 0xE9 or 0xFF byte is not valid UTF-8, so it cannot stand in a JSON string as it is.
    // The newline in source is valid text and needs only JSON's own escape.
    bytes.path = "/tmp/a/caf\xe9";
    bytes.temp = "/tmp/a/.tarnwick-\xff";
    bytes.source = "/tmp/b/two\nlines";
    EXPECT_EQ(JournalEntry::fromJSON(bytes.toJSON()), bytes);
    // A path that is not UTF-8 is stored with a leading U+0000 and percent escapes, so byte 0xE9
    // becomes %E9. No real path can contain a NUL, which keeps the marker from being mistaken for
    // an ordinary path.
    EXPECT_NE(bytes.toJSON().find(R"("path":"\u0000/tmp/a/caf%E9")"), std::string::npos) << bytes.toJSON();
}

// Order is mixed at both levels: the top keys are reversed and sec and nsec trade places. "\/" is
// a legal JSON escape for a plain slash. The id "X" decodes too, so fromJSON does not insist on
// canonical ids.
TEST(JournalEntry, ReadersAcceptAnyKeyOrderAndIgnoreOtherKeys) {
    const std::string text =
        R"({"flags":0,"extra":[1,2],"dates":{"added":{"nsec":4,"sec":4},"accessed":{"sec":3,"nsec":3},)"
        R"("modified":{"sec":2,"nsec":2},"birth":{"sec":1,"nsec":1}},"size":10,"ino":7,"dev":9,)"
        R"("path":"\/a\/b","phase":"restoring","kind":"decompress","id":"X"})";
    JournalEntry entry = JournalEntry::fromJSON(text);
    EXPECT_EQ(entry.path, "/a/b");
    EXPECT_EQ(entry.kind, JournalEntry::Kind::decompress);
    EXPECT_EQ(entry.phase, JournalEntry::Phase::restoring);
    EXPECT_EQ(entry.dates.added.sec, 4);
    EXPECT_FALSE(entry.temp.has_value());
}

// Most cases start from a valid entry and change one key, so a throw can be blamed on that key
// alone. An entry that decoded with a wrong value would be worse than one refused, since recovery
// acts on it.
TEST(JournalEntry, MalformedEntriesDoNotDecode) {
    const std::string good = sampleEntry(idA).toJSON();
    auto without = [&](const std::string& key) {
        auto json = nlohmann::json::parse(good);
        json.erase(key);
        return json.dump();
    };
    auto with = [&](const std::string& key, const nlohmann::json& value) {
        auto json = nlohmann::json::parse(good);
        json[key] = value;
        return json.dump();
    };
    // Some cases sit right at a limit: 4294967296 is 2^32, the first value that 32-bit flags
    // cannot hold, and "Compress" differs from a valid kind only in case. The bad path is given
    // its length of 7 because its first byte is NUL, and a string built without the length would
    // end up empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing dev", without("dev")},
        {"missing id", without("id")},
        {"missing dates", without("dates")},
        {"missing flags", without("flags")},
        {"unknown phase", with("phase", "finished")},
        {"unknown kind", with("kind", "Compress")},
        {"negative inode", with("ino", -1)},
        {"fractional size", with("size", 1.5)},
        {"flags beyond 32 bits", with("flags", 4294967296ull)},
        {"date without nsec", with("dates", nlohmann::json{{"birth", {{"sec", 1}}},
                                                            {"modified", {{"sec", 1}, {"nsec", 0}}},
                                                            {"accessed", {{"sec", 1}, {"nsec", 0}}},
                                                            {"added", {{"sec", 1}, {"nsec", 0}}}})},
        {"path that no name encodes to", with("path", std::string("\0/a/%zz", 7))},
        {"not an object", "[1,2]"},
        {"not JSON", "{\"id\":"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_THROW(JournalEntry::fromJSON(text), JournalEntry::DecodeError) << name;
    }
}

// Folders made on the way down get mode 0700 as well, not just the last one.
TEST(Journal, CreatesMissingFoldersPrivately) {
    TempDir dir;
    Journal journal(dir / "support/deeper/journal");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "support/deeper/journal").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "support").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Constructing a Journal prepares the folder but takes no lock; heldFD stays -1 until acquire.
    EXPECT_EQ(journal.heldFD(), -1);
}

// The parent holds the lock while a forked child builds its own Journal on the same folder and
// tries to take it. The child reports through its exit status and a pipe, because a gtest failure
// recorded in its memory would be lost to the parent.
TEST(Journal, SecondProcessCannotTakeTheLock) {
    TempDir dir;
    const std::string folder = dir / "journal";
    Journal journal(folder);
    journal.acquire();
    ASSERT_GE(journal.heldFD(), 0);

    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit. Returning would run the remaining tests a second time,
    // and a normal exit would run the parent's exit handlers in the copy.
    if (child == 0) {
        ::close(pipeFds[0]);
        // Exit status 1 means the lock was taken or something unexpected was thrown, 2 means it
        // was refused but a descriptor leaked, and 0 is the wanted result.
        int status = 1;
        std::string message;
        try {
            Journal other(folder);
            // Counted after the constructor, so that only descriptors left behind by openLocked
            // can change the number.
            int before = openDescriptorCount();
            try {
                ::close(other.openLocked());
                message = "lock taken";
            } catch (const JournalLockedError& e) {
                message = e.what();
                // openLocked has to open the lock file before it can learn that the lock is held,
                // so a refusal must close that descriptor again.
                status = openDescriptorCount() == before ? 0 : 2;
            }
        } catch (const std::exception& e) {
            message = e.what();
        }
        (void)!::write(pipeFds[1], message.data(), message.size());
        ::_exit(status);
    }
    ::close(pipeFds[1]);
    std::string message;
    char buffer[512];
    // The loop ends when read returns 0, which happens only once no write end is open. That is why
    // the parent closed its own copy first; with it open, this would wait forever.
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a descriptor stayed open or the lock was taken: " << message;
    // The holder is the test program, whose command line matches no known command, so the message
    // falls back to the general wording.
    EXPECT_EQ(message, "another Tarnwick process (the app or `tarnwick watch`) is using the journal at " + folder +
                           "; stop it first");
}

// The refusal names the process that holds the journal when its command line
// tells which one it is; a command that ends by itself is waited for.
TEST(Journal, TheLockedErrorNamesTheHolderItKnows) {
    const std::string stop = "; stop it first";
    const std::string wait = "; try again when it has ended";
    struct Case {
        std::vector<std::string> holder;
        std::string name;
        std::string end;
    };
    // The file name of the first word decides: python3 running tarnwick falls back to the general
    // name, as does a bare tarnwick without a command. Of the arguments only the command and its
    // --replace option are shown, so "duplicates --replace 1 3" drops the numbers and "decompress
    // /home/me/a.log" drops the path.
    const std::vector<Case> cases = {
        {{}, "the app or `tarnwick watch`", stop},
        {{"/usr/bin/python3", "tarnwick", "watch"}, "the app or `tarnwick watch`", stop},
        {{"/usr/bin/tarnwick"}, "the app or `tarnwick watch`", stop},
        {{"/opt/tarnwick/bin/tarnwick-app"}, "the app", stop},
        {{"tarnwick", "watch"}, "`tarnwick watch`", stop},
        {{"/usr/bin/tarnwick", "duplicates", "--replace", "1", "3"}, "`tarnwick duplicates --replace`", wait},
        {{"/usr/bin/tarnwick", "decompress", "/home/me/a.log"}, "`tarnwick decompress`", wait},
    };
    for (const auto& c : cases) {
        const JournalLockedError error("/j", c.holder);
        EXPECT_EQ(std::string(error.what()), "another Tarnwick process (" + c.name + ") is using the journal at /j" + c.end)
            << (c.holder.empty() ? std::string("nobody known") : c.holder[0]);
        EXPECT_EQ(error.directory(), "/j");
    }
}

TEST(Journal, LockIsReleasedWithTheObjectAndAcquireOpensOnce) {
    TempDir dir;
    {
        Journal journal(dir / "journal");
        journal.acquire();
        int first = journal.heldFD();
        // A second acquire on the same object must keep the descriptor it has. Opening another
        // would run into its own lock, as the refusal below shows.
        journal.acquire();
        EXPECT_EQ(journal.heldFD(), first);
        // Without close-on-exec, a program started by the holder would inherit the descriptor and
        // could keep the lock alive after the holder is gone.
        EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
        // Inside the holder's process a second lock descriptor is refused too.
        EXPECT_THROW(::close(journal.openLocked()), JournalLockedError);
    }
    // This succeeds only if the first Journal gave up its lock when the scope closed. openLocked
    // hands its descriptor to the caller, who has to close it.
    Journal again(dir / "journal");
    int fd = again.openLocked();
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// An unusable lock file is reported differently from a held one: JournalUnavailable carries the
// system error, while JournalLockedError asks the user to stop another process. Opening a folder
// for writing gives EISDIR, which must reach the message.
TEST(Journal, LockFileThatCannotBeOpenedMakesTheJournalUnavailable) {
    TempDir dir;
    Journal journal(dir / "journal");
    ASSERT_EQ(::mkdir((dir / "journal/.lock").c_str(), 0700), 0);  // a folder where the lock file belongs
    try {
        ::close(journal.openLocked());
        FAIL() << "lock taken";
    } catch (const JournalUnavailable& e) {
        EXPECT_EQ(std::string(e.what()), "journal: " + PosixError::describe("open journal lock", EISDIR));
    }
}

// Two saves with the same id leave one file, and the second version wins. The exact folder listing
// also shows that no .tmp stays behind and that save by itself creates no .lock.
TEST(Journal, SaveReplacesTheEntryAndPendingReadsIt) {
    TempDir dir;
    Journal journal(dir / "journal");
    JournalEntry entry = sampleEntry(idA);
    journal.save(entry, SyncMode::barrier);
    entry.phase = JournalEntry::Phase::restoring;
    journal.save(entry, SyncMode::full);
    EXPECT_EQ(folderNames(journal.directory()), (std::set<std::string>{idA + ".json"}));
    struct stat st {};
    ASSERT_EQ(::stat(journal.entryPath(idA).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto pending = journal.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0], entry);
}

// A save writes ID.tmp, flushes it, then renames it over ID.json. Because the rename comes last, a
// failure at an earlier step, or in the rename itself, leaves the old entry whole.
TEST(Journal, InterruptedSaveKeepsTheOlderEntryAndLeavesAnOrphan) {
    TempDir dir;
    ScopedEnv support("TARNWICK_SUPPORT_DIR", dir / "support");
    Journal journal(dir / "journal");
    JournalEntry entry = sampleEntry(idA);
    journal.save(entry, SyncMode::barrier);

    struct Case {
        sys::FaultKind kind;
        std::string step;
    };
    for (const Case& c : {Case{sys::FaultKind::write, "pwrite"}, Case{sys::FaultKind::flush, "fsync journal entry"},
                          Case{sys::FaultKind::rename, "rename journal entry"}}) {
        JournalEntry later = entry;
        later.phase = JournalEntry::Phase::restoring;
        // Armed inside the loop body, so the fault is gone before the next case arms its own. The
        // 1 makes the first call of that kind fail, and the op in the error proves which step was
        // hit.
        sys::testing::ScopedFault fault(c.kind, 1, EIO);
        try {
            journal.save(later, SyncMode::full);
            ADD_FAILURE() << c.step << ": save succeeded";
        } catch (const PosixError& e) {
            EXPECT_EQ(e.op(), c.step);
            EXPECT_EQ(e.code(), EIO);
        }
        auto pending = journal.pending();
        // The leftover .tmp must not be read as an entry, or recovery would see the operation
        // twice.
        ASSERT_EQ(pending.size(), 1u) << c.step;
        EXPECT_EQ(pending[0].phase, JournalEntry::Phase::mutating) << c.step;
    }

    // A save of another id that never reached its rename: only orphans remain.
    {
        sys::testing::ScopedFault fault(sys::FaultKind::rename, 1, EIO);
        EXPECT_THROW(journal.save(sampleEntry(idB), SyncMode::barrier), PosixError);
    }
    makeFile(journal.directory(), idB + ".clone", "clone bytes");
    EXPECT_EQ(journal.pending().size(), 1u);
    journal.removeOrphans();
    // idB has no .json, so both its .tmp and its .clone go. idA.tmp stays because idA still has an
    // entry.
    EXPECT_EQ(folderNames(journal.directory()), (std::set<std::string>{idA + ".json", idA + ".tmp"}));
}

// Replaced without a flush, an entry reads as its new version; one whose
// text cannot be written out or renamed keeps the older version.
TEST(Journal, AnUnflushedSaveReplacesTheEntryWithoutAFlushOrKeepsTheOlderOne) {
    TempDir dir;
    ScopedEnv support("TARNWICK_SUPPORT_DIR", dir / "support");
    Journal journal(dir / "journal");
    const JournalEntry entry = sampleEntry(idA);
    journal.save(entry, SyncMode::barrier);
    JournalEntry stamped = entry;
    // The stamp is the sole difference from the saved entry, so comparing whole entries tells the
    // old version from the new one.
    stamped.rewritten = JournalEntry::Stamp{entry.size, entry.dates.modified, {1700000400, 5}};

    struct Case {
        sys::FaultKind kind;
        std::string step;
    };
    // Here the write-back step stands where save has its flush; the new text must still be written
    // out before the rename may replace the older entry.
    for (const Case& c : {Case{sys::FaultKind::write, "pwrite"}, Case{sys::FaultKind::writeBack, "write back journal entry"},
                          Case{sys::FaultKind::rename, "rename journal entry"}}) {
        sys::testing::ScopedFault fault(c.kind, 1, EIO);
        try {
            journal.saveUnflushed(stamped);
            ADD_FAILURE() << c.step << ": save succeeded";
        } catch (const PosixError& e) {
            EXPECT_EQ(e.op(), c.step);
            EXPECT_EQ(e.code(), EIO);
        }
        const auto pending = journal.pending();
        ASSERT_EQ(pending.size(), 1u) << c.step;
        EXPECT_EQ(pending[0], entry) << c.step;
    }

    bool flushed = false;
    // The hook only notes that a flush was about to happen and makes nothing fail, so a flag still
    // false afterwards proves that none was attempted.
    sys::testing::callBeforeNth(sys::FaultKind::flush, 1, [&flushed] { flushed = true; });
    journal.saveUnflushed(stamped);
    // The hook refers to the local variable flushed, so it must be removed before that variable
    // goes out of scope.
    sys::testing::clearFaults();
    EXPECT_FALSE(flushed);
    EXPECT_EQ(folderNames(journal.directory()), (std::set<std::string>{idA + ".json"}));
    EXPECT_EQ(journal.pending(), std::vector<JournalEntry>{stamped});
}

// The two entries are unreadable in different ways, one through an unknown phase and one through a
// missing dev. pending() skips both without throwing.
TEST(Journal, UnreadableEntryIsLoggedKeptAndKeepsItsClone) {
    TempDir dir;
    ScopedEnv support("TARNWICK_SUPPORT_DIR", dir / "support");
    Journal journal(dir / "journal");
    auto bad = nlohmann::json::parse(sampleEntry(idA).toJSON());
    bad["phase"] = "halfway";
    makeFile(journal.directory(), idA + ".json", bad.dump());
    makeFile(journal.directory(), idA + ".clone", "clone");
    auto noDev = nlohmann::json::parse(sampleEntry(idB).toJSON());
    noDev.erase("dev");
    makeFile(journal.directory(), idB + ".json", noDev.dump());

    EXPECT_TRUE(journal.pending().empty());
    // An entry that cannot be decoded still owns its clone. Judging orphans by pending() alone
    // would delete idA.clone, although the operation it belongs to was never settled.
    journal.removeOrphans();
    EXPECT_EQ(folderNames(journal.directory()),
              (std::set<std::string>{idA + ".json", idA + ".clone", idB + ".json"}));
    std::string log = readText(dir / "support/tarnwick.log");
    EXPECT_NE(log.find(" journal entry " + idA + ".json cannot be read and is left in place: "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" journal entry " + idB + ".json cannot be read and is left in place: "), std::string::npos)
        << log;
}

TEST(Journal, RemoveOrphansTouchesOnlyItsOwnNames) {
    TempDir dir;
    Journal journal(dir / "journal");
    ::close(journal.openLocked());
    // Removal needs both a canonical id and exactly the ending .clone or .tmp. Each name here
    // misses one of them: a lower-case id, a word in place of an id, another ending, or none.
    const std::string lowerCase = "0b1c2d3e-4f50-4162-8374-95a6b7c8d9e0";
    for (const std::string& name : {lowerCase + ".tmp", lowerCase + ".clone", std::string("notes.clone"),
                                    std::string("draft.tmp"), idA + ".txt", idA, idA + ".clone.bak"}) {
        makeFile(journal.directory(), name, "x");
    }
    makeFile(journal.directory(), idB + ".clone", "orphan");
    makeFile(journal.directory(), idB + ".tmp", "orphan");
    journal.removeOrphans();
    EXPECT_EQ(folderNames(journal.directory()),
              (std::set<std::string>{".lock", lowerCase + ".tmp", lowerCase + ".clone", "notes.clone", "draft.tmp",
                                     idA + ".txt", idA, idA + ".clone.bak"}));
}

// A listing of the journal that fails partway must not make an unfinished
// entry's clone look like an orphan, wherever the listing stops.
TEST(Journal, RemoveOrphansKeepsEveryCloneWhenTheListingFails) {
    TempDir dir;
    Journal journal(dir / "journal");
    // One entry's clone made before its text, the other's after.
    makeFile(journal.directory(), idA + ".clone", "clone A");
    journal.save(sampleEntry(idA), SyncMode::barrier);
    journal.save(sampleEntry(idB), SyncMode::barrier);
    makeFile(journal.directory(), idB + ".clone", "clone B");
    const std::set<std::string> all = {idA + ".json", idA + ".clone", idB + ".json", idB + ".clone"};
    ASSERT_EQ(folderNames(journal.directory()), all);
    // ".", "..", four names and the read that finds the end.
    for (int nth = 1; nth <= 7; ++nth) {
        // The nth read of the folder fails in round nth, so one round stops after a clone may have
        // been listed but before its .json was. removeOrphans must then delete nothing, and it
        // must return rather than throw.
        sys::testing::ScopedFault fault(sys::FaultKind::folderRead, nth, EIO);
        journal.removeOrphans();
        EXPECT_EQ(folderNames(journal.directory()), all) << nth;
    }
}

// idA has a clone and idB has none, so finishing idB shows that a missing clone is no error.
TEST(Journal, FinishRemovesEntryAndCloneAndToleratesAMissingClone) {
    TempDir dir;
    Journal journal(dir / "journal");
    journal.save(sampleEntry(idA), SyncMode::barrier);
    makeFile(journal.directory(), idA + ".clone", "c");
    journal.save(sampleEntry(idB), SyncMode::barrier);
    journal.finish(sampleEntry(idA));
    journal.finish(sampleEntry(idB));
    EXPECT_TRUE(folderNames(journal.directory()).empty());
}

TEST(Journal, NewIDsAreCanonicalAndFresh) {
    std::string a = Journal::newID();
    std::string b = Journal::newID();
    EXPECT_TRUE(Journal::isCanonicalID(a)) << a;
    EXPECT_NE(a, b);
    EXPECT_FALSE(Journal::isCanonicalID("0b1c2d3e-4f50-4162-8374-95a6b7c8d9e0"));
    // This string has the right length of 36 and the right four hyphens, but in the wrong places,
    // so a check that only counted would let it pass.
    EXPECT_FALSE(Journal::isCanonicalID("0B1C2D3E4F50-4162-8374-95A6B7C8D9E0-"));
}
