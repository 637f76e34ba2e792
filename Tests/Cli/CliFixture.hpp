#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <sys/stat.h>

#include "Support/TestVolumes.hpp"
#include "ToolProcess.hpp"

namespace tarnwick::test {

// The top folder of the volume that holds the path (where its .Trash lies).
inline std::string volumeTop(std::string path) {
    struct stat own {}, above {};
    if (::stat(path.c_str(), &own) != 0) return path;
    while (path != "/") {
        std::string parent = path.substr(0, path.rfind('/'));
        if (parent.empty()) parent = "/";
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != own.st_dev) break;
        path = parent;
    }
    return path;
}

// Files or folders outside any temporary folder, taken away when the test ends.
struct RemovedAtEnd {
    std::vector<std::string> paths;
    ~RemovedAtEnd() {
        std::error_code ignored;
        for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
    }
};

// Every run of the tool gets its own home, support folder and time zone.
class CliTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv xdgEnv{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv xdgCacheEnv{"XDG_CACHE_HOME", std::nullopt};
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
