/*
 * Covers starting the program at login through a desktop entry in the autostart folder.
 * LoginItemService writes, reads and removes that entry and reports a status; LoginItemPolicy
 * combines the status with the program's path, since only an installed program may register; the
 * result is a state with its texts. The service tests point HOME and XDG_CONFIG_HOME into a
 * temporary folder, so the login settings of whoever runs them stay untouched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "Foundation/LoginItemPolicy.hpp"
#include "Foundation/LoginItemService.hpp"
#include "Foundation/LoginItemState.hpp"
#include "Platform/PosixError.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {
using test::readText;

TEST(LoginItemState, StatesFollowTheServiceStatusWithTheirTexts) {
    struct Case {
        LoginItemStatus status;
        LoginItemState state;
        const char* text;
        const char* detail;
        bool requested;
    };
    // requiresApproval counts as requested: the user has asked for the item, even though it does
    // not run yet.
    const Case cases[] = {
        {LoginItemStatus::notRegistered, LoginItemState::off, "off", "Off", false},
        {LoginItemStatus::enabled, LoginItemState::on, "on", "On", true},
        {LoginItemStatus::requiresApproval, LoginItemState::needsApproval, "needsApproval",
         "Waiting for your approval in System Settings", true},
        {LoginItemStatus::notFound, LoginItemState::unavailable, "unavailable", "Not available for this build", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loginItemState(c.status), c.state) << c.text;
        EXPECT_EQ(toString(c.state), c.text);
        EXPECT_EQ(loginItemStateFromString(c.text), c.state);
        EXPECT_EQ(loginItemStatusFromString(toString(c.status)), c.status);
        EXPECT_EQ(detail(c.state), c.detail);
        EXPECT_EQ(isRequested(c.state), c.requested) << c.text;
    }
    // Parsing is case-sensitive. "On" is the text shown to the user, while the stored name is
    // "on".
    EXPECT_EQ(loginItemStateFromString("On"), std::nullopt);
}

TEST(LoginItemPolicy, OnlyAnInstalledProgramMayRegister) {
    struct Case {
        const char* program;
        bool installed;
    };
    // An accepted path is absolute and has the program directly inside a folder named bin.
    // "/usr/local/bin/" fails because no file name follows the slash, and sbin is not taken for
    // bin.
    const Case cases[] = {
        {"/usr/local/bin/tarnwick", true},
        {"/opt/tarnwick/bin/tarnwick", true},
        {"/bin/tarnwick", true},
        {"/work/main/build/Sources/tarnwick/tarnwick", false},
        {"/home/u/Downloads/tarnwick", false},
        {"bin/tarnwick", false},
        {"/usr/local/bin/", false},
        {"/usr/local/sbin/tarnwick", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoginItemPolicy::canRegister(c.program), c.installed) << c.program;
        // The path outranks the status: even an enabled entry reads as unavailable when the
        // program is not installed.
        const auto state = LoginItemPolicy::state(c.program, LoginItemStatus::enabled);
        EXPECT_EQ(state, c.installed ? LoginItemState::on : LoginItemState::unavailable) << c.program;
    }
    EXPECT_EQ(LoginItemPolicy::state("/tmp/x/tarnwick", LoginItemStatus::requiresApproval),
              LoginItemState::unavailable);
    EXPECT_EQ(LoginItemPolicy::state("/usr/bin/tarnwick", LoginItemStatus::requiresApproval),
              LoginItemState::needsApproval);
    // The test program runs from its build folder.
    EXPECT_FALSE(LoginItemPolicy::runningProgram().empty());
    EXPECT_FALSE(LoginItemPolicy::canRegister(LoginItemPolicy::runningProgram()));
}

// dir is declared first because members are built in order and home and config take their paths
// from it.
class LoginItemServiceTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv home{"HOME", dir / "home"};
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
    // An installed path is passed in because the test program runs from its build folder, from
    // which registering would be refused.
    LoginItemService service{"/opt/tarnwick/bin/tarnwick"};
};

TEST_F(LoginItemServiceTest, AutostartEntryStatesInATemporaryConfigFolder) {
    EXPECT_EQ(LoginItemService::entryPath(), dir / "config/autostart/tarnwick.desktop");
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);

    service.registerItem();
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);
    EXPECT_EQ(readText(LoginItemService::entryPath()),
              "[Desktop Entry]\nType=Application\nName=Tarnwick\nExec=\"/opt/tarnwick/bin/tarnwick\"\nTerminal=false\n");

    // Switched off by the desktop without being deleted.
    test::makeFile(dir / "config/autostart", "tarnwick.desktop",
                   "[Desktop Entry]\nType=Application\nExec=tarnwick\nHidden = true\n");
    // The entry file exists here, so status must read its text instead of only looking for the
    // file. Spaces around the equals sign have to be accepted too.
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
    // Hidden in another group does not count.
    test::makeFile(dir / "config/autostart", "tarnwick.desktop",
                   "[Desktop Entry]\nExec=tarnwick\n[Desktop Action x]\nHidden=true\n");
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);
    // Registering again replaces a hidden entry.
    test::makeFile(dir / "config/autostart", "tarnwick.desktop", "[Desktop Entry]\nHidden=true\n");
    service.registerItem();
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);

    service.unregisterItem();
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
    // Removing an entry that is already gone is not an error, so callers need not check the status
    // first.
    EXPECT_NO_THROW(service.unregisterItem());
}

TEST_F(LoginItemServiceTest, AFolderThatCannotBeWrittenIsNotFound) {
    test::makeFile(dir.path(), "plain-file", "not a folder");
    // A plain file stands where the config folder should be, so the autostart folder cannot be
    // made below it. The service was built before this change, which shows that the variable is
    // looked up at each call.
    test::ScopedEnv blocked("XDG_CONFIG_HOME", dir / "plain-file");
    EXPECT_EQ(service.status(), LoginItemStatus::notFound);
    EXPECT_THROW(service.registerItem(), PosixError);
    EXPECT_EQ(service.status(), LoginItemStatus::notFound);
}

// The XDG base directory rules call for relative paths to be ignored, so a relative value acts
// like an unset one and both lead to .config under HOME.
TEST_F(LoginItemServiceTest, ARelativeConfigFolderIsIgnoredForTheHomeDefault) {
    test::ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(LoginItemService::autostartFolder(), dir / "home/.config/autostart");
    test::ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(LoginItemService::autostartFolder(), dir / "home/.config/autostart");
    service.registerItem();  // creates the missing folders
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);
}

TEST_F(LoginItemServiceTest, AProgramOutsideItsInstalledPlaceCannotRegister) {
    LoginItemService fromBuild("/work/main/build/Sources/tarnwick/tarnwick");
    try {
        fromBuild.registerItem();
        FAIL() << "registered from a build folder";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.code(), ENOTSUP);
    }
    // The refusal must come before anything is written; a half-finished registration would show up
    // as enabled.
    EXPECT_EQ(fromBuild.status(), LoginItemStatus::notRegistered);
}

// Escaping happens in two layers. Quoting for Exec puts a backslash before a quote, backtick,
// dollar or backslash, and the desktop file's string format then doubles each backslash. One
// backslash in the path thus becomes two and then four. A percent sign is doubled because Exec
// uses it for field codes.
TEST(LoginItemService, ProgramPathsAreQuotedSoTheyStayOneArgument) {
    struct Case {
        std::string program;
        std::string exec;
    };
    const Case cases[] = {
        {"/opt/my apps/bin/t", "\"/opt/my apps/bin/t\""},
        {"/opt/a\"b$c`d/bin/t", "\"/opt/a\\\\\"b\\\\$c\\\\`d/bin/t\""},
        {"/opt/back\\slash/bin/t", "\"/opt/back\\\\\\\\slash/bin/t\""},
        {"/opt/100%/bin/t", "\"/opt/100%%/bin/t\""},
        {"/opt/x\nExec=evil/bin/t", "\"/opt/x\\nExec=evil/bin/t\""},
        {"/opt/ü/bin/t", "\"/opt/ü/bin/t\""},
    };
    for (const auto& c : cases) {
        const auto text = LoginItemService::entryText(c.program);
        ASSERT_TRUE(text) << c.program;
        EXPECT_NE(text->find("\nExec=" + c.exec + "\n"), std::string::npos) << *text;
        // One Exec line, whatever the path holds.
        EXPECT_EQ(text->find("\nExec="), text->rfind("\nExec=")) << *text;
    }
    // A control byte such as 0x01 and a byte that is not UTF-8 have no form in the entry, so no
    // text is made at all.
    EXPECT_EQ(LoginItemService::entryText("/opt/x\x01/bin/t"), std::nullopt);
    EXPECT_EQ(LoginItemService::entryText("/opt/\xff/bin/t"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
