/*
 * Follows settings edits between the user, settings.json, the model and the engine. An edit enters
 * through apply(): a valid change is written to the file, passed to the engine and published,
 * while an invalid one leaves the file alone and gives a notice. For a conflict, startSaved()
 * first makes the model write a file and editOnDisk() then changes it without telling the model,
 * so the next apply() asks the save guard, whose answer the test has set in the fake prompts
 * beforehand. The last tests cover folder names that are not UTF-8, both in the file and in the
 * URLs of QtPrompts.
 */
#include "AppFixture.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <QUrl>

#include "QtPrompts.hpp"
#include "Settings/SettingsFile.hpp"

namespace tarnwick::test {
namespace {

class AppModelSettings : public AppTest {
protected:
    // The user's own edit of the file after the model read it.
    void editOnDisk(const std::function<void(nlohmann::json&)>& change) const {
        // Works on the raw JSON and not through the model, which therefore hears nothing of the
        // change; keys the edit does not touch keep their values. The file has to exist and be
        // valid JSON, since parse throws otherwise, so call startSaved() first.
        auto json = nlohmann::json::parse(settingsText());
        change(json);
        makeFile(support, "settings.json", json.dump(2));
    }
    nlohmann::json onDisk() const { return nlohmann::json::parse(settingsText()); }

    // A model over a settings file it has read.
    AppModel& startSaved() {
        AppModel& m = start();
        // A fresh folder has no settings.json until a change is saved, so this edit creates it.
        // The value must differ from the default, because an unchanged edit writes nothing. Later
        // tests look for 8 as the sign that the model's own settings are in effect.
        EXPECT_TRUE(m.apply([](Settings& s) { s.cooldownHours = 8; }));
        return m;
    }
};

TEST_F(AppModelSettings, SavedEditReachesFileEngineAndPublishedState) {
    AppModel& m = start();
    m.setNotice(Notice::notDone("left by another operation"));
    int announced = 0;
    // Counts the change signals from here on, so those sent during start-up are left out. How many
    // one save sends is left open; the test asks for at least one.
    QObject::connect(&m, &AppModel::changed, [&announced] { ++announced; });
    EXPECT_TRUE(m.apply([](Settings& s) { s.paused = true; }));
    EXPECT_TRUE(onDisk()["paused"].get<bool>());
    EXPECT_TRUE(m.settings().paused);
    EXPECT_TRUE(m.engine().settings().paused);
    EXPECT_FALSE(m.notice()) << "a successful save clears the notice";
    EXPECT_EQ(m.statusText(), "Paused");
    EXPECT_EQ(m.menuIcon().symbol(), "pause.circle");
    EXPECT_GT(announced, 0);
}

TEST_F(AppModelSettings, UnchangedEditWritesNothing) {
    AppModel& m = start();
    m.setNotice(Notice::notDone("kept"));
    // Dry run is on by default, so this edit changes nothing. apply() still returns true, but as
    // no save takes place no file appears and the earlier notice stays.
    EXPECT_TRUE(m.apply([](Settings& s) { s.dryRun = true; }));
    EXPECT_FALSE(exists(support + "/settings.json"));
    ASSERT_TRUE(m.notice());
    EXPECT_EQ(m.notice()->detail, "kept");
}

TEST_F(AppModelSettings, InvalidEditLeavesTheFileAndNamesEveryProblem) {
    AppModel& m = startSaved();
    const std::string before = settingsText();
    // Two bad values in one edit: checking must not stop at the first, because the notice has to
    // name both.
    EXPECT_FALSE(m.apply([](Settings& s) {
        s.ratioThreshold = 7;
        s.cooldownHours = -1;
    }));
    EXPECT_EQ(settingsText(), before);
    ASSERT_TRUE(m.notice());
    EXPECT_EQ(m.notice()->title, "Not done");
    ASSERT_TRUE(m.notice()->detail);
    EXPECT_NE(m.notice()->detail->find("ratioThreshold"), std::string::npos) << *m.notice()->detail;
    EXPECT_NE(m.notice()->detail->find("cooldownHours"), std::string::npos) << *m.notice()->detail;
    // The edit is refused as a whole, so the value saved by startSaved() is still in effect.
    EXPECT_EQ(m.settings().cooldownHours, 8);
}

TEST_F(AppModelSettings, ConflictOnDiskFollowsTheUsersChoice) {
    struct Case {
        SaveGuard::Choice choice;
        // What apply() returns: whether this edit was saved. Loading the file's version therefore
        // counts as false, although it went as the user chose.
        bool result;
        bool pausedOnDisk;        // the edit was written
        bool backup;              // the user's file kept as settings.json.bak
        int cooldownInEffect;     // 8: ours, 12: the file's
        std::optional<std::string> notice;
    };
    // The model holds 8 and the file says 12 when the edit sets paused. Cancel keeps 8 in the
    // model and 12 in the file. Overwrite writes 8 with paused on and moves the user's text to the
    // backup. Load takes 12 into the model and drops the edit, without a notice.
    const std::vector<Case> cases = {
        {SaveGuard::Choice::cancel, false, false, false, 8, "Not saved: settings.json changed on disk"},
        {SaveGuard::Choice::overwrite, true, true, true, 8, std::nullopt},
        {SaveGuard::Choice::load, false, false, false, 12, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir folder;
        useSupport(folder / "support");
        prompts = std::make_shared<FakePrompts>();
        prompts->saveGuardChoice = c.choice;
        AppModel& m = startSaved();
        editOnDisk([](nlohmann::json& j) { j["cooldownHours"] = 12; });
        // Taken after the edit on disk, so this is the user's own text, which must survive
        // exactly, either in place or in the backup.
        const std::string users = settingsText();

        EXPECT_EQ(m.apply([](Settings& s) { s.paused = true; }), c.result);
        ASSERT_EQ(prompts->saveGuardAsked.size(), 1u);
        EXPECT_EQ(prompts->saveGuardAsked[0], SettingsSource::SaveBlocker::changedOnDisk());
        EXPECT_EQ(onDisk()["paused"].get<bool>(), c.pausedOnDisk);
        EXPECT_EQ(exists(support + "/settings.json.bak"), c.backup);
        if (c.backup) {
            EXPECT_EQ(readText(support + "/settings.json.bak"), users);
        }
        if (!c.pausedOnDisk) {
            EXPECT_EQ(settingsText(), users);
        }
        // After a cancel the model and the file disagree on purpose: 8 is in effect while 12 stays
        // on disk.
        EXPECT_EQ(m.settings().cooldownHours, c.cooldownInEffect);
        EXPECT_EQ(m.engine().settings().cooldownHours, c.cooldownInEffect);
        EXPECT_EQ(m.settings().paused, c.pausedOnDisk);
        if (c.notice) {
            ASSERT_TRUE(m.notice());
            EXPECT_EQ(m.notice()->detail, c.notice);
        } else {
            EXPECT_FALSE(m.notice());
        }
        // Ends the model while its support folder still exists; `folder` goes at the end of this
        // pass.
        model.reset();
    }
}

// An edit that arrives while the save guard's question is open (a field left
// as the alert takes the focus) is not asked about again: the one answer
// decides, whichever it is.
TEST_F(AppModelSettings, AnEditUnderTheOpenQuestionIsNotAskedAgain) {
    for (const auto choice : {SaveGuard::Choice::load, SaveGuard::Choice::overwrite}) {
        TempDir folder;
        useSupport(folder / "support");
        prompts = std::make_shared<FakePrompts>();
        prompts->saveGuardChoice = choice;
        AppModel& m = startSaved();
        editOnDisk([](nlohmann::json& j) { j["cooldownHours"] = 12; });
        // Empty until the nested edit has run, so the comparison with false below also proves that
        // the hook was called.
        std::optional<bool> nested;
        bool first = true;
        prompts->whileSaveGuardAsks = [&] {
            // std::exchange yields true the first time and false after that. Without it, a
            // question asked by the nested edit would run this hook again, and so on without end.
            if (std::exchange(first, false)) nested = m.apply([](Settings& s) { s.cooldownHours = 9; });
        };
        // Both edits ask for 9. With overwrite the outer one is saved and returns true; with load
        // the file's 12 wins and both return false.
        EXPECT_EQ(m.apply([](Settings& s) { s.cooldownHours = 9; }), choice == SaveGuard::Choice::overwrite);
        EXPECT_EQ(nested, std::optional<bool>(false));
        EXPECT_EQ(prompts->saveGuardAsked.size(), 1u);
        EXPECT_EQ(onDisk()["cooldownHours"].get<double>(), choice == SaveGuard::Choice::load ? 12 : 9);
        EXPECT_EQ(exists(support + "/settings.json.bak"), choice == SaveGuard::Choice::overwrite);
        model.reset();
    }
}

TEST_F(AppModelSettings, OverwriteReplacesAnOlderBackup) {
    prompts->saveGuardChoice = SaveGuard::Choice::overwrite;
    AppModel& m = startSaved();
    makeFile(support, "settings.json.bak", "old backup");
    // Any change would do here: it only has to make the file differ from what the model last
    // wrote, so that the save guard asks.
    editOnDisk([](nlohmann::json& j) { j["minAgeDays"] = 3; });
    const std::string users = settingsText();
    EXPECT_TRUE(m.apply([](Settings& s) { s.paused = true; }));
    // The backup holds the text that was just overwritten, not the first one ever kept: an
    // existing .bak must not stop the save or survive it.
    EXPECT_EQ(readText(support + "/settings.json.bak"), users);
}

TEST_F(AppModelSettings, InvalidOrNewerFileOnDiskOffersNoLoad) {
    struct Case {
        std::string text;
        SettingsSource::SaveBlocker::Kind kind;
    };
    // The first text cannot be parsed at all. The second is valid JSON but carries a version above
    // the one this program handles, and the two are told apart by kind.
    const std::vector<Case> cases = {
        {"{ broken", SettingsSource::SaveBlocker::Kind::invalid},
        {R"({"version": 99})", SettingsSource::SaveBlocker::Kind::newerVersion},
    };
    for (const auto& c : cases) {
        TempDir folder;
        useSupport(folder / "support");
        prompts = std::make_shared<FakePrompts>();
        prompts->saveGuardChoice = SaveGuard::Choice::cancel;
        // Written before the model starts, so the question comes from the file's contents and not
        // from a later change on disk.
        writeSettings(c.text);
        AppModel& m = start();
        EXPECT_FALSE(m.apply([](Settings& s) { s.paused = true; }));
        ASSERT_EQ(prompts->saveGuardAsked.size(), 1u);
        EXPECT_EQ(prompts->saveGuardAsked[0].kind, c.kind);
        // Overwrite and cancel remain, because there is nothing usable to load.
        EXPECT_EQ(SaveGuard::buttons(prompts->saveGuardAsked[0]).size(), 2u);
        EXPECT_EQ(settingsText(), c.text) << "the user's text is kept";
        ASSERT_TRUE(m.notice());
        EXPECT_EQ(m.notice()->detail, "Not saved: " + SaveGuard::text(prompts->saveGuardAsked[0]).title);
        model.reset();
    }
}

// Quitting waits on nobody: the welcome window closing on the way out, or an
// edit arriving then, asks no question and writes nothing, even over a file
// the save guard would ask about.
TEST_F(AppModelSettings, NothingIsSavedOrAskedWhileQuitting) {
    const std::string users = "{ broken";
    writeSettings(users);
    // The most damaging answer is set on purpose: if a question were asked after all, the file
    // would be replaced and a backup made, and the checks below would notice.
    prompts->saveGuardChoice = SaveGuard::Choice::overwrite;
    AppModel& m = start();
    // welcomeClosed() has something to record only while this is false; otherwise its silence
    // would prove nothing.
    ASSERT_FALSE(m.settings().welcomeShown);
    bool done = false;
    m.shutdown([&] { done = true; });
    m.welcomeClosed();
    EXPECT_FALSE(m.apply([](Settings& s) { s.paused = true; }));
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // Called a second time because the rule holds after shutdown has ended as well as while it
    // runs.
    m.welcomeClosed();
    EXPECT_TRUE(prompts->saveGuardAsked.empty());
    EXPECT_EQ(settingsText(), users);
    EXPECT_FALSE(exists(support + "/settings.json.bak"));
    EXPECT_FALSE(m.settings().welcomeShown);
}

TEST_F(AppModelSettings, FileEditedOnDiskReachesTheModelOnRefresh) {
    AppModel& m = startSaved();
    // Kept for the comparison at the end: a further watched folder widens the scope, so the
    // published text has to change.
    const std::string scope = readText(support + "/group/scope.json");
    const std::string extra = home / "Extra";
    editOnDisk([&extra](nlohmann::json& j) { j["include"].push_back(extra); });
    // The engine rereads settings.json on its own tick; here it is told.
    if (auto fresh = m.engine().settingsSource()->refresh()) m.engine().update(*fresh);
    // The engine has the new settings by now; refresh() brings them from there into the model.
    m.refresh();
    EXPECT_EQ(m.settings().include.back(), extra);
    EXPECT_NE(readText(support + "/group/scope.json"), scope) << "the badge scope is published again";
}

// "Add Folder" in Scope stores a folder whatever the bytes of its name, and
// the next start reads it back.
TEST_F(AppModelSettings, AFolderChosenInScopeIsStoredWhateverTheBytesOfItsName) {
    // The byte E9 is é in Latin-1. In UTF-8 it opens a three-byte sequence, which the plain t
    // after it breaks, so this name cannot go into JSON text as it is.
    const std::string chosen = home / "Fotos d\xe9t\xe9";
    ASSERT_EQ(::mkdir(chosen.c_str(), 0755), 0);
    prompts->folders = {chosen};
    AppModel& m = startSaved();
    m.addFolder(nullptr);
    EXPECT_FALSE(m.notice()) << m.notice()->detail.value_or("");
    const std::vector<std::string> include = m.settings().include;
    EXPECT_NE(std::find(include.begin(), include.end(), chosen), include.end());
    // Loaded through SettingsFile, which turns the stored form back into the name's bytes; the raw
    // JSON need not look like the path.
    const auto onDisk = SettingsFile::load(support + "/settings.json").settings.include;
    EXPECT_EQ(onDisk, include);
    // The first model ends here, so the next one can only know the folder from the file.
    model.reset();
    EXPECT_EQ(start().settings().include, include);
}

// A desktop dialog hands over a chosen folder as a URL, with the bytes of a
// name that is not UTF-8 percent-encoded: they come out as they were.
TEST(QtPromptsPaths, ALocalUrlGivesThePathByteForByteAndBack) {
    // In turn: a Latin-1 byte, the same letter in UTF-8, characters with a meaning of their own in
    // URLs (an unescaped # or ? would cut the path short), and two bytes that never occur in
    // UTF-8.
    const std::vector<std::string> paths = {"/home/caf\xe9/Fotos", "/home/caf\xc3\xa9", "/data/100% #1?/x y",
                                            "/data/\xff\xfe"};
    for (const std::string& path : paths) {
        const QUrl url = QtPrompts::localUrl(path);
        EXPECT_TRUE(url.isLocalFile()) << path;
        EXPECT_EQ(QtPrompts::localPath(url), path);
        // Goes through the encoded text as well, the form in which a URL travels between programs.
        EXPECT_EQ(QtPrompts::localPath(QUrl::fromEncoded(url.toEncoded())), path);
    }
    // The expected bytes written out, which a round trip alone would not pin down: %E9 becomes the
    // single byte E9, while é given as a character becomes the UTF-8 pair C3 A9.
    EXPECT_EQ(QtPrompts::localPath(QUrl::fromEncoded("file:///home/caf%E9/Fotos")), "/home/caf\xe9/Fotos");
    EXPECT_EQ(QtPrompts::localPath(QUrl::fromLocalFile("/home/caf\u00e9")), "/home/caf\xc3\xa9");
}

}  // namespace
}  // namespace tarnwick::test
