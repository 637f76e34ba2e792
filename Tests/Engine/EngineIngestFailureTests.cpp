#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "EngineFixture.hpp"
#include "Store/SQLiteDB.hpp"

namespace tarnwick::test {
namespace {

constexpr const char* injected = "injected fault";

// Makes one kind of write to one table of the state database fail until
// healed: a trigger created on the store's own connection. SQLite prepares
// the store's cached statements again after the schema change, so they meet it.
class FailingWrites {
public:
    FailingWrites(StateStore& store, const std::string& operation, const std::string& table)
        : store_(store), name_("failing_" + table + "_" + operation) {
        run("CREATE TRIGGER " + name_ + " BEFORE " + operation + " ON " + table + " BEGIN SELECT RAISE(ABORT, '" +
            injected + "'); END");
    }
    ~FailingWrites() { heal(); }
    FailingWrites(const FailingWrites&) = delete;
    FailingWrites& operator=(const FailingWrites&) = delete;

    void heal() { run("DROP TRIGGER IF EXISTS " + name_); }

private:
    void run(const std::string& sql) {
        std::lock_guard hold(store_.lock());
        store_.db().exec(sql);
    }
    StateStore& store_;
    std::string name_;
};

// The failure lines of the log for one operation: "state write failed (" +
// subject + "): " + the database's error text, which ends in the trigger's message.
std::vector<std::string> failureSubjects(EngineWorld& world) {
    std::vector<std::string> subjects;
    const std::string head = "state write failed (";
    for (const auto& line : world.logLinesStartingWith(head)) {
        const auto close = line.find("): ");
        EXPECT_NE(close, std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(std::string(": ") + injected)) << line;
        if (close != std::string::npos) subjects.push_back(line.substr(head.size(), close - head.size()));
    }
    return subjects;
}

// ---- a failed hot-queue write retains the batch ----

TEST(EngineIngestFailure, AFailedBatchIsRetainedUntilMoreThan5000EventsWait) {
    struct Case {
        const char* name;
        std::vector<int> failing;  // sizes of the batches whose hot-queue write fails, in order
        int next;                  // size of the batch that follows with writes working again
        bool kept;                 // the failed batches' events are applied with it
    };
    const Case cases[] = {
        {"a failed batch of 10, then one of 3", {10}, 3, true},
        {"exactly 5000 events waiting are kept", {2500, 2500}, 3, true},
        {"three failed batches of 2000 are discarded", {2000, 2000, 2000}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld world;
        Engine& engine = world.make();
        ingest(engine, {FileEvent{"", false, 500}});
        ASSERT_EQ(world.store->meta("last_event_id"), "500");

        // Batch k changes its own ten files over and over; the failed batches
        // carry the largest identifiers, so the stored one tells whose it is.
        std::vector<std::vector<std::string>> groups;
        const auto batch = [&](int size, std::uint64_t firstID) {
            std::vector<std::string> group;
            for (int i = 0; i < std::min(size, 10); ++i) {
                group.push_back(world.textFile("b" + std::to_string(groups.size()) + "-" + std::to_string(i) + ".txt",
                                               8000));
            }
            std::vector<FileEvent> events;
            for (int i = 0; i < size; ++i) {
                events.push_back(FileEvent{group[static_cast<std::size_t>(i) % group.size()], false,
                                           firstID + static_cast<std::uint64_t>(i)});
            }
            groups.push_back(group);
            return events;
        };

        std::uint64_t largestFailed = 0;
        std::vector<std::string> expectedSubjects;
        int waiting = 0;
        {
            FailingWrites failing(*world.store, "INSERT", "hot");
            for (std::size_t k = 0; k < c.failing.size(); ++k) {
                const auto events = batch(c.failing[k], 1'000'000 + 10'000 * k);
                largestFailed = std::max(largestFailed, events.back().eventID);
                ingest(engine, events);
                // Every retained event is tried again, in front of the new ones.
                waiting += c.failing[k];
                expectedSubjects.push_back("mark hot " + std::to_string(waiting) + " files");
                EXPECT_EQ(world.store->meta("last_event_id"), "500");
            }
            EXPECT_EQ(world.store->totals().hot, 0);
        }
        EXPECT_EQ(failureSubjects(world), expectedSubjects);

        world.clock->advance(30);
        ingest(engine, batch(c.next, 600));
        const std::size_t nextGroup = groups.size() - 1;
        for (std::size_t k = 0; k < groups.size(); ++k) {
            for (const auto& path : groups[k]) {
                if (k == nextGroup || c.kept) {
                    EXPECT_EQ(world.store->hotAt(path), world.now()) << path;
                } else {
                    EXPECT_FALSE(world.store->hotAt(path)) << path;
                }
            }
        }
        if (c.kept) {
            EXPECT_EQ(world.store->meta("last_event_id"), std::to_string(largestFailed));
            ingest(engine, {FileEvent{"", false, 3'000'000}});
            EXPECT_EQ(world.store->meta("last_event_id"), "3000000");
        } else {
            // Held for the rest of the run: the next start replays from here.
            EXPECT_EQ(world.store->meta("last_event_id"), "500");
            ingest(engine, batch(2, 3'000'000));
            ingest(engine, {FileEvent{"", false, 3'000'100}});
            EXPECT_EQ(world.store->hotAt(groups.back().front()), world.now());
            EXPECT_EQ(world.store->meta("last_event_id"), "500");
        }
        EXPECT_EQ(failureSubjects(world).size(), expectedSubjects.size());
    }
}

// ---- a failed removal or churn note retains the batch ----

TEST(EngineIngestFailure, AFailedRemovalOrChurnNoteIsLoggedAndAppliedWithTheNextBatch) {
    struct Case {
        const char* name;
        const char* operation;  // as the log line names it
        const char* trigger;    // the write that fails: operation and table
        const char* table;
    };
    const Case cases[] = {
        {"removal", "remove", "DELETE", "hot"},
        {"churn note", "note churn", "INSERT", "tracked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld world;
        Engine& engine = world.make();
        ingest(engine, {FileEvent{"", false, 500}});

        const bool removal = std::string(c.operation) == "remove";
        std::string path;
        if (removal) {
            path = world.files + "/gone.txt";
            world.markHot({path}, world.now() - 100);
        } else {
            // Compressed by this program, now written again without the flag.
            path = world.textFile("churned.txt");
            world.store->markCompressed(path, 1000);
        }
        const std::string other = world.textFile("other.txt", 8000);
        const std::string churnLine = "churn: " + path + " came back decompressed";

        {
            FailingWrites failing(*world.store, c.trigger, c.table);
            ingest(engine, {FileEvent{path, removal, 700}, FileEvent{other, false, 701}});
            EXPECT_EQ(failureSubjects(world), std::vector<std::string>{std::string(c.operation) + " " + path});
            EXPECT_EQ(world.store->meta("last_event_id"), "500");
            if (removal) {
                EXPECT_TRUE(world.store->hotAt(path));
            } else {
                // The churn line is written even though the note failed.
                EXPECT_EQ(world.logLinesStartingWith("churn: "), std::vector<std::string>{churnLine});
                EXPECT_TRUE(world.store->isTrackedCompressed(path));
            }
            // The rest of the batch was stored; only the event identifier waits.
            EXPECT_EQ(world.store->hotAt(other), world.now());
        }

        world.clock->advance(30);
        ingest(engine, {FileEvent{"", false, 702}});
        EXPECT_EQ(world.store->meta("last_event_id"), "702");
        EXPECT_EQ(failureSubjects(world).size(), 1u);
        if (removal) {
            EXPECT_FALSE(world.store->hotAt(path));
        } else {
            // Applied again: noted, and logged once more.
            EXPECT_EQ(world.logLinesStartingWith("churn: "), (std::vector<std::string>{churnLine, churnLine}));
            EXPECT_FALSE(world.store->isTrackedCompressed(path));
            const auto row = world.store->file(path);
            ASSERT_TRUE(row);
            EXPECT_GT(row->backoffUntil, world.now());
        }
        EXPECT_EQ(world.store->hotAt(other), world.now());
    }
}

}  // namespace
}  // namespace tarnwick::test
