/*
 * Drives the Duplicates, Schedule and Advanced tabs of the settings window by clicks and typed
 * text, then checks the stored settings and what the rows show. Tests of edits pass tables to
 * runChanges: a name, an edit that prepares the settings, the action, and the edit expected as its
 * outcome, with nullptr where nothing may be saved. Tests of appearance open the tab on prepared
 * settings and read item properties such as hint, tint and position. Cases without a preparing
 * edit rest on the default settings, so a changed default changes what they must expect.
 */
#include "SettingsViewFixture.hpp"

#include <future>

#include "Foundation/ByteCountFormatter.hpp"
#include "Platform/FileStatus.hpp"

namespace tarnwick::test {
namespace {

class OtherTabs : public SettingsView {
protected:
    // Gives false for a path that finds no item as well as for a disabled one, so a missing item
    // is never dereferenced.
    bool enabled(const QString& path) { return item(path) && item(path)->isEnabled(); }
    // Collects the texts of the backoff steps under the item, in the order allNamed returns them.
    // Hidden steps are skipped, so the list holds what a user can see.
    QStringList tags(const QString& path) {
        QStringList out;
        for (QQuickItem* tag : allNamed(item(path), "backoffStep"))
            if (tag->isVisible()) out << tag->property("text").toString();
        return out;
    }
};

TEST_F(OtherTabs, DuplicatesTabEdits) {
    // An absolute path below the home folder. The cases expect it to be stored and compared in its
    // short form, ~/Sync, so adding it again when ~/Sync is listed must save nothing.
    const std::string own = home / "Sync";
    // The removal and reset cases set the folder list first: removal then leaves an empty list,
    // and reset starts from an empty one, so that putting the defaults back is a real change.
    runChanges("duplicates", {
        {"mode off", {}, [this] { click("mode_off"); }, [](Settings& s) { s.dedupMode = DedupMode::off; }},
        {"mode automatic", {}, [this] { click("mode_automatic"); },
         [](Settings& s) { s.dedupMode = DedupMode::automatic; }},
        {"minimum size typed", {}, [this] { type("dedupMinSizeStepper/stepperField", "2.5"); },
         [](Settings& s) { s.dedupMinSizeMiB = 2.5; }},
        {"minimum size zero is refused", {}, [this] { type("dedupMinSizeStepper/stepperField", "0"); }, nullptr},
        {"age up", {}, [this] { click("dedupMinAgeStepper/stepperUp"); }, [](Settings& s) { s.dedupMinAgeDays = 8; }},
        {"the file index switch changes nothing", {}, [this] { click("spotlightSwitch"); }, nullptr},
        {"full walk only on request", {}, [this] { type("rescanStepper/stepperField", "0"); },
         [](Settings& s) { s.dedupRescanDays = 0; }},
        {"rescan saves nothing", {}, [this] { click("rescanNow"); }, nullptr},
        {"a chosen folder inside home is stored with ~", {},
         [&] { window->addSourceFolder(QUrl::fromLocalFile(QString::fromStdString(own))); },
         [](Settings& s) { s.dedupSourceFolders.push_back("~/Sync"); }},
        {"a folder already listed is not added", [](Settings& s) { s.dedupSourceFolders = {"~/Sync"}; },
         [&] { window->addSourceFolder(QUrl::fromLocalFile(QString::fromStdString(own))); }, nullptr},
        {"remove the only folder", [](Settings& s) { s.dedupSourceFolders = {"~/Sync"}; },
         [this] {
             // The row has to be selected first, because the remove button is disabled while no
             // source is selected.
             click("source:~/Sync");
             click("sourceBar/removeButton");
         },
         [](Settings& s) { s.dedupSourceFolders.clear(); }},
        {"reset to defaults", [](Settings& s) { s.dedupSourceFolders.clear(); }, [this] { click("resetSources"); },
         [](Settings& s) { s.dedupSourceFolders = Settings::defaultDedupSources(); }},
    });
}

TEST_F(OtherTabs, DuplicatesTabShowsModeHintsAndDisablesRowsWhenOff) {
    struct Case {
        const char* name;
        Edit given;
        const char* hint;
        bool rowsEnabled;
    };
    // The hint depends on two settings, the mode and dry run. The suggest case prepares nothing
    // and so relies on the default mode.
    const std::vector<Case> cases{
        {"off", [](Settings& s) { s.dedupMode = DedupMode::off; }, "Tarnwick does not look for duplicate files.", false},
        {"suggest", {},
         "Tarnwick finds identical files once a day and lists them in Duplicate Files. Nothing changes until you choose "
         "Replace with Clones.",
         true},
        {"automatic in dry run", [](Settings& s) { s.dedupMode = DedupMode::automatic; },
         "Dry run is on: duplicates are only listed, as in Suggest.", true},
        {"automatic",
         [](Settings& s) {
             // Both settings are needed here: with the mode alone, dry run is still on by default
             // and the row shows the hint of the case before.
             s.dedupMode = DedupMode::automatic;
             s.dryRun = false;
         },
         "Tarnwick replaces each copy with a btrfs clone of its source once a day, after a byte-by-byte check.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reopen("duplicates", c.given);
        EXPECT_EQ(item("modeRow")->property("hint").toString(), c.hint);
        // These rows follow the mode, while the mode row and the folder buttons checked below stay
        // usable even when it is off, so the user can switch it on again.
        for (const char* row : {"dedupMinSizeRow", "dedupMinAgeRow", "spotlightRow", "rescanRow"})
            EXPECT_EQ(enabled(row), c.rowsEnabled) << row;
        EXPECT_EQ(enabled("rescanNow"), c.rowsEnabled);
        EXPECT_TRUE(enabled("modeRow"));
        EXPECT_TRUE(enabled("sourceBar/addButton"));
        EXPECT_TRUE(enabled("resetSources"));
    }
}

// Linux keeps no index of large files: the switch shows off whatever is
// stored, cannot be turned on, and the row says why.
TEST_F(OtherTabs, DuplicatesTabHasNoFileIndexToUse) {
    // The stored true is the telling case: the switch must still show off, so it cannot simply
    // mirror the setting.
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored);
        reopen("duplicates", [&](Settings& s) { s.dedupSpotlight = stored; });
        settle();
        EXPECT_TRUE(item("spotlightSwitch")->isVisible());
        EXPECT_FALSE(checked("spotlightSwitch"));
        EXPECT_FALSE(enabled("spotlightSwitch"));
        EXPECT_EQ(item("spotlightRow")->property("hint").toString(),
                  "Linux keeps no index of large files, so the file map covers every file.");
        // The whole text of the file is compared, so a click that wrote any other key would be
        // noticed too.
        const std::string file = settingsText();
        click("spotlightSwitch");
        settle();
        EXPECT_EQ(settingsText(), file);
    }
}

TEST_F(OtherTabs, DuplicatesTabMarksDefaultSources) {
    const auto defaults = Settings::defaultDedupSources();
    // front() on an empty vector is undefined, so the test stops here if there are no defaults.
    ASSERT_FALSE(defaults.empty());
    open("duplicates", [&](Settings& s) { s.dedupSourceFolders = {"~/Sync", defaults.front()}; });
    settle();
    auto row = [this](const std::string& entry) { return item("source:" + QString::fromStdString(entry)); };
    EXPECT_FALSE(findNamed(row("~/Sync"), "sourceDefault")->isVisible());
    EXPECT_TRUE(findNamed(row(defaults.front()), "sourceDefault")->isVisible());
    EXPECT_EQ(findNamed(row(defaults.front()), "sourcePath")->property("text").toString(),
              QString::fromStdString(defaults.front()));
    // Only the difference between the two symbols is checked, so either can be redrawn without
    // touching this test.
    EXPECT_NE(findNamed(row("~/Sync"), "sourceSymbol")->property("text"),
              findNamed(row(defaults.front()), "sourceSymbol")->property("text"));
    EXPECT_FALSE(enabled("sourceBar/removeButton"));
    click(QString::fromStdString("source:" + defaults.front()));
    EXPECT_TRUE(enabled("sourceBar/removeButton"));
}

TEST_F(OtherTabs, ScheduleTabEdits) {
    // The window is one text, start-end, and the empty text means off. Editing one end must keep
    // the other: 08:30 typed over the start of 09:00-17:00 gives 08:30-17:00. Equal ends are not
    // saved, but an end of 00:00 is a valid midnight.
    runChanges("schedule", {
        {"switch on writes the night window", {},
         [this] { click("activeSwitch"); }, [](Settings& s) { s.activeHours = "22:00-06:00"; }},
        {"switch off writes the empty text", [](Settings& s) { s.activeHours = "09:00-17:00"; },
         [this] { click("activeSwitch"); }, [](Settings& s) { s.activeHours = ""; }},
        {"start typed", [](Settings& s) { s.activeHours = "09:00-17:00"; },
         [this] { type("startField/stepperField", "08:30"); }, [](Settings& s) { s.activeHours = "08:30-17:00"; }},
        {"end an hour later", [](Settings& s) { s.activeHours = "09:00-17:00"; },
         [this] { click("endField/stepperUp"); }, [](Settings& s) { s.activeHours = "09:00-18:00"; }},
        {"end equal to start saves nothing", [](Settings& s) { s.activeHours = "09:00-17:00"; },
         [this] { type("endField/stepperField", "09:00"); }, nullptr},
        {"23:59 to midnight", [](Settings& s) { s.activeHours = "23:59-01:00"; },
         [this] { type("endField/stepperField", "00:00"); }, [](Settings& s) { s.activeHours = "23:59-00:00"; }},
        {"minimum age up", {}, [this] { click("minAgeStepper/stepperUp"); }, [](Settings& s) { s.minAgeDays = 1; }},
        {"minimum age arrows stop at 3650", [](Settings& s) { s.minAgeDays = 3650; },
         [this] { click("minAgeStepper/stepperUp"); }, nullptr},
    });
}

TEST_F(OtherTabs, ScheduleTabDrawsTheWindow) {
    struct Case {
        std::string hours;
        bool on, crosses;
        std::vector<std::pair<double, double>> segments;  // start and length in minutes
    };
    // A window that crosses midnight is drawn as two segments, the morning part first: 22:00-06:00
    // gives 0 to 360 and 1320 to 1440. With 23:59-00:00 the morning part has length 0 and is still
    // expected as a segment.
    const std::vector<Case> cases{
        {"", false, false, {}},
        {"22:00-06:00", true, true, {{0, 360}, {1320, 120}}},
        {"09:00-17:00", true, false, {{540, 480}}},
        {"10:00-10:01", true, false, {{600, 1}}},
        {"23:59-00:00", true, true, {{0, 0}, {1439, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hours);
        reopen("schedule", [&](Settings& s) { s.activeHours = c.hours; });
        EXPECT_EQ(checked("activeSwitch"), c.on);
        EXPECT_EQ(shown("windowControls"), c.on);
        if (!c.on) continue;
        EXPECT_EQ(shown("crossesMidnight"), c.crosses);
        QQuickItem* bar = item("dayBar");
        const double w = bar->width();
        // A bar that has not been laid out has no width, and every expected position would then be
        // 0 and prove nothing.
        ASSERT_GT(w, 100);
        std::vector<QQuickItem*> painted = allNamed(bar, "segment");
        ASSERT_EQ(painted.size(), c.segments.size());
        for (std::size_t i = 0; i < painted.size(); ++i) {
            // Minutes to points on the bar; a segment is at least 2 points wide.
            EXPECT_NEAR(painted[i]->x(), w * c.segments[i].first / 1440, 1e-6) << i;
            // On a bar 720 points wide, 480 minutes take 240 points, while a single minute would
            // take 0.5 and is widened to 2.
            EXPECT_NEAR(painted[i]->width(), std::max(2.0, w * c.segments[i].second / 1440), 1e-6) << i;
        }
    }
}

TEST_F(OtherTabs, AdvancedTabEdits) {
    // The stepper cases count from the defaults: one click up takes the first wait from 1 to 1.5,
    // one click down the longest from 32 to 31. The typed 40 is refused because it exceeds that
    // longest wait.
    runChanges("advanced", {
        {"first wait by half days", {}, [this] { click("baseStepper/stepperUp"); },
         [](Settings& s) { s.churn.baseDays = 1.5; }},
        {"longest wait by whole days", {}, [this] { click("capStepper/stepperDown"); },
         [](Settings& s) { s.churn.capDays = 31; }},
        {"first wait above the longest is refused", {}, [this] { type("baseStepper/stepperField", "40"); }, nullptr},
        {"strikes", {}, [this] { click("strikesStepper/stepperUp"); }, [](Settings& s) { s.churn.directoryStrikes = 4; }},
        {"strikes typed", {}, [this] { type("strikesStepper/stepperField", "25"); },
         [](Settings& s) { s.churn.directoryStrikes = 25; }},
        {"strikes stop at 1", [](Settings& s) { s.churn.directoryStrikes = 1; },
         [this] { click("strikesStepper/stepperDown"); }, nullptr},
    });
}

TEST_F(OtherTabs, AdvancedTabPreviewsTheBackoff) {
    struct Case {
        double base, cap;
        QStringList tags;
    };
    // Each wait doubles the one before until the longest cuts it off: 1.5, 3, 6, then 10 instead
    // of 12. With a longest wait of 10000 the chain ends after twelve steps, at 2048, without
    // reaching it.
    const std::vector<Case> cases{
        {1, 32, {"1 d", "2 d", "4 d", "8 d", "16 d", "32 d"}},
        {1.5, 10, {"1.5 d", "3 d", "6 d", "10 d"}},
        {0.5, 365, {"0.5 d", "1 d", "2 d", "4 d", "8 d", "16 d", "32 d", "64 d", "128 d", "256 d", "365 d"}},
        {1, 10000, {"1 d", "2 d", "4 d", "8 d", "16 d", "32 d", "64 d", "128 d", "256 d", "512 d", "1024 d", "2048 d"}},
        {7, 7, {"7 d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        reopen("advanced", [&](Settings& s) {
            s.churn.baseDays = c.base;
            s.churn.capDays = c.cap;
        });
        settle();
        EXPECT_EQ(tags("backoffChain"), c.tags);
        const auto steps = allNamed(item("backoffChain"), "backoffStep");
        ASSERT_FALSE(steps.empty());
        // The first wait in the accent colour, the others alike.
        if (steps.size() > 1) {
            EXPECT_NE(steps[0]->property("tint"), steps[1]->property("tint"));
            EXPECT_EQ(steps[1]->property("tint"), steps.back()->property("tint"));
        }
    }
    // The chain of a first wait above the longest is empty; the steppers still show both.
    EXPECT_TRUE(SettingsWindow::backoff(40, 32).empty());
    // Doubling zero never reaches the longest wait, so a first wait of 0 must give an empty chain
    // too.
    EXPECT_TRUE(SettingsWindow::backoff(0, 32).empty());
}

TEST_F(OtherTabs, AdvancedTabDataRows) {
    open("advanced");
    settle();
    EXPECT_EQ(item("logRow")->property("hint").toString(), "~/support/tarnwick.log");
    EXPECT_EQ(item("journalRow")->property("hint").toString(), "~/support/journal");
    const std::string database = support + "/state.sqlite";
    ASSERT_TRUE(exists(database)) << "the model opened its store";
    sys::FileStatus status;
    ASSERT_EQ(sys::stat(database, &status), 0);
    // An existing file shows its name and size, a missing one its path. The size is read from disk
    // just before, since the test cannot know it in advance.
    EXPECT_EQ(window->locationHint("state.sqlite", true).toStdString(),
              "state.sqlite \u00B7 " + ByteCountFormatter::fileSize(status.size));
    EXPECT_EQ(window->locationHint("missing.sqlite", true), "~/support/missing.sqlite");
    EXPECT_EQ(item("compactRow")->property("hint").toString(),
              "Cleans up old rows and rewrites the file without free space. Runs between files.");
    // The engine's queue is held while the busy row is read: a compaction of
    // this small store may otherwise end before the click returns.
    {
        // The destructor releases the queue however the block is left, so the waiting task cannot
        // hang the engine.
        struct Hold {
            std::promise<void> release;
            ~Hold() { release.set_value(); }
        } hold;
        // This must be queued before the click, so the compaction has to wait behind it. share()
        // makes the future copyable, and with it the closure that holds it.
        model->engine().queue().async([held = hold.release.get_future().share()] { held.wait(); });
        click("compactNow");
        EXPECT_TRUE(model->compacting());
        EXPECT_FALSE(enabled("compactNow"));
        EXPECT_EQ(item("compactRow")->property("hint").toString(), "Compacting\u2026");
        EXPECT_TRUE(shown("compactBusy"));
    }
    // The hold has ended with the block above; waiting inside it would never see the compaction
    // finish.
    ASSERT_TRUE(spinUntil([&] { return !model->compacting(); }));
    settle();
    ASSERT_TRUE(model->compactResult());
    EXPECT_EQ(item("compactRow")->property("hint").toString().toStdString(), *model->compactResult());
    EXPECT_TRUE(enabled("compactNow"));
    click("revealJournal");
    // The journal lies in the support folder, and it is that folder which is opened, exactly once.
    EXPECT_EQ(prompts->opened, std::vector<std::string>{support});
}

}  // namespace
}  // namespace tarnwick::test
