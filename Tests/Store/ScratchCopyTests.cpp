/*
 * Checks that a scratch copy of a store answers as its source does, takes writes of its own, and
 * leaves no folder behind, after removal or after a failed copy. The fixture points TMPDIR at a
 * folder inside its own, so a listing of that folder shows what the copying made. Tests that get a
 * copy release its store first and call remove afterwards.
 */
#include <sys/stat.h>

#include <filesystem>

#include "Platform/PosixError.hpp"
#include "Platform/WalIndexVfs.hpp"
#include "StoreFixture.hpp"

namespace tarnwick::test {
namespace {

class ScratchCopyTest : public StoreFixture {
protected:
    // The base class has already made dir, so TMPDIR can name a folder in it. The folder itself
    // must exist before a test copies, since a copy does not make it.
    ScratchCopyTest() : tmp_("TMPDIR", dir / "tmp") { ::mkdir((dir / "tmp").c_str(), 0700); }

    std::vector<std::string> scratchFolders() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    ScopedEnv tmp_;
};

TEST_F(ScratchCopyTest, ACopySeesTheStoreIncludingItsLogAndLeavesItAlone) {
    store().addHot({{"/s/a", 1}, {"/s/b", 2}}, true);
    store().markCompressed("/s/c", 500);
    store().setMeta("k", "v");
    auto copy = StateStore::scratchCopy(dbPath, environment());
    ASSERT_TRUE(copy.store);
    EXPECT_EQ(copy.store->totals(), store().totals());
    EXPECT_EQ(copy.store->meta("k"), "v");
    // Same hash key: the copy answers for the same paths.
    EXPECT_TRUE(copy.store->isTrackedCompressed("/s/c"));

    const auto folders = scratchFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].rfind("tarnwick-estimate-", 0), 0u);
    const std::string uuid = folders[0].substr(std::string("tarnwick-estimate-").size());
    // 36 characters are the 32 hexadecimal digits and 4 hyphens of a UUID's text form; the next
    // check wants its letters in upper case.
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "tmp/" + folders[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(copy.store->path(), dir / "tmp/" + folders[0] + "/state.sqlite");

    copy.store->addHot({{"/s/only-in-copy", 3}}, true);
    EXPECT_FALSE(store().hotAt("/s/only-in-copy"));
    // The store goes before its folder, so that its connection is closed when the files are
    // deleted.
    copy.store.reset();
    copy.remove();
    EXPECT_TRUE(scratchFolders().empty());
}

// The copy is read beside the running engine through the store's one index,
// the one beside the database.
TEST_F(ScratchCopyTest, ACopyReadsTheLiveStoreThroughItsOneIndex) {
    store().markCompressed("/s/c", 500);
    ASSERT_TRUE(entryExists(dbPath + "-wal"));
    auto copy = StateStore::scratchCopy(dbPath, environment());
    EXPECT_EQ(WalIndexVfs::indexPath(dbPath), dbPath + "-shm");
    EXPECT_TRUE(copy.store->isTrackedCompressed("/s/c"));
    store().markCompressed("/s/d", 700);
    // 500 bytes from before the copy and 700 written while it is open: the copy does not keep the
    // live store from writing.
    EXPECT_EQ(store().totals().savedBytes, 1200);
    copy.store.reset();
    copy.remove();
}

TEST_F(ScratchCopyTest, ACopyOfAMissingDatabaseIsAnEmptyStore) {
    auto copy = StateStore::scratchCopy(dir / "absent.sqlite", environment());
    EXPECT_EQ(copy.store->totals(), Totals{});
    // Even with no source to copy from, the new store has a hash key and its tables, not just an
    // empty file.
    EXPECT_TRUE(copy.store->meta("hash_key"));
    EXPECT_EQ(scalar(*copy.store, "SELECT COUNT(*) FROM sqlite_master WHERE name='tracked'"), 1);
    copy.store.reset();
    copy.remove();
    copy.remove();  // errors are ignored
    EXPECT_TRUE(scratchFolders().empty());
}

TEST_F(ScratchCopyTest, AFailedCopyLeavesNoFolderBehind) {
    // The file opens but its bytes are no SQLite database, so the copy fails after a source was
    // found.
    const std::string junk = makeFile(dir.path(), "junk.sqlite", seededBytes(8192, 4));
    try {
        StateStore::scratchCopy(junk, environment());
        FAIL() << "copied";
    } catch (const SQLiteDB::Failure& failure) {
        EXPECT_EQ(failure.description(), "copy " + junk + ": file is not a database");
    }
    EXPECT_TRUE(scratchFolders().empty());

    // A source that cannot be opened at all.
    const std::string folder = dir / "a-folder.sqlite";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_THROW(StateStore::scratchCopy(folder, environment()), SQLiteDB::Failure);
    EXPECT_TRUE(scratchFolders().empty());
}

TEST_F(ScratchCopyTest, AFolderThatCannotBeMadeThrowsTheFileSystemsError) {
    // Covers the fixture's TMPDIR until the test ends. The parent folders are missing too, and the
    // last check shows that none of them is made.
    ScopedEnv missing("TMPDIR", dir / "no/such/tmp");
    EXPECT_THROW(StateStore::scratchCopy(dbPath, environment()), PosixError);
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

}  // namespace
}  // namespace tarnwick::test
