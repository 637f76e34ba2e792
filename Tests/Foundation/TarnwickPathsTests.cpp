/*
 * Checks how the support and journal folders are derived from HOME, TARNWICK_SUPPORT_DIR and
 * XDG_DATA_HOME. Each test sets or unsets the variables for a scope and compares the returned
 * strings. The expected values come from a temporary home, the working folder and the password
 * database, so they hold on any machine with a root entry.
 */
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/TarnwickPaths.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Gives an empty string if the path does not fit in the buffer or cannot be read.
std::string workingFolder() {
    std::vector<char> buffer(8192);
    return getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string();
}

// Returns a copy, because getpwnam may reuse its storage on the next call. An unknown user gives
// an empty string.
std::string passwdHome(const char* user) {
    passwd* entry = getpwnam(user);
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(TarnwickPaths, SupportFolderFollowsTheEnvironment) {
    TempDir home;
    const std::string h = home.path();
    const std::string cwd = workingFolder();
    const std::string rootHome = passwdHome("root");
    ASSERT_FALSE(rootHome.empty());

    struct Case {
        std::optional<std::string> support;
        std::optional<std::string> dataHome;
        std::string expected;
    };
    // An empty support variable counts as unset, and so does an empty or relative data home. A
    // support value is used as the folder itself, while a data home gets "/Tarnwick" added. A
    // tilde is expanded only at the start and only for a known user; otherwise it is an ordinary
    // name, here below the working folder. Going up from the root stays there, so "/a/b/../../.."
    // gives "/".
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, h + "/.local/share/Tarnwick"},
        {"", std::nullopt, h + "/.local/share/Tarnwick"},
        {std::nullopt, "/data/home", "/data/home/Tarnwick"},
        {std::nullopt, "", h + "/.local/share/Tarnwick"},
        {std::nullopt, "relative/data", h + "/.local/share/Tarnwick"},
        {"", "/data/home/", "/data/home/Tarnwick"},
        {"~/x/../y", "/data/home", h + "/y"},
        {"~", std::nullopt, h},
        {"~/", std::nullopt, h},
        {"/a/./b//c/", std::nullopt, "/a/b/c"},
        {"/a/b/../../..", std::nullopt, "/"},
        {"rel/./dir", std::nullopt, cwd + "/rel/dir"},
        {"~root/x", std::nullopt, rootHome + "/x"},
        {"~no-such-user-tarnwick/x", std::nullopt, cwd + "/~no-such-user-tarnwick/x"},
        {"/a/~/b", std::nullopt, "/a/~/b"},
    };
    ScopedEnv homeEnv("HOME", h);
    for (const Case& c : cases) {
        // An absent value unsets the variable, so settings from the machine running the tests
        // cannot leak into a case.
        ScopedEnv support("TARNWICK_SUPPORT_DIR", c.support);
        ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(TarnwickPaths::supportDirectory(), c.expected)
            << "TARNWICK_SUPPORT_DIR=" << c.support.value_or("(unset)")
            << " XDG_DATA_HOME=" << c.dataHome.value_or("(unset)");
        // Simply adding "/journal" to the root would give "//journal", hence the separate
        // expectation.
        EXPECT_EQ(TarnwickPaths::journalDirectory(), c.expected == "/" ? "/journal" : c.expected + "/journal");
    }
}

TEST(TarnwickPaths, SupportFolderIsComputedAnewOnEveryCall) {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
    {
        ScopedEnv support("TARNWICK_SUPPORT_DIR", "/first");
        EXPECT_EQ(TarnwickPaths::supportDirectory(), "/first");
    }
    {
        ScopedEnv support("TARNWICK_SUPPORT_DIR", "/second");
        EXPECT_EQ(TarnwickPaths::supportDirectory(), "/second");
    }
    // With both overrides unset the answer must come from HOME again, not from a result remembered
    // from the calls above.
    ScopedEnv support("TARNWICK_SUPPORT_DIR", std::nullopt);
    EXPECT_EQ(TarnwickPaths::supportDirectory(), home.path() + "/.local/share/Tarnwick");
}

TEST(TarnwickPaths, SupportFolderCreatesNothing) {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv support("TARNWICK_SUPPORT_DIR", home.path() + "/support");
    EXPECT_EQ(TarnwickPaths::supportDirectory(), home.path() + "/support");
    EXPECT_EQ(TarnwickPaths::journalDirectory(), home.path() + "/support/journal");
    // access fails for a path that does not exist, so asking for the folders must not have made
    // them.
    EXPECT_NE(access((home.path() + "/support").c_str(), F_OK), 0);
}

TEST(TarnwickPaths, HomeFallsBackToThePasswordDatabase) {
    passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // Copied before homeDirectory is called, since another password lookup may overwrite the
    // entry.
    const std::string expected = entry->pw_dir;
    {
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(TarnwickPaths::homeDirectory(), expected);
    }
    {
        // An empty HOME counts as unset, not as a path.
        ScopedEnv home("HOME", "");
        EXPECT_EQ(TarnwickPaths::homeDirectory(), expected);
    }
    ScopedEnv home("HOME", "/somewhere/else");
    EXPECT_EQ(TarnwickPaths::homeDirectory(), "/somewhere/else");
}

}  // namespace
}  // namespace tarnwick
