/*
 * Drives the General tab of the settings window through its controls and checks both directions:
 * an edit must reach the settings and the file, and the settings must show in the controls. The
 * fixture opens the tab over given settings, finds controls by object name and acts on them. A
 * path such as cooldownStepper/stepperUp names a part inside a control. Where a test acts by
 * itself, settle() comes before the window or the file is read, so that pending events have been
 * handled.
 */
#include "SettingsViewFixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tarnwick::test {
namespace {

using GeneralTab = SettingsView;

TEST_F(GeneralTab, EachControlSendsItsEdit) {
    // Each row holds a name, the edit that makes the starting settings, the action and the edit
    // expected, with nullptr where nothing may change. The slider's 0.237 becomes 24%, stored as 1
    // - 0.24 = 0.76. Picker choices count from 0, so 4 in the list 4, 8, 16, 32, 64 KB is 64 KB.
    runChanges("general", {
        {"dry run on", [](Settings& s) { s.dryRun = false; }, [this] { click("dryRunSwitch"); },
         [](Settings& s) { s.dryRun = true; }},
        {"dry run off, confirmed", {}, [this] {
             // Turning dry run off asks first. The next row clicks without this answer and expects
             // no change, so the answer must not last beyond its row.
             prompts->startCompressing = true;
             click("dryRunSwitch");
         },
         [](Settings& s) { s.dryRun = false; }},
        {"dry run off, kept", {}, [this] { click("dryRunSwitch"); }, nullptr},
        {"idle wait off", [](Settings& s) { s.idleMinutes = 10; }, [this] { click("idleSwitch"); },
         [](Settings& s) { s.idleMinutes = 0; }},
        {"idle wait on stores the default", [](Settings& s) { s.idleMinutes = 0; }, [this] { click("idleSwitch"); },
         [](Settings& s) { s.idleMinutes = 5; }},
        {"cooldown up", {}, [this] { click("cooldownStepper/stepperUp"); }, [](Settings& s) { s.cooldownHours = 7; }},
        {"cooldown down", {}, [this] { click("cooldownStepper/stepperDown"); },
         [](Settings& s) { s.cooldownHours = 5; }},
        {"cooldown arrows stop at the range", [](Settings& s) { s.cooldownHours = 720; },
         [this] { click("cooldownStepper/stepperUp"); }, nullptr},
        {"cooldown typed beyond the arrows' range", {}, [this] { type("cooldownStepper/stepperField", "1000"); },
         [](Settings& s) { s.cooldownHours = 1000; }},
        {"cooldown typed below zero is refused", {}, [this] { type("cooldownStepper/stepperField", "-1"); }, nullptr,
         "cooldownHours"},
        {"minimum saving to whole percent", {}, [this] { slide("savingSlider", 0.237); },
         [](Settings& s) { s.ratioThreshold = 0.76; }},
        {"minimum size 64 KB", {}, [this] { choose("minSizePicker", 4); }, [](Settings& s) { s.minSizeKiB = 64; }},
        {"maximum size 8 GB", {}, [this] { choose("maxSizePicker", 3); }, [](Settings& s) { s.maxSizeGiB = 8; }},
    });
}

// A settings.json kept as a link (as dotfile managers keep it) to a private
// file stays a link to a private file after a change in the window.
TEST_F(GeneralTab, AChangeWritesThroughALinkedPrivateSettingsFile) {
    // Starts with a wait of 10 minutes, so the click below turns it off and 0 is the value to find
    // on disk.
    open("general", [](Settings& s) { s.idleMinutes = 10; });
    const std::string file = support + "/settings.json";
    const std::string dots = home / "dots";
    ASSERT_EQ(::mkdir(dots.c_str(), 0700), 0);
    const std::string target = dots + "/tarnwick.json";
    ASSERT_EQ(::rename(file.c_str(), target.c_str()), 0);
    // Sets the mode outright, so the check below does not depend on the mode the file was created
    // with.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    click("idleSwitch");
    settle();
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and report the regular file behind it,
    // hiding whether the link was still there.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "settings.json is no longer a link";
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the setuid, setgid and sticky bits as well, so none of them may have been
    // added.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(onDisk()["idleMinutes"], 0);
}

TEST_F(GeneralTab, ControlsShowTheSettingsInForce) {
    struct ShowCase {
        const char* name;
        Edit given;
        bool dryRun, idle;
        QString cooldown, saving, minSize, maxSize;
        QStringList minChoices, maxChoices;
    };
    // The choices offered when the stored value is one of the steps. A value between two steps
    // gets its own entry in order, as 48 KB does between 32 and 64 KB in the second case.
    const QStringList minSteps{"4 KB", "8 KB", "16 KB", "32 KB", "64 KB", "128 KB", "256 KB", "512 KB", "1 MB"};
    const QStringList maxSteps{"1 GB", "2 GB", "4 GB", "8 GB", "16 GB", "32 GB", "64 GB"};
    const std::vector<ShowCase> cases{
        {"defaults", {}, true, true, "6", "15%", "16 KB", "4 GB", minSteps, maxSteps},
        {"own values off the step lists",
         [](Settings& s) {
             s.dryRun = false;
             s.idleMinutes = 10;
             s.cooldownHours = 2.5;
             // The label shows the saving, not the threshold: 1 - 0.76 gives 24%.
             s.ratioThreshold = 0.76;
             s.minSizeKiB = 48;
             s.maxSizeGiB = 1.5;
         },
         false, true, "2.5", "24%", "48 KB", "1.5 GB",
         {"4 KB", "8 KB", "16 KB", "32 KB", "48 KB", "64 KB", "128 KB", "256 KB", "512 KB", "1 MB"},
         {"1 GB", "1.5 GB", "2 GB", "4 GB", "8 GB", "16 GB", "32 GB", "64 GB"}},
        {"idle wait off", [](Settings& s) { s.idleMinutes = 0; }, true, false, "6", "15%", "16 KB", "4 GB", minSteps,
         maxSteps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reopen("general", c.given);
        settle();
        EXPECT_EQ(checked("dryRunSwitch"), c.dryRun);
        EXPECT_EQ(checked("idleSwitch"), c.idle);
        EXPECT_EQ(text("cooldownStepper/stepperField"), c.cooldown);
        EXPECT_EQ(text("savingLabel"), c.saving);
        EXPECT_EQ(item("minSizePicker")->property("currentText").toString(), c.minSize);
        EXPECT_EQ(item("maxSizePicker")->property("currentText").toString(), c.maxSize);
        QStringList minChoices, maxChoices;
        // The picker's model is a list of maps, of which only the label is compared.
        for (const auto& v : item("minSizePicker")->property("model").toList()) minChoices << v.toMap()["label"].toString();
        for (const auto& v : item("maxSizePicker")->property("model").toList()) maxChoices << v.toMap()["label"].toString();
        EXPECT_EQ(minChoices, c.minChoices);
        EXPECT_EQ(maxChoices, c.maxChoices);
        EXPECT_FALSE(shown("settingsNotice"));
    }
}

TEST_F(GeneralTab, RefusedEditShowsTheOldValueAndTheNoticeUntilDismissed) {
    open("general");
    type("cooldownStepper/stepperField", "-3");
    settle();
    // The field must fall back to the default of 6 and not keep the refused -3.
    EXPECT_EQ(text("cooldownStepper/stepperField"), "6");
    ASSERT_TRUE(shown("settingsNotice"));
    EXPECT_EQ(item("settingsNotice")->property("title").toString(), "Not done");
    // The notice stands below every tab, and one dismissal removes it.
    selectTab("advanced");
    EXPECT_TRUE(shown("settingsNotice"));
    QMetaObject::invokeMethod(item("settingsNotice"), "dismiss");
    settle();
    EXPECT_FALSE(shown("settingsNotice"));
    // The notice must be gone from the model too, not just hidden in the window.
    EXPECT_FALSE(model->notice());
}

TEST_F(GeneralTab, LoginAndSettingsFileRows) {
    open("general");
    // The test program runs outside an installed folder: no login item.
    EXPECT_EQ(model->loginState(), LoginItemState::unavailable);
    EXPECT_FALSE(checked("loginSwitch"));
    EXPECT_EQ(item("loginRow")->property("hint").toString(), "Not available for this build");
    EXPECT_FALSE(shown("openLoginItems"));
    EXPECT_EQ(item("settingsFileRow")->property("hint").toString(), "~/support/settings.json");
    click("openSettingsFile");
    click("revealSettingsFile");
    // The clicks are recorded in order: the first opens the file, the second the folder that holds
    // it.
    EXPECT_EQ(prompts->opened, (std::vector<std::string>{support + "/settings.json", support}));
}

}  // namespace
}  // namespace tarnwick::test
