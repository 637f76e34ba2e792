#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <openssl/evp.h>

#include "Support/TestVolumes.hpp"
#include "ToolProcess.hpp"

namespace tarnwick::test {

// SHA-256 of bytes, as hexadecimal text.
inline std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// Whether the journal folder holds an entry or a clone.
inline bool anythingBesideTheLock(const std::string& journalFolder) {
    std::error_code none;
    for (const auto& entry : std::filesystem::directory_iterator(journalFolder, none))
        if (entry.path().filename() != ".lock") return true;
    return false;
}

// The top folder of the volume that holds the path (where its .Trash lies).
inline std::string volumeTop(std::string path) {
    struct stat own {}, above {};
    if (::stat(path.c_str(), &own) != 0) return path;
    while (path != "/") {
        // Cut back to the root rather than assigned "/": GCC 12 misreads that.
        const auto slash = path.rfind('/');
        std::string parent = path.substr(0, slash == 0 ? 1 : slash);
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
    // The session's runtime folder holds what a desktop mounts (gvfs), which
    // the default settings name: none of the caller's.
    ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", home / "run"};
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
