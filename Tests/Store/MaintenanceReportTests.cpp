/*
 * Checks the plain value that a maintenance run returns and the two texts made from it: the
 * summary line from summary() and the message from CompactText::message(). No store is opened.
 * Each test fills in fields by hand, and the text tests compare whole strings, so a change in
 * wording, field order or rounding shows up here.
 */
#include <gtest/gtest.h>

#include "Store/CompactText.hpp"
#include "Store/MaintenanceReport.hpp"

namespace tarnwick {
namespace {

TEST(MaintenanceReport, StartsWithTheDocumentedDefaults) {
    const MaintenanceReport report;
    EXPECT_TRUE(report.completed);
    EXPECT_FALSE(report.dryRun);
    EXPECT_FALSE(report.compactNote);
    // One sum covers the eight counters: a single default other than zero would move it.
    EXPECT_EQ(report.hotRemoved + report.dirsRemoved + report.trackedRemoved + report.backoffDecayed +
                  report.classesRemoved + report.patternsDecayed + report.patternsRemoved + report.journalFilesRemoved,
              0);
    EXPECT_EQ(report.bytesFreed + report.bytesBefore + report.bytesAfter + report.logRotatedBytes, 0);
}

TEST(MaintenanceReport, SummaryTexts) {
    MaintenanceReport twelve;
    twelve.hotRemoved = 12;
    twelve.seconds = 0.35;

    // The counters run from 1 to 8, so two fields swapped in the text would show.
    MaintenanceReport everything;
    everything.hotRemoved = 1;
    everything.dirsRemoved = 2;
    everything.trackedRemoved = 3;
    everything.backoffDecayed = 4;
    everything.classesRemoved = 5;
    everything.patternsDecayed = 6;
    everything.patternsRemoved = 7;
    everything.journalFilesRemoved = 8;
    everything.logRotatedBytes = 5242881;
    everything.bytesFreed = 1234567;
    // The summary prints two decimals: 12.345 becomes 12.35, and 0.004 in the dry run becomes
    // 0.00.
    everything.seconds = 12.345;
    everything.completed = false;
    everything.compactNote = "full vacuum skipped: not enough free disk space for a copy of the database";

    MaintenanceReport dry;
    dry.dryRun = true;
    dry.bytesFreed = 409600;
    dry.seconds = 0.004;

    const struct {
        MaintenanceReport report;
        const char* summary;
    } cases[] = {
        {twelve,
         "maintenance: hot rows 12, directories 0, tracked rows 0, backoff levels decayed 0, classes 0, patterns "
         "decayed 0 removed 0, journal files 0, log rotated 0 bytes; freed 0 bytes in 0.35 s"},
        {everything,
         "maintenance: hot rows 1, directories 2, tracked rows 3, backoff levels decayed 4, classes 5, patterns "
         "decayed 6 removed 7, journal files 8, log rotated 5242881 bytes; freed 1234567 bytes in 12.35 s (stopped "
         "early); full vacuum skipped: not enough free disk space for a copy of the database"},
        {dry,
         "maintenance (dry run, would remove): hot rows 0, directories 0, tracked rows 0, backoff levels decayed 0, "
         "classes 0, patterns decayed 0 removed 0, journal files 0, log rotated 0 bytes; freed 409600 bytes in "
         "0.00 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.report.summary(), c.summary);
}

TEST(CompactText, MessagesNameTheSizesBeforeAndAfter) {
    MaintenanceReport done;
    // Sizes are shown in decimal units: 12'500'000 bytes read as 12.5 MB, and 4'000'000 as 4 MB
    // without a trailing ".0".
    done.bytesBefore = 12'500'000;
    done.bytesAfter = 4'000'000;
    MaintenanceReport noted = done;
    noted.compactNote = "full vacuum skipped: not enough free disk space for a copy of the database";
    // Copied from noted, so it carries both a note and the stop. The expected text shows that the
    // stop wins and the note is left out.
    MaintenanceReport stopped = noted;
    stopped.completed = false;
    // Both sizes stay 0, which is written "Zero KB" rather than "0 KB".
    MaintenanceReport empty;

    const struct {
        MaintenanceReport report;
        const char* text;
    } cases[] = {
        {done, "Done: 12.5 MB \u2192 4 MB"},
        {noted,
         "Cleaned up, but full vacuum skipped: not enough free disk space for a copy of the database. 12.5 MB \u2192 4 "
         "MB"},
        {stopped, "Stopped early (paused or quitting); the database is unchanged by the vacuum. 12.5 MB \u2192 4 MB"},
        {empty, "Done: Zero KB \u2192 Zero KB"},
    };
    for (const auto& c : cases) EXPECT_EQ(CompactText::message(c.report), c.text);
}

}  // namespace
}  // namespace tarnwick
