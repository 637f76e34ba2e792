/*
 * Checks the model behind a duplicates window against a fake backend whose report, clock, mode and
 * running flags are plain fields. A test fills those fields, calls reload(), refreshActivity() or
 * refreshNow() so the model takes them in, then reads the selection, banner, status and subtitle.
 * A replacement runs in two halves: replaceSelected() asks through the confirm callback and hands
 * the pairs to the backend, and the model stays in its replacing state until the test calls
 * answer() with results. The scan time of a report decides whether a reload keeps the user's ticks
 * or ticks everything again, so many expectations depend on it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QLocale>
#include <QSignalSpy>

#include "DuplicatesModel.hpp"
#include "FakeDuplicatesBackend.hpp"
#include "Foundation/ByteCountFormatter.hpp"

namespace tarnwick::test::duplicates_model {
namespace {

// 64 bits wide because products such as 4'200 * MB, which is 4,200,000,000, do not fit in 32 bits.
constexpr std::int64_t MB = 1'000'000;
// 2026-12-15 04:29 UTC; the tests run with TZ=UTC.
constexpr std::int64_t scanTime = 1'797'308'940;

// Expected texts take their sizes from the same formatter, so the tests pin the number of bytes
// shown and not how a size is written.
std::string size(std::int64_t bytes) { return ByteCountFormatter::fileSize(bytes); }

using Paths = std::set<std::string>;

// Three groups: a.bin with two copies, b.bin with one, c.bin with three.
DedupReport threeGroups(std::int64_t scannedAt) {
    // The size is that of one file, so the six copies add up to 2 * 3 + 2 + 3 * 1 = 11 MB. Sources
    // are not copies and add nothing. The tests below rely on these sums and on the group order a,
    // b, c.
    return dedupReport({dedupGroup("/d/a.bin", {"/d/a1.bin", "/d/a2.bin"}, 3 * MB),
                        dedupGroup("/d/b.bin", {"/d/b1.bin"}, 2 * MB),
                        dedupGroup("/d/c.bin", {"/d/c1.bin", "/d/c2.bin", "/d/c3.bin"}, 1 * MB)},
                       scannedAt);
}

// The same report without the given copies.
DedupReport without(DedupReport report, const Paths& gone) {
    // The report came in by value, so the removal leaves the caller's own report as it was. The
    // scan time stays, which makes the model treat the result as the same check with fewer copies.
    report.remove(gone);
    return report;
}

// The backend must be declared before the model: members are built in this order and destroyed in
// reverse, so the model's reference to the backend holds for its whole life.
class DuplicatesModelTest : public ::testing::Test {
protected:
    FakeDuplicatesBackend backend;
    DuplicatesModel model{backend};
    // One entry for each question put to the user, as message and informative text. An empty list
    // proves that nothing was asked.
    std::vector<std::pair<std::string, std::string>> asked;
    // What the simulated user replies. The callback reads it at the moment of the question, so a
    // test may change it after SetUp().
    bool answer = true;

    void SetUp() override {
        // The default locale is shared by the whole process and shapes dates and grouped numbers
        // in the texts. The expected "Dec 15, 2026 4:29 AM" and "12,345" need US English, whatever
        // the machine is set to.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        model.confirm = [this](const std::string& message, const std::string& informative) {
            asked.emplace_back(message, informative);
            return answer;
        };
    }
    // Sets the C locale rather than whatever was there before, so a test that changes the default
    // itself has nothing to undo.
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

// A second model is built once the backend already holds a report. Its empty state therefore shows
// that the constructor loads nothing, not merely that there was nothing to load.
TEST_F(DuplicatesModelTest, StartsEmptyAndReadsNothingUntilReloaded) {
    backend.report = threeGroups(scanTime);
    DuplicatesModel fresh(backend);
    EXPECT_FALSE(fresh.report());
    EXPECT_TRUE(fresh.selected().empty());
    EXPECT_FALSE(fresh.running());
    EXPECT_FALSE(fresh.activity());
    EXPECT_FALSE(fresh.replacing());
    EXPECT_FALSE(fresh.banner());
}

// One row is two reloads with a user action between them.
struct ReloadCase {
    const char* name;
    std::optional<DedupReport> before;             // stored at the first reload
    std::function<void(DuplicatesModel&)> user;    // what the user changed then
    std::optional<DedupReport> after;              // stored at the second reload
    Paths expected;
};

TEST_F(DuplicatesModelTest, ReloadKeepsTheSelectionSound) {
    const Paths all = {"/d/a1.bin", "/d/a2.bin", "/d/b1.bin", "/d/c1.bin", "/d/c2.bin", "/d/c3.bin"};
    // The returned function captures the paths by value because it runs long after this call has
    // ended; a reference to the parameter would dangle by then.
    const auto untick = [](std::vector<std::string> paths) {
        return [paths](DuplicatesModel& m) {
            for (const auto& path : paths) m.setTicked(QString::fromStdString(path), false);
        };
    };
    // With an unchanged scan time the new selection is the old one cut down to the copies still
    // listed. In the second row, unticking b1 and c1 leaves a1, a2, c2 and c3; the stored report
    // then loses a1 and c3, so a2 and c2 remain. A different scan time, even 60 seconds later,
    // drops the old choice and ticks all six.
    const std::vector<ReloadCase> cases = {
        {"first reload ticks every copy", std::nullopt, [](DuplicatesModel&) {}, threeGroups(scanTime), all},
        {"same scan time: copies that left the report leave the selection, unticked stay unticked",
         threeGroups(scanTime), untick({"/d/b1.bin", "/d/c1.bin"}),
         without(threeGroups(scanTime), {"/d/a1.bin", "/d/c3.bin"}), Paths{"/d/a2.bin", "/d/c2.bin"}},
        {"same scan time: nothing is added", threeGroups(scanTime), untick({"/d/a1.bin"}), threeGroups(scanTime),
         Paths{"/d/a2.bin", "/d/b1.bin", "/d/c1.bin", "/d/c2.bin", "/d/c3.bin"}},
        {"same scan time: a path that was never listed goes",
         threeGroups(scanTime), [](DuplicatesModel& m) { m.setTicked("/elsewhere/x.bin", true); },
         threeGroups(scanTime), all},
        {"new scan time ticks every copy again, also unticked ones", threeGroups(scanTime),
         untick({"/d/a1.bin", "/d/b1.bin", "/d/c2.bin"}), threeGroups(scanTime + 60), all},
        {"no report empties the selection", threeGroups(scanTime), [](DuplicatesModel&) {}, std::nullopt, Paths{}},
        {"no report before or after", std::nullopt, [](DuplicatesModel&) {}, std::nullopt, Paths{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDuplicatesBackend fake;
        DuplicatesModel m(fake);
        fake.report = c.before;
        m.reload();
        // Must come after the first reload, which ticks all copies of a new report and would
        // overwrite an earlier choice.
        c.user(m);
        fake.report = c.after;
        m.reload();
        EXPECT_EQ(m.selected(), c.expected);
        EXPECT_EQ(m.report(), c.after);
    }
}

// The sum is taken over the copies in the report that are ticked, not over the selected paths, so
// a selection without a report is worth 0 bytes.
TEST_F(DuplicatesModelTest, SelectedBytesCountsTickedCopiesOfTheReportOnly) {
    EXPECT_EQ(model.selectedBytes(), 0);
    model.setSelected({"/d/a1.bin"});
    EXPECT_EQ(model.selectedBytes(), 0) << "no report";
    backend.report = threeGroups(scanTime);
    model.reload();
    EXPECT_EQ(model.selectedBytes(), 2 * 3 * MB + 2 * MB + 3 * MB);
    // Only a1 (3 MB) and c3 (1 MB) are copies in the report. /d/a.bin is listed too, but as a
    // source, and it frees nothing.
    model.setSelected({"/d/a1.bin", "/d/c3.bin", "/d/a.bin", "/not/listed"});
    EXPECT_EQ(model.selectedBytes(), 3 * MB + 1 * MB) << "sources and unlisted paths count nothing";
}

// The steps share one model, and each expected count depends on the step before it, so rows cannot
// be reordered or removed alone. The model counts as running when either the engine or the
// application's own task runs. A change of that flag alone is announced, as in the sixth step, and
// a change of activity and flag together gives one signal, as in the last.
TEST_F(DuplicatesModelTest, ActivityIsPublishedOnlyWhenItChanges) {
    QSignalSpy changes(&model, &DuplicatesModel::activityChanged);
    struct Step {
        const char* name;
        std::optional<DedupActivity> activity;
        bool engineRunning;
        bool task;
        bool running;
        int announced;
    };
    const std::vector<Step> steps = {
        {"nothing runs: no change", std::nullopt, false, false, false, 0},
        {"a walk starts", DedupActivity::walking(10), true, false, true, 1},
        {"the same walk", DedupActivity::walking(10), true, false, true, 0},
        {"the walk goes on", DedupActivity::walking(11), true, false, true, 1},
        {"waiting, engine idle", DedupActivity::waiting("Paused"), false, false, false, 1},
        {"the application's replacement runs", DedupActivity::waiting("Paused"), false, true, true, 1},
        {"all done", std::nullopt, false, false, false, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Drops the signals of earlier steps, so the count below belongs to this refresh alone.
        changes.clear();
        backend.activity = step.activity;
        backend.running = step.engineRunning;
        backend.task = step.task;
        model.refreshActivity();
        EXPECT_EQ(model.activity(), step.activity);
        EXPECT_EQ(model.running(), step.running);
        EXPECT_EQ(changes.count(), step.announced);
    }
}

// Another process (tarnwick watch) stores its checks and replacements and
// tells this one nothing: the periodic refresh of an open window takes each
// report as soon as it is stored, with the selection kept as a reload keeps
// it, and draws an unchanged report not again.
TEST_F(DuplicatesModelTest, TheRefreshTakesEachReportStoredElsewhere) {
    QSignalSpy reports(&model, &DuplicatesModel::reportChanged);
    model.reload();
    ASSERT_FALSE(model.report());
    const Paths all = {"/d/a1.bin", "/d/a2.bin", "/d/b1.bin", "/d/c1.bin", "/d/c2.bin", "/d/c3.bin"};
    struct Step {
        const char* name;
        std::optional<DedupReport> stored;
        std::function<void(DuplicatesModel&)> user;
        Paths selected;
        int announced;
    };
    // The selection carries over from row to row. Unticking b1 in the third step still shows in
    // the fourth: b1 is in that report, yet the result is a2, c1 and c2. The last step has a later
    // scan time, so all six are ticked again.
    const std::vector<Step> steps = {
        {"nothing stored yet", std::nullopt, {}, Paths{}, 0},
        {"a check stored", threeGroups(scanTime), {}, all, 1},
        {"the same report", threeGroups(scanTime), [](DuplicatesModel& m) { m.setTicked("/d/b1.bin", false); },
         Paths{"/d/a1.bin", "/d/a2.bin", "/d/c1.bin", "/d/c2.bin", "/d/c3.bin"}, 0},
        {"copies replaced elsewhere", without(threeGroups(scanTime), {"/d/a1.bin", "/d/c3.bin"}), {},
         Paths{"/d/a2.bin", "/d/c1.bin", "/d/c2.bin"}, 1},
        {"the next check", threeGroups(scanTime + 86400), {}, all, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Rows written with {} hold an empty std::function, and calling one throws
        // std::bad_function_call.
        if (step.user) step.user(model);
        // Cleared after the user's change and before the refresh, so the count covers the refresh
        // only.
        reports.clear();
        backend.report = step.stored;
        // The next check is moved together with the report, one day after its scan.
        backend.nextCheck = step.stored ? std::optional<double>(static_cast<double>(step.stored->scannedAt + 86400))
                                        : std::nullopt;
        model.refreshActivity();
        EXPECT_EQ(model.report(), step.stored);
        EXPECT_EQ(model.selected(), step.selected);
        EXPECT_EQ(reports.count(), step.announced);
        // Read by name through Qt's property system. Without a report the text still exists and
        // counts 0 groups.
        EXPECT_EQ(model.property("groupsText").toString().toStdString(),
                  "in " + std::to_string(step.stored ? step.stored->groupCount : 0) + " groups of identical files");
        // rfind with position 0 can match at the start alone, so it works as a starts-with test.
        // Comparing the two booleans checks both directions: the sentence is there when nothing is
        // stored and gone once a report is.
        EXPECT_EQ(model.subtitle().rfind("Not checked yet", 0) == 0, !step.stored) << model.subtitle();
    }
}

// An expected nullopt means no status at all, which is different from an empty text.
struct StatusCase {
    const char* name;
    std::function<void(FakeDuplicatesBackend&)> setUp;
    std::optional<std::string> expected;
};

TEST_F(DuplicatesModelTest, StatusSentence) {
    const std::string suggest = "Suggest: Tarnwick lists the copies; you choose what to replace.";
    // The sentences come in a fixed order: last check, next check, mode, then what was replaced so
    // far. Each but the mode is left out when it has nothing to say, and with the mode off the
    // whole status is absent. A scan time of 0 counts as never checked, so that report gives no
    // date.
    const std::vector<StatusCase> cases = {
        {"mode off: none, whatever the report holds",
         [](FakeDuplicatesBackend& b) {
             b.mode = DedupMode::off;
             b.report = threeGroups(scanTime);
             b.nextCheck = scanTime + 86400;
             b.saved = {4, 8 * MB};
         },
         std::nullopt},
        {"never checked, no next check, nothing replaced: only the mode",
         [](FakeDuplicatesBackend& b) { b.report = threeGroups(0); }, suggest},
        {"no report at all", [](FakeDuplicatesBackend&) {}, suggest},
        {"automatic in dry run",
         [](FakeDuplicatesBackend& b) { b.mode = DedupMode::automatic; },
         "Automatic, but dry run is on: nothing is replaced until you turn dry run off."},
        {"automatic for real",
         [](FakeDuplicatesBackend& b) {
             // Both fields are needed: the fake starts with dry run on, as the row above shows by
             // changing the mode alone.
             b.mode = DedupMode::automatic;
             b.dryRun = false;
         },
         "Automatic: each check replaces every copy listed here after a byte-by-byte comparison; recently changed "
         "copies wait."},
        {"last check, next check later, one copy replaced",
         [](FakeDuplicatesBackend& b) {
             // The clock stands 100 seconds after the scan, well before the next check, so the
             // next check is given as a date. 86400 seconds later is the same time on the
             // following day.
             b.report = threeGroups(scanTime);
             b.nextCheck = scanTime + 86400;
             b.clock = scanTime + 100;
             b.saved = {1, 3 * MB};
         },
         "Last check Dec 15, 2026 4:29 AM. Next check after Dec 16, 2026 4:29 AM, when the computer is idle. " +
             suggest + " So far 1 copy replaced, " + size(3 * MB) + " freed."},
        {"next check due: now; counts grouped",
         [](FakeDuplicatesBackend& b) {
             // A next check equal to the clock is already due, so the text says "now" and gives no
             // date.
             b.nextCheck = scanTime;
             b.clock = scanTime;
             b.saved = {12'345, 4'200 * MB};
         },
         "Next check now, when the computer is idle. " + suggest + " So far 12,345 copies replaced, " +
             size(4'200 * MB) + " freed."},
        {"nothing replaced yet: no last sentence",
         [](FakeDuplicatesBackend& b) { b.saved = {0, 0}; }, suggest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDuplicatesBackend fake;
        c.setUp(fake);
        DuplicatesModel m(fake);
        m.reload();
        EXPECT_EQ(m.statusText(), c.expected);
    }
}

// LANG=C.UTF-8 gives Qt's C locale, whose short time has seconds.
TEST_F(DuplicatesModelTest, TheStatusTimeHasHoursAndMinutesInTheCLocale) {
    // Replaces the US English default that SetUp() put in place.
    QLocale::setDefault(QLocale::c());
    FakeDuplicatesBackend fake;
    // scanTime falls on a full minute, so 37 seconds are added: if seconds were shown, the text
    // would read 04:29:37 and the comparison would fail.
    fake.report = threeGroups(scanTime + 37);
    fake.nextCheck = scanTime + 86400 + 37;
    fake.clock = scanTime + 100;
    DuplicatesModel m(fake);
    m.reload();
    // A missing status becomes an empty text, which fails the expectation below with a message
    // instead of throwing.
    const std::string text = m.statusText().value_or("");
    EXPECT_EQ(text.rfind("Last check 15 Dec 2026 04:29. Next check after 16 Dec 2026 04:29, ", 0), 0u) << text;
}

// Each pair holds the copy first and its source second.
struct ReplaceCase {
    const char* name;
    Paths selected;
    std::vector<DedupPair> pairs;
    std::string message;
    std::int64_t bytes;
};

TEST_F(DuplicatesModelTest, ConfirmationNamesThePairsInReportOrder) {
    // Bytes are summed over the ticked copies: a2 with 3 MB and c2 with 1 MB give 4 MB. The noun
    // follows the count, "1 copy" but "2 copies".
    const std::vector<ReplaceCase> cases = {
        {"one copy", {"/d/b1.bin"}, {{"/d/b1.bin", "/d/b.bin"}}, "Replace 1 copy with clones?", 2 * MB},
        {"two copies of different groups, in report order",
         {"/d/c2.bin", "/d/a2.bin"},
         {{"/d/a2.bin", "/d/a.bin"}, {"/d/c2.bin", "/d/c.bin"}},
         "Replace 2 copies with clones?",
         4 * MB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDuplicatesBackend fake;
        fake.report = threeGroups(scanTime);
        DuplicatesModel m(fake);
        std::vector<std::pair<std::string, std::string>> questions;
        m.confirm = [&questions](const std::string& message, const std::string& informative) {
            questions.emplace_back(message, informative);
            return true;
        };
        m.reload();
        // Set after the reload, which has just ticked all six copies.
        m.setSelected(c.selected);
        m.replaceSelected();
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0].first, c.message);
        EXPECT_EQ(questions[0].second, "Frees about " + size(c.bytes) +
                                           ". Each copy keeps its name, folder and dates. Each file is compared "
                                           "byte by byte with its source just before; a file that changed is skipped.");
        // The fake records the request and does not answer it, which is why the model still
        // reports a running replacement below.
        ASSERT_EQ(fake.requests.size(), 1u);
        EXPECT_EQ(fake.requests[0], c.pairs);
        EXPECT_TRUE(m.replacing());
    }
}

// Covers three reasons to stay silent, one after another on the same model. The order matters: the
// last one needs a replacement that was really started and is still unanswered.
TEST_F(DuplicatesModelTest, NoQuestionWithoutReportOrSelectionOrWhileReplacing) {
    model.replaceSelected();
    EXPECT_TRUE(asked.empty()) << "no report";

    backend.report = threeGroups(scanTime);
    model.reload();
    model.setSelected({});
    model.replaceSelected();
    EXPECT_TRUE(asked.empty()) << "nothing ticked";

    model.setSelected({"/d/a1.bin"});
    model.replaceSelected();
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_TRUE(model.replacing());
    // The ticked copy is still selected here, so the running replacement is what stops this second
    // call.
    model.replaceSelected();
    EXPECT_EQ(asked.size(), 1u) << "a replacement runs";
    EXPECT_EQ(backend.requests.size(), 1u);
}

TEST_F(DuplicatesModelTest, CancelChangesNothing) {
    backend.report = threeGroups(scanTime);
    model.reload();
    answer = false;
    // Attached before the call, so even a brief switch to replacing and back would be counted.
    QSignalSpy replacing(&model, &DuplicatesModel::replacingChanged);
    model.replaceSelected();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(backend.requests.empty());
    EXPECT_FALSE(model.replacing());
    EXPECT_EQ(replacing.count(), 0);
    EXPECT_EQ(model.selected().size(), 6u);
}

// The source path is the same for all results because the banner names the copy alone.
DedupResult result(const std::string& copy, DedupOutcome outcome) { return {copy, "/d/src.bin", std::move(outcome)}; }

struct BannerCase {
    const char* name;
    std::vector<DedupResult> results;
    std::string banner;
};

TEST_F(DuplicatesModelTest, OneLineResultOfAReplacement) {
    const std::string refused = "the application is finishing or another replace runs";
    // The second row has seven results: three replaced at 1 MB each, so 3 MB freed, and four kept.
    // The banner counts all four but names the first three, so fourth.bin does not appear.
    // Replaced files between the kept ones do not disturb the order. The list of kept files ends
    // without a full stop.
    const std::vector<BannerCase> cases = {
        {"all replaced",
         {result("/d/a1.bin", DedupOutcome::replaced(3 * MB)), result("/d/a2.bin", DedupOutcome::replaced(2 * MB))},
         "Replaced 2 of 2, freed " + size(5 * MB) + "."},
        {"three replaced, four kept: the first three named in result order",
         {result("/x/one.bin", DedupOutcome::replaced(1 * MB)), result("/x/differs.bin", DedupOutcome::differs()),
          result("/x/two.bin", DedupOutcome::replaced(1 * MB)),
          result("/x/moved.bin", DedupOutcome::changedDuringOperation()),
          result("/x/young.bin", DedupOutcome::skipped("changed recently")),
          result("/x/three.bin", DedupOutcome::replaced(1 * MB)),
          result("/x/fourth.bin", DedupOutcome::skipped("not named"))},
         "Replaced 3 of 7, freed " + size(3 * MB) +
             ". Kept 4: differs.bin (content differs), moved.bin (changed meanwhile), young.bin (changed recently)"},
        {"blocked gives its own text",
         {result("/x/locked.bin", DedupOutcome::blocked("immutable file"))},
         "Replaced 0 of 1, freed " + size(0) + ". Kept 1: locked.bin (immutable file)"},
        {"the whole request refused",
         {result("/x/a.bin", DedupOutcome::skipped(refused)), result("/x/b.bin", DedupOutcome::skipped(refused))},
         "Replaced 0 of 2, freed " + size(0) + ". Kept 2: a.bin (" + refused + "), b.bin (" + refused + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDuplicatesBackend fake;
        fake.report = threeGroups(scanTime);
        DuplicatesModel m(fake);
        m.confirm = [](const std::string&, const std::string&) { return true; };
        m.reload();
        m.replaceSelected();
        // Stops the test here if no request reached the backend, since there would be nothing to
        // answer.
        ASSERT_TRUE(fake.pending);
        // The results do not match the six copies requested. The totals in the banner come from
        // the results, hence "of 2" or "of 7" and not "of 6".
        fake.answer(c.results);
        EXPECT_FALSE(m.replacing());
        EXPECT_EQ(m.banner(), c.banner);
    }
}

// The stored report has to change before answer() is called, because the model reads it again
// while handling the results.
TEST_F(DuplicatesModelTest, ResultsReloadTheStoredReport) {
    backend.report = threeGroups(scanTime);
    model.reload();
    model.setTicked("/d/c1.bin", false);
    model.replaceSelected();
    ASSERT_TRUE(backend.pending);
    // The engine stores the report without the replaced copies, same scan.
    backend.report = without(threeGroups(scanTime), {"/d/a1.bin", "/d/a2.bin", "/d/b1.bin", "/d/c2.bin"});
    // Created after the first reload, so the single signal expected below is the one caused by the
    // results.
    QSignalSpy reports(&model, &DuplicatesModel::reportChanged);
    backend.answer({result("/d/a1.bin", DedupOutcome::replaced(3 * MB)), result("/d/a2.bin", DedupOutcome::replaced(3 * MB)),
                    result("/d/b1.bin", DedupOutcome::replaced(2 * MB)), result("/d/c2.bin", DedupOutcome::replaced(1 * MB)),
                    result("/d/c3.bin", DedupOutcome::differs())});
    EXPECT_EQ(reports.count(), 1);
    EXPECT_EQ(model.report(), backend.report);
    // Before the answer a1, a2, b1, c2 and c3 were ticked. Four of them have left the report and
    // c3 stays. c1 is also still listed, but the scan time is the same, so it is not ticked again.
    EXPECT_EQ(model.selected(), Paths{"/d/c3.bin"}) << "the unticked copy stays unticked";
    // The freed amount adds the replaced results: 3 + 3 + 2 + 1 = 9 MB.
    EXPECT_EQ(model.banner(), "Replaced 4 of 5, freed " + size(9 * MB) + ". Kept 1: c3.bin (content differs)");
}

TEST_F(DuplicatesModelTest, RefreshAsksForACheckClearsTheBannerAndReloads) {
    model.setBanner("Replaced 1 of 1, freed 1 MB.");
    backend.report = threeGroups(scanTime);
    // The stored report is taken over within this call, without waiting for the requested check to
    // finish.
    model.refreshNow();
    EXPECT_EQ(backend.refreshes, 1);
    EXPECT_FALSE(model.banner());
    EXPECT_EQ(model.report(), backend.report);
}

TEST_F(DuplicatesModelTest, SubtitleFollowsModeReportAndWork) {
    struct Case {
        const char* name;
        DedupMode mode;
        bool report;
        bool running;
        std::string subtitle;
    };
    // The rows fix which condition wins when several hold. Mode off beats a report and a running
    // check, a report beats a running check, and a running check beats "Not checked yet".
    const std::vector<Case> cases = {
        {"off", DedupMode::off, true, true, "Duplicate detection is off. Turn it on in Settings › Duplicates."},
        {"a report", DedupMode::suggest, true, true,
         "Each selected copy becomes a copy-on-write clone of its source: same name, place and dates, no extra space. "
         "Files in source folders are never replaced."},
        {"first check running", DedupMode::automatic, false, true,
         "The first check is running. It reads only files that share a size with another file."},
        {"never checked", DedupMode::suggest, false, false,
         "Not checked yet. Refresh starts a check (after one walk to build the file map)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDuplicatesBackend fake;
        fake.mode = c.mode;
        if (c.report) fake.report = threeGroups(scanTime);
        fake.running = c.running;
        DuplicatesModel m(fake);
        m.reload();
        EXPECT_EQ(m.subtitle(), c.subtitle);
    }
}

// Home is shortened only as a whole leading folder. With /home/u as home, /home/ux/a begins with
// the same characters but lies outside it and stays in full.
TEST_F(DuplicatesModelTest, PathsUnderHomeShowATilde) {
    const std::string home = QDir::homePath().toStdString();
    EXPECT_EQ(DuplicatesModel::shownPath(home + "/Music/a.mp3"), "~/Music/a.mp3");
    EXPECT_EQ(DuplicatesModel::shownPath(home), "~");
    EXPECT_EQ(DuplicatesModel::shownPath(home + "x/a"), home + "x/a");
    EXPECT_EQ(DuplicatesModel::shownPath("/srv/a"), "/srv/a");
}

}  // namespace
}  // namespace tarnwick::test::duplicates_model

namespace tarnwick::test::duplicates_model {
namespace {

// Names that are not UTF-8 or hold a newline are shown escaped, as the
// cleanup window shows them, in each place the window names a file: the
// group's name, each file's path, a blocked copy and the result line.
TEST(DuplicatesNames, EscapedAsTheCleanupWindowShowsThem) {
    // Bytes that are not valid UTF-8 and control characters turn into visible text: the single
    // byte E9 becomes the four characters \xe9, a newline becomes a backslash and an n. The valid
    // pair C3 A9 stays as the letter it encodes.
    const std::string home = QDir::homePath().toStdString();
    const struct {
        const char* name;
        std::string file;
        QString name_shown;
        QString path_shown;
    } cases[] = {
        {"Latin-1", "copy-caf\xE9.bin", "copy-caf\\xe9.bin", "~/Documents/copy-caf\\xe9.bin"},
        {"a newline", "nl\nname.bin", "nl\\nname.bin", "~/Documents/nl\\nname.bin"},
        {"a tab", "t\tab.bin", "t\\tab.bin", "~/Documents/t\\tab.bin"},
        {"plain UTF-8", "caf\xC3\xA9.bin", QString::fromUtf8("caf\xC3\xA9.bin"),
         QString::fromUtf8("~/Documents/caf\xC3\xA9.bin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept as a std::string because the raw bytes must reach the model unchanged; a QString
        // could not hold an invalid UTF-8 byte as it is.
        const std::string path = home + "/Documents/" + c.file;
        FakeDuplicatesBackend fake;
        fake.report = dedupReport({dedupGroup(path, {path + ".copy"}, MB)}, scanTime);
        fake.report->blocked.push_back({path + ".held", path, MB, "immutable file"});
        // The count is a field of its own and does not follow from the list, so it is set along
        // with the entry.
        fake.report->blockedCount = 1;
        DuplicatesModel m(fake);
        m.confirm = [](const std::string&, const std::string&) { return true; };
        m.reload();
        const QVariantList groups = m.property("groups").toList();
        const QVariantList blocked = m.property("blocked").toList();
        // An assertion rather than an expectation, because the lines below index the first
        // element.
        ASSERT_EQ(groups.size(), 1);
        const QVariantMap group = groups[0].toMap();
        EXPECT_EQ(group["name"].toString(), c.name_shown);
        EXPECT_EQ(group["source"].toMap()["shown"].toString(), c.path_shown);
        EXPECT_EQ(group["copies"].toList()[0].toMap()["shown"].toString(), c.path_shown + ".copy");
        ASSERT_EQ(blocked.size(), 1);
        EXPECT_EQ(blocked[0].toMap()["shown"].toString(), c.path_shown + ".held");
        // Called directly, without a replacement. The result line uses the file name alone, where
        // the lists use the path below home.
        EXPECT_EQ(DuplicatesModel::bannerText({{path, path + ".src", DedupOutcome::differs()}}),
                  "Replaced 0 of 1, freed " + size(0) + ". Kept 1: " + c.name_shown.toStdString() + " (content differs)");
    }
}

}  // namespace
}  // namespace tarnwick::test::duplicates_model

namespace tarnwick::test::duplicates_model {
namespace {

// While another process holds the journal no replacement can run: Replace
// with Clones asks nothing, tries no copy and says why once.
TEST(DuplicatesRefusal, ReplaceIsRefusedOnceWithTheReason) {
    FakeDuplicatesBackend fake;
    fake.report = threeGroups(scanTime);
    fake.refusal = "another Tarnwick process (`tarnwick watch`) is using the journal";
    DuplicatesModel m(fake);
    int asked = 0;
    // Counts the question and agrees to it in one expression, as the incremented value is above 0.
    m.confirm = [&asked](const std::string&, const std::string&) { return ++asked > 0; };
    m.reload();
    // An empty selection would also lead to no question, so this makes sure that the refusal is
    // what is being tested.
    ASSERT_FALSE(m.selected().empty()) << "the fixture selects copies";
    m.replaceSelected();
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(fake.requests.empty());
    EXPECT_FALSE(m.replacing());
    EXPECT_EQ(m.banner(), "Not done: " + *fake.refusal);
    EXPECT_TRUE(m.bannerRefusal());
    // Once the journal is free a replacement runs and its result is no refusal.
    fake.refusal.reset();
    // No reload in between: the refusal left the selection as it was, so the same copies can be
    // replaced now.
    m.replaceSelected();
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(fake.requests.size(), 1u);
    // Even an empty list of results ends the replacement and takes the refusal mark off the
    // banner.
    fake.answer({});
    EXPECT_FALSE(m.bannerRefusal());
}

}  // namespace
}  // namespace tarnwick::test::duplicates_model
