/*
 * Checks what AppModel's start-up leaves behind for different states of the support folder. The
 * obstacle, such as a held journal lock or a broken settings file, is put in place before start()
 * runs. Three of these obstacles still give a usable model: a held journal and an engine that
 * cannot start leave a notice, while an invalid settings file is reported through settingsError()
 * and the log. State that cannot be opened ends start-up with Core::StateUnavailable instead.
 */
#include "AppFixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Journal.hpp"

namespace tarnwick::test {
namespace {

class AppModelStartup : public AppTest {};

TEST_F(AppModelStartup, FreshSupportFolderStartsFromTheDefaultsInDryRun) {
    AppModel& m = start();
    // The default matters: until the user decides otherwise, a new installation runs dry.
    EXPECT_TRUE(m.settings().dryRun);
    EXPECT_FALSE(m.settings().paused);
    EXPECT_FALSE(m.notice());
    EXPECT_FALSE(m.settingsError());
    EXPECT_FALSE(m.engineFailure());
    EXPECT_FALSE(m.lockedOut());
    EXPECT_FALSE(m.finishing());
    EXPECT_FALSE(m.popoverOpen());
    EXPECT_TRUE(exists(support + "/state.sqlite"));
    EXPECT_TRUE(exists(support + "/journal/.lock"));
    // The badge scope is published for the file manager's extension.
    EXPECT_TRUE(exists(support + "/group/scope.json"));
    // Outside its installed folder the program offers no login item.
    EXPECT_EQ(m.loginState(), LoginItemState::unavailable);
    EXPECT_TRUE(m.engine().timerArmed());
    EXPECT_EQ(m.menuIcon().symbol(), "snowflake");
    EXPECT_NE(m.statusText().find("(dry run)"), std::string::npos) << m.statusText();
}

TEST_F(AppModelStartup, JournalHeldByAnotherProcessLeavesANoticeAndNoEngine) {
    makeSupport();
    // A second Journal plays the other process. The lock lasts as long as the descriptor `held`
    // stays open, and a negative value would mean that it was never taken.
    Journal other(support + "/journal");
    const int held = other.openLocked();
    ASSERT_GE(held, 0);

    AppModel& m = start();
    EXPECT_TRUE(m.lockedOut());
    ASSERT_TRUE(m.notice());
    EXPECT_EQ(m.notice()->title, "Not done");
    EXPECT_EQ(m.notice()->kind, Notice::Kind::warning);
    ASSERT_TRUE(m.notice()->detail);
    EXPECT_NE(m.notice()->detail->find(support + "/journal"), std::string::npos) << *m.notice()->detail;
    EXPECT_FALSE(m.engine().timerArmed());
    // The model still refreshes and shows its state, which is no idle one.
    m.setPopoverOpen(true);
    EXPECT_TRUE(spinUntil([&] { return !m.totalsPending(); }));
    EXPECT_EQ(m.statusText(), "Waiting: another Tarnwick process is running");
    EXPECT_EQ(m.replaceRefusal(), m.notice()->detail) << "a replacement is refused once, with the reason";
    // Once the other process lets go, the engine starts.
    m.startWhenTheJournalIsFree();
    // The waiting has begun but the lock is still held, so nothing may change yet; closing the
    // descriptor is what lets the engine start.
    EXPECT_TRUE(m.lockedOut());
    ::close(held);
    ASSERT_TRUE(spinUntil([&] { return !m.lockedOut(); }));
    EXPECT_TRUE(m.engine().timerArmed());
    EXPECT_FALSE(m.notice()) << "the notice of the held journal goes with it";
    EXPECT_FALSE(m.replaceRefusal());
    EXPECT_EQ(m.statusText().find("Waiting: another"), std::string::npos) << m.statusText();
    EXPECT_NE(logText().find("let go of the journal: the engine starts"), std::string::npos);
}

TEST_F(AppModelStartup, InvalidSettingsFileKeepsTheDefaultsAndReportsTheError) {
    writeSettings("{ \"dryRun\": false, ");
    AppModel& m = start();
    // The broken text says false before it breaks off. Nothing of a file that fails to parse may
    // be used, so the default stays.
    EXPECT_TRUE(m.settings().dryRun);
    ASSERT_TRUE(m.settingsError());
    // Built from the published error, so the log and the model have to give the same reason.
    const std::string line = "settings.json invalid, using defaults: " + *m.settingsError();
    const std::string log = logText();
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once";
    EXPECT_FALSE(m.notice());
    EXPECT_FALSE(m.lockedOut());
}

TEST_F(AppModelStartup, EngineThatCannotStartLeavesANoticeAndTheModelWorks) {
    makeSupport();
    ASSERT_EQ(::mkdir((support + "/journal").c_str(), 0700), 0);
    // A folder where the lock file belongs: the lock cannot be opened.
    ASSERT_EQ(::mkdir((support + "/journal/.lock").c_str(), 0700), 0);
    AppModel& m = start();
    ASSERT_TRUE(m.notice());
    EXPECT_EQ(m.notice()->title, "Not done");
    ASSERT_TRUE(m.notice()->detail);
    EXPECT_NE(m.notice()->detail->find("open journal lock"), std::string::npos) << *m.notice()->detail;
    // A lock that cannot be opened is a failure of its own and not a sign of another process, so
    // the model must not wait for one.
    EXPECT_FALSE(m.lockedOut());
    // Edits still save and refresh.
    EXPECT_TRUE(m.apply([](Settings& s) { s.paused = true; }));
    EXPECT_EQ(m.statusText(), "Paused");
}

TEST_F(AppModelStartup, UnopenableStateEndsStartUp) {
    makeFile(home.path(), "plain-file", "not a folder");
    // A plain file stands where a parent folder is needed, so no support folder can be made below
    // it.
    useSupport(home / "plain-file/support");
    // Caught by hand rather than with EXPECT_THROW, because the message is checked too: rfind at
    // position 0 asks whether it begins with this text.
    try {
        start();
        FAIL() << "start-up went on without its state";
    } catch (const Core::StateUnavailable& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Tarnwick cannot open its state: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace tarnwick::test
