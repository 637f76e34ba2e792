/*
 * Checks which config, runtime and temporary folders come out for given environment values. A
 * table pairs a variable and its value with the function to call and the path expected, and the
 * loop sets the variable before it makes the call. HOME is set first, since the config fallback is
 * built from it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/HomeFolder.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// The folders the environment names are taken when absolute; a relative or
// empty one is ignored for the usual place.
TEST(HomeFolder, ConfigRuntimeAndTemporaryFoldersTakeTheEnvironmentOnlyWhenItNamesAnAbsoluteFolder) {
    test::ScopedEnv home("HOME", std::string("/home/someone"));
    // The fallback holds the id of the user running the test, so it is worked out here: user 1000
    // expects /run/user/1000.
    const std::string runtime = "/run/user/" + std::to_string(::getuid());
    struct Case {
        const char* variable;
        // No value means the variable is unset, a case apart from one set to an empty string.
        std::optional<std::string> value;
        // The function itself is stored, not its answer, because it must run after the row's
        // variable is set.
        std::function<std::string()> folder;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"XDG_CONFIG_HOME", "/elsewhere/config", sys::HomeFolder::configFolder, "/elsewhere/config"},
        {"XDG_CONFIG_HOME", "relative/config", sys::HomeFolder::configFolder, "/home/someone/.config"},
        {"XDG_CONFIG_HOME", "", sys::HomeFolder::configFolder, "/home/someone/.config"},
        {"XDG_CONFIG_HOME", std::nullopt, sys::HomeFolder::configFolder, "/home/someone/.config"},
        {"XDG_RUNTIME_DIR", "/elsewhere/run", sys::HomeFolder::runtimeFolder, "/elsewhere/run"},
        {"XDG_RUNTIME_DIR", "run", sys::HomeFolder::runtimeFolder, runtime},
        {"XDG_RUNTIME_DIR", std::nullopt, sys::HomeFolder::runtimeFolder, runtime},
        {"TMPDIR", "/elsewhere/tmp//", sys::HomeFolder::temporaryFolder, "/elsewhere/tmp"},
        {"TMPDIR", "/", sys::HomeFolder::temporaryFolder, "/"},
        {"TMPDIR", "", sys::HomeFolder::temporaryFolder, "/tmp"},
        {"TMPDIR", std::nullopt, sys::HomeFolder::temporaryFolder, "/tmp"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv variable(c.variable, c.value);
        EXPECT_EQ(c.folder(), c.expected) << c.variable << "=" << c.value.value_or("(unset)");
    }
}

// A home at the root does not double its slash.
TEST(HomeFolder, AHomeAtTheRootGivesItsConfigFolderOneSlash) {
    test::ScopedEnv home("HOME", std::string("/"));
    // With an absolute XDG_CONFIG_HOME left over from the caller's environment, HOME would not be
    // consulted.
    test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(sys::HomeFolder::configFolder(), "/.config");
}

}  // namespace
}  // namespace tarnwick
