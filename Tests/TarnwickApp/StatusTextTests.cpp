/*
 * Checks the status line's wording and the short form of its counts. Each case of the first table
 * starts from a default StatusText, changes a few fields and compares the resulting text, so
 * together the cases fix which condition wins when several hold. The second table checks the
 * number format by itself, at the values where rounding or the unit changes.
 */
#include <gtest/gtest.h>

#include "StatusText.hpp"

namespace tarnwick::test {
namespace {

// A finished estimate with both totals known, which is what "Estimate ready" needs. Cases start
// from it and alter one or two fields to show what each does to the text.
StatusText quickDone(std::int64_t visited) {
    StatusText s;
    s.quickPresent = true;
    s.quickDone = true;
    s.quickVisited = visited;
    s.dedupBytesPresent = true;
    s.wasteTotalPresent = true;
    return s;
}

TEST(StatusText, FirstMatchingRuleGivesTheText) {
    struct Case {
        const char* name;
        std::function<void(StatusText&)> state;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"failure wins over everything",
         [](StatusText& s) {
             // All three conditions are set at once, so the case fails if finishing or paused is
             // tested before the failure.
             s.engineFailure = "rollback failed";
             s.finishing = true;
             s.paused = true;
         },
         "Stopped: rollback failed"},
        {"finishing", [](StatusText& s) { s.finishing = true; s.paused = true; }, "Finishing…"},
        {"paused", [](StatusText& s) { s.paused = true; s.activity = EngineActivity::scanning; }, "Paused"},
        {"estimate running",
         [](StatusText& s) {
             s.quickPresent = true;
             s.quickVisited = 12345;
         },
         "Looking at your files… 12.3K so far"},
        {"estimate running, small count",
         [](StatusText& s) {
             s.quickPresent = true;
             s.quickVisited = 9999;
         },
         "Looking at your files… 9,999 so far"},
        {"estimate ready", [](StatusText& s) { s = quickDone(2500); }, "Estimate ready · 2,500 items looked at"},
        {"estimate done, duplicate total unknown",
         [](StatusText& s) {
             // A missing duplicate total holds back the ready text, unless duplicates are switched
             // off, as a later case shows.
             s = quickDone(10);
             s.dedupBytesPresent = false;
         },
         "Checking for more ways to free space…"},
        {"estimate done, duplicate work in progress",
         [](StatusText& s) {
             s = quickDone(10);
             s.dedupProgressPresent = true;
         },
         "Checking for more ways to free space…"},
        {"estimate done, duplicates off and no duplicate total",
         [](StatusText& s) {
             s = quickDone(10);
             s.dedupMode = DedupMode::off;
             s.dedupBytesPresent = false;
         },
         "Estimate ready · 10 items looked at"},
        {"estimate done, cleanup total unknown",
         [](StatusText& s) {
             s = quickDone(10);
             s.wasteTotalPresent = false;
         },
         "Checking for more ways to free space…"},
        {"estimate done but scanning goes on with the activity",
         [](StatusText& s) {
             s = quickDone(10);
             // Activity outranks the finished estimate, and so does a wait reason in the next
             // case.
             s.activity = EngineActivity::scanning;
         },
         "Scanning your files (dry run)"},
        {"estimate done but waiting shows the wait text",
         [](StatusText& s) {
             s = quickDone(10);
             s.waitReason = "on battery";
         },
         "Waiting: on battery"},
        {"estimate of no interest outside dry run",
         [](StatusText& s) {
             s = quickDone(10);
             // Dry run is on by default, as the idle case shows; with it off the finished estimate
             // is ignored and the suffix goes too.
             s.dryRun = false;
         },
         "Idle, watching for cold files"},
        {"idle dry run", [](StatusText&) {}, "Idle, watching for cold files (dry run)"},
        {"idle waiting, without the dry-run suffix",
         [](StatusText& s) { s.waitReason = "outside active hours"; }, "Waiting: outside active hours"},
        {"idle with only recently changed files",
         [](StatusText& s) {
             s.dryRun = false;
             // The cooldown text needs recently changed files and none queued; one queued file in
             // the next case brings back the idle text.
             s.hot = 3;
         },
         "Waiting: cooldown (3 files recently changed)"},
        {"idle with queued files shows no cooldown",
         [](StatusText& s) {
             s.queued = 1;
             s.hot = 3;
         },
         "Idle, watching for cold files (dry run)"},
        {"scanning in dry run", [](StatusText& s) { s.activity = EngineActivity::scanning; },
         "Scanning your files (dry run)"},
        {"compressing, wait reason ignored while busy",
         [](StatusText& s) {
             s.dryRun = false;
             s.activity = EngineActivity::compressing;
             s.waitReason = "on battery";
         },
         "Compressing cold files"},
        {"paused activity with settings not paused reads idle",
         [](StatusText& s) {
             s.dryRun = false;
             // Only the `paused` flag gives "Paused"; the activity of that name reads as idle.
             s.activity = EngineActivity::paused;
         },
         "Idle, watching for cold files"},
    };
    for (const auto& c : cases) {
        // A fresh object for each case, so no field carries over from the one before.
        StatusText status;
        c.state(status);
        EXPECT_EQ(status.text(), c.text) << c.name;
    }
}

// Counts below 10,000 are written in full with separators. Above that they are rounded to one
// decimal and a zero decimal is dropped: 10,049 is 10.049 thousand, so "10K", while 10,050 rounds
// up to "10.1K". Rounding can also change the unit: 999,949 stays "999.9K", but 999,950 would
// round to 1000K and becomes "1M".
TEST(StatusText, CountsTurnCompactAboveNineThousandNineHundredNinetyNine) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0"},         {999, "999"},     {9999, "9,999"},   {10000, "10K"},   {10049, "10K"},
        {10050, "10.1K"}, {123456, "123.5K"}, {999949, "999.9K"}, {999950, "1M"}, {2500000, "2.5M"},
        {3000000000, "3B"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(formatCount(count), text) << count;
}

}  // namespace
}  // namespace tarnwick::test
