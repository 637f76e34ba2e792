#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "StoreFixture.hpp"
#include "Support/OtherUser.hpp"
#include "Support/SteppedProcess.hpp"

namespace tarnwick::test {
namespace {

// The user whose store it is: one of its own, so that no process of another
// test has anything of it on the memory file system.
constexpr uid_t storeUser = 4243;

std::int64_t rows(StateStore& s) {
    std::lock_guard hold(s.lock());
    std::int64_t n = -1;
    s.db().query("SELECT COUNT(*) FROM filler", {}, [&](const SQLiteDB::Row& row) { n = row.integer(0); });
    return n;
}

bool addRow(StateStore& s, int n) {
    try {
        std::lock_guard hold(s.lock());
        s.db().run("INSERT INTO filler(n) VALUES(?)", {n});
        return true;
    } catch (const SQLiteDB::Failure&) {
        return false;
    }
}

class WalIndexUsersAsRoot : public StoreFixture {};

// Playing the store's owner and another user on one machine needs root.
TEST_F(WalIndexUsersAsRoot, WhatAnotherUserPutsOnTheMemoryFileSystemChangesNothing) {
    if (::geteuid() != 0) {
        if (runningInCI()) FAIL() << "needs root to play two users";
        GTEST_SKIP() << "needs root to play two users";
    }
    const uid_t user = storeUser;
    ASSERT_EQ(::chown(dir.path().c_str(), user, user), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    const auto store = [this](std::shared_ptr<StateStore>& held) -> StateStore& {
        if (!held) held = std::make_shared<StateStore>(dbPath, StoreEnvironment{});
        return *held;
    };
    // Step 0 opens the store (a watch, then a command); 1 adds a row; 2
    // answers the number of rows; 3 closes the store.
    const auto storeSteps = [&store](int base) {
        auto held = std::make_shared<std::shared_ptr<StateStore>>();
        return [&store, held, base](int step) {
            try {
                switch (step) {
                    case 0: return rows(store(*held)) >= 0 ? 0 : 1;
                    case 1: return addRow(store(*held), base) ? 0 : 1;
                    case 2: return static_cast<int>(rows(store(*held)));
                    case 3: held->reset(); return 0;
                }
            } catch (const std::exception&) {
            }
            return 99;
        };
    };
    {
        SteppedProcess first([&](int) {
            try {
                std::shared_ptr<StateStore> held;
                StateStore& s = store(held);
                std::lock_guard hold(s.lock());
                s.db().exec("CREATE TABLE filler(n INTEGER)");
                return 0;
            } catch (const std::exception&) {
                return 1;
            }
        }, user);
        ASSERT_EQ(first.run(0), 0);
    }
    struct stat db {};
    ASSERT_EQ(::stat(dbPath.c_str(), &db), 0);
    char oldName[96];
    std::snprintf(oldName, sizeof oldName, "/dev/shm/tarnwick-index-%llx-%llx",
                  static_cast<unsigned long long>(db.st_dev), static_cast<unsigned long long>(db.st_ino));
    const std::string squatted = oldName;
    const std::string folder = "/dev/shm/tarnwick-" + std::to_string(user);

    // Another user puts a file of theirs at an old name of the index, and a
    // folder of theirs, open to all, at the name of the user's own folder.
    SteppedProcess other([&](int step) {
        if (step == 0) {
            const int fd = ::open(squatted.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) return 1;
            ::close(fd);
            return ::mkdir(folder.c_str(), 0777) == 0 && ::chmod(folder.c_str(), 0777) == 0 ? 0 : 1;
        }
        return ::unlink(squatted.c_str()) == 0 && ::rmdir(folder.c_str()) == 0 ? 0 : 1;
    }, otherUser);
    ASSERT_EQ(other.run(0), 0);

    SteppedProcess watch(storeSteps(1), user);
    ASSERT_EQ(watch.run(0), 0);
    ASSERT_EQ(watch.run(1), 0);
    // The other user takes the file away again; a command opens the store next.
    ASSERT_EQ(other.run(1), 0);
    SteppedProcess command(storeSteps(2), user);
    ASSERT_EQ(command.run(0), 0);
    EXPECT_EQ(command.run(2), 1);
    EXPECT_TRUE(entryExists(dbPath + "-shm"));

    // Each sees what the other commits: they share one index.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(watch.run(1), 0);
        EXPECT_EQ(command.run(2), 2 + 2 * round);
        EXPECT_EQ(command.run(1), 0);
        EXPECT_EQ(watch.run(2), 3 + 2 * round);
    }
    EXPECT_EQ(watch.run(3), 0);
    EXPECT_EQ(command.run(3), 0);
    ::unlink(squatted.c_str());
    ::rmdir(folder.c_str());

    auto s = open();
    std::string integrity;
    {
        std::lock_guard hold(s->lock());
        s->db().query("PRAGMA integrity_check", {}, [&](const SQLiteDB::Row& row) { integrity = row.text(0); });
    }
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(rows(*s), 7);
}

}  // namespace
}  // namespace tarnwick::test
