#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "Engine/Core.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Platform/PosixError.hpp"
#include "Store/SQLiteDB.hpp"
#include "Store/StateStore.hpp"
#include "Support/LoopVolume.hpp"
#include "Support/TestVolumes.hpp"
#include "Support/VolumeFiller.hpp"

namespace tarnwick {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A support folder on a volume with not one block left: the start-up says the
// disk is full, in words, whichever step met it. The volume is one of its
// own: a full shared test volume would fail the tests that run beside it.
TEST(CoreAsRoot, AFullDiskIsSaidInWordsAtStartUp) {
    test::LoopVolume loop;
    const auto volume = test::LoopVolume::mount(loop, "mkfs.btrfs -q -f", 256);
    if (!volume) {
        if (test::runningInCI()) FAIL() << "a btrfs loop volume cannot be mounted";
        GTEST_SKIP() << "needs root to mount a btrfs loop volume of its own";
    }
    struct Case {
        std::string name;
        bool storeThere;  // a store made before the disk filled
    };
    const std::vector<Case> cases = {{"a new store", false}, {"a store made before", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base(*volume);
        ScopedEnv home("HOME", base.path());
        ScopedEnv support("TARNWICK_SUPPORT_DIR", base / "support");
        std::filesystem::create_directories(base / "support");
        std::filesystem::create_directories(base / "fill");
        if (c.storeThere) {
            StateStore made(TarnwickPaths::stateDatabase());
        }
        test::VolumeFiller filler(base / "fill");
        ASSERT_TRUE(filler.full());
        try {
            Core core;
            // A store made before may open without a write: nothing to say then.
            EXPECT_TRUE(c.storeThere) << "opened on a full disk";
        } catch (const Core::StateUnavailable& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Tarnwick cannot open its state: the disk that holds " + base / "support" + " is full");
        }
    }
}

// Each error that means no room is said so; others as they are.
TEST(Core, OpeningErrorsOfAFullDiskAreSaidSo) {
    TempDir base;
    ScopedEnv support("TARNWICK_SUPPORT_DIR", base / "support");
    const std::string full = "the disk that holds " + base / "support" + " is full";
    EXPECT_EQ(Core::openingError(SQLiteDB::Failure("PRAGMA busy_timeout=5000: database or disk is full", SQLITE_FULL)),
              full);
    EXPECT_EQ(Core::openingError(PosixError("create folder " + base / "support", ENOSPC)), full);
    const PosixError denied("create folder " + base / "support", EACCES);
    EXPECT_EQ(Core::openingError(denied), denied.what());
    EXPECT_EQ(Core::openingError(SQLiteDB::Failure("open x: unable to open database file", SQLITE_CANTOPEN)),
              "open x: unable to open database file");
}

}  // namespace
}  // namespace tarnwick
