#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/stat.h>

#include "Support/TestVolumes.hpp"
#include "ToolProcess.hpp"

namespace tarnwick::test {

// Every run of the tool gets its own home, support folder and time zone.
class CliTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv xdgEnv{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv timeZone{"TZ", "UTC"};
    ScopedEnv supportEnv{"TARNWICK_SUPPORT_DIR", home / "support"};
    std::string support = home / "support";

    void SetUp() override { ASSERT_EQ(::mkdir(support.c_str(), 0700), 0); }

    void writeSettings(const std::string& json) const { makeFile(support, "settings.json", json); }

    // The journal clones files into the support folder, so tests that change
    // files on the XFS volume keep their support folder there too.
    void moveSupportTo(const std::string& folder) {
        support = folder;
        ASSERT_EQ(::mkdir(support.c_str(), 0700), 0);
        supportOnVolume.emplace("TARNWICK_SUPPORT_DIR", support);
    }
    std::optional<ScopedEnv> supportOnVolume;
};

}  // namespace tarnwick::test
