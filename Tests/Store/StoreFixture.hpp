/*
 * Gives each store test a folder, a clock, a log and environment variables of its own, so that no
 * test touches the user's real store. The store is opened at the first call of store() and kept
 * until closeStore(), which lets a test change files on disk between two openings; open() adds
 * further connections to the same database.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Clock.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Store/StateStore.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

// A store in a temporary folder with a virtual clock and a log of its own.
class StoreFixture : public ::testing::Test {
protected:
    static constexpr double startTime = 1'700'000'000.0;

    StoreFixture()
        : home_("HOME", dir.path()),
          tz_("TZ", "UTC"),
          support_("TARNWICK_SUPPORT_DIR", dir / "support"),
          clock(std::make_shared<VirtualClock>(startTime)),
          log(std::make_unique<TarnwickLog>(dir / "test.log")),
          dbPath(dir / "support/state.sqlite") {}

    StoreEnvironment environment() {
        StoreEnvironment env;
        env.clock = clock;
        env.log = log.get();
        // Tests set room to choose the answer and read roomAsked to see how often the store asked.
        env.hasRoomToVacuum = [this](const std::string&) {
            ++roomAsked;
            return room;
        };
        return env;
    }

    std::shared_ptr<StateStore> open() { return std::make_shared<StateStore>(dbPath, environment()); }

    StateStore& store() {
        if (!store_) store_ = open();
        return *store_;
    }
    void closeStore() { store_.reset(); }

    // Each logged message, without its time stamp.
    std::vector<std::string> logLines() const {
        std::ifstream in(dir / "test.log");
        std::vector<std::string> lines;
        // The first 21 characters are cut off as the time stamp; a line of 21 or fewer stays
        // whole.
        std::string line;
        while (std::getline(in, line)) lines.push_back(line.size() > 21 ? line.substr(21) : line);
        return lines;
    }

    static std::int64_t scalar(StateStore& s, const std::string& sql) {
        std::lock_guard hold(s.lock());
        // Stays -1 when the query gives no row; with several rows the last one wins.
        std::int64_t value = -1;
        s.db().query(sql, {}, [&](const SQLiteDB::Row& row) { value = row.integer(0); });
        return value;
    }

    static void exec(StateStore& s, const std::string& sql) {
        std::lock_guard hold(s.lock());
        s.db().exec(sql);
    }

    TempDir dir;

private:
    ScopedEnv home_;
    ScopedEnv tz_;
    ScopedEnv support_;

protected:
    std::shared_ptr<VirtualClock> clock;
    std::unique_ptr<TarnwickLog> log;
    std::string dbPath;
    bool room = true;
    int roomAsked = 0;

private:
    // Declared last and so destroyed first: the environment it was given points to the log and to
    // this fixture's members.
    std::shared_ptr<StateStore> store_;
};

}  // namespace tarnwick::test
