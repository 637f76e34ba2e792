#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "Platform/Sys.hpp"
#include "Support/OtherUser.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

constexpr const char* capabilityName = "security.capability";

std::optional<std::vector<std::uint8_t>> capabilities(const std::string& path) {
    std::vector<std::uint8_t> value(256);
    const ssize_t n = ::lgetxattr(path.c_str(), capabilityName, value.data(), value.size());
    if (n < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(n));
    return value;
}

// File capabilities as setcap writes them: cap_net_raw permitted, or, with
// effective, also raised at exec.
bool giveCapabilities(const std::string& path, bool effective) {
    vfs_cap_data data{};
    data.magic_etc = VFS_CAP_REVISION_2 | (effective ? VFS_CAP_FLAGS_EFFECTIVE : 0);
    data.data[0].permitted = 1u << CAP_NET_RAW;
    return ::lsetxattr(path.c_str(), capabilityName, &data, XATTR_CAPS_SZ_2, 0) == 0;
}

// A copy and the clone of its source that is to take its place, on the volume.
struct Pair {
    std::string copy;
    std::string clone;
};

Pair pairIn(const test::TempDir& dir) {
    const auto bytes = test::seededBytes(200000, 3);
    const std::string source = test::makeFile(dir.path(), "source", bytes);
    Pair pair{test::makeFile(dir.path(), "copy", bytes), dir / "clone"};
    if (sys::clonefile(source, pair.clone, sys::CLONE_NOFOLLOW | sys::CLONE_NOOWNERCOPY) != 0) {
        ADD_FAILURE() << "clone: " << std::strerror(errno);
    }
    return pair;
}

// An ordinary user may not even remove an absent capability attribute; a copy
// without capabilities still gives its clone exactly that, on both volumes
// that clone. As root the check runs as another user.
TEST(Capabilities, AnOrdinaryUsersCloneOfACopyWithoutAnyNeedsNoPrivilege) {
    TARNWICK_REQUIRE_XFS(xfs);
    TARNWICK_REQUIRE_BTRFS(btrfs);
    for (const test::TempDir* dir : {&xfs, &btrfs}) {
        SCOPED_TRACE(dir->path());
        const Pair pair = pairIn(*dir);
        const bool kept = test::asOtherUser(dir->path(), [&pair] {
            return sys::copyCapabilities(pair.copy, pair.clone) == 0 && !capabilities(pair.clone);
        });
        EXPECT_TRUE(kept);
        EXPECT_FALSE(capabilities(pair.copy));
    }
}

// Setting file capabilities needs root.
TEST(CapabilitiesAsRoot, TheCloneEndsWithTheCopysOrTheCallFailsWithoutPrivilege) {
    TARNWICK_REQUIRE_ROOT("setting file capabilities");
    TARNWICK_REQUIRE_XFS(dir);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    struct Case {
        const char* name;
        bool copyHas;
        bool cloneHas;
        bool privileged;
        int error;  // 0: the call succeeds
    };
    const Case cases[] = {
        {"root gives the clone the copy's", true, false, true, 0},
        {"root takes from the clone what the copy lacks", false, true, true, 0},
        {"root with neither having any", false, false, true, 0},
        {"an ordinary user with neither having any", false, false, false, 0},
        {"an ordinary user cannot give the copy's", true, false, false, EPERM},
        {"an ordinary user cannot take what the copy lacks", false, true, false, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir place(dir.path());
        ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
        const Pair pair = pairIn(place);
        for (const auto& path : {pair.copy, pair.clone}) {
            ASSERT_EQ(::chown(path.c_str(), test::otherUser, test::otherUser), 0);
        }
        // The kernel drops capabilities on a change of owner: give them after.
        if (c.copyHas) {
            ASSERT_TRUE(giveCapabilities(pair.copy, true)) << std::strerror(errno);
        }
        if (c.cloneHas) {
            ASSERT_TRUE(giveCapabilities(pair.clone, false)) << std::strerror(errno);
        }
        const auto copyBefore = capabilities(pair.copy);
        const auto cloneBefore = capabilities(pair.clone);

        auto call = [&pair, &c] {
            errno = 0;
            const int result = sys::copyCapabilities(pair.copy, pair.clone);
            return c.error == 0 ? result == 0 : result == -1 && errno == c.error;
        };
        EXPECT_TRUE(c.privileged ? call() : test::droppedToOtherUser(call));
        EXPECT_EQ(capabilities(pair.copy), copyBefore);
        // A refused call leaves the clone as it was, so the caller keeps the copy.
        EXPECT_EQ(capabilities(pair.clone), c.error == 0 ? copyBefore : cloneBefore);
    }
}

}  // namespace
}  // namespace tarnwick
