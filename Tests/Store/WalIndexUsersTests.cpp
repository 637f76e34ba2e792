#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "StoreFixture.hpp"
#include "Support/OtherUser.hpp"

namespace tarnwick::test {
namespace {

// The user whose store it is: the test user where there is one.
uid_t storeUser() {
    const passwd* entry = ::getpwnam("tarnwick-test");
    return entry ? entry->pw_uid : 4242;
}

// A process of another user, driven step by step: each line sent runs the
// step of that number and answers with its result (one byte).
class UserProcess {
public:
    using Step = std::function<int(int)>;

    UserProcess(uid_t user, Step step) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0) {
                ::_exit(4);
            }
            for (char n = 0; ::read(toChild[0], &n, 1) == 1;) {
                const char answer = static_cast<char>(step(n));
                if (::write(fromChild[1], &answer, 1) != 1) break;
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        to_ = toChild[1];
        from_ = fromChild[0];
    }
    ~UserProcess() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    // The step's answer, or -1 when the process is gone.
    int run(int step) {
        const char n = static_cast<char>(step);
        char answer = 0;
        if (::write(to_, &n, 1) != 1 || ::read(from_, &answer, 1) != 1) return -1;
        return answer;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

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
TEST_F(WalIndexUsersAsRoot, AForeignFileAtTheIndexsOldNameChangesNothing) {
    if (::geteuid() != 0) {
        if (runningInCI()) FAIL() << "needs root to play two users";
        GTEST_SKIP() << "needs root to play two users";
    }
    const uid_t user = storeUser();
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
        UserProcess first(user, [&](int) {
            try {
                std::shared_ptr<StateStore> held;
                StateStore& s = store(held);
                std::lock_guard hold(s.lock());
                s.db().exec("CREATE TABLE filler(n INTEGER)");
                return 0;
            } catch (const std::exception&) {
                return 1;
            }
        });
        ASSERT_EQ(first.run(0), 0);
    }
    struct stat db {};
    ASSERT_EQ(::stat(dbPath.c_str(), &db), 0);
    char oldName[96];
    std::snprintf(oldName, sizeof oldName, "/dev/shm/tarnwick-index-%llx-%llx",
                  static_cast<unsigned long long>(db.st_dev), static_cast<unsigned long long>(db.st_ino));
    const std::string squatted = oldName;

    // Another user puts a file of theirs at the name of the index.
    UserProcess other(otherUser, [&](int step) {
        if (step == 0) {
            const int fd = ::open(squatted.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) return 1;
            ::close(fd);
            return 0;
        }
        return ::unlink(squatted.c_str()) == 0 ? 0 : 1;
    });
    ASSERT_EQ(other.run(0), 0);

    UserProcess watch(user, storeSteps(1));
    ASSERT_EQ(watch.run(0), 0);
    ASSERT_EQ(watch.run(1), 0);
    // The other user takes the file away again; a command opens the store next.
    ASSERT_EQ(other.run(1), 0);
    UserProcess command(user, storeSteps(2));
    ASSERT_EQ(command.run(0), 0);
    EXPECT_EQ(command.run(2), 1);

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
