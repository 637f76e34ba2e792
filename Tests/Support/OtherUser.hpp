#pragma once

#include <functional>
#include <string>
#include <unistd.h>

#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

// The user id the permission tests drop to: nobody.
inline constexpr unsigned otherUser = 65534;

// Runs check as a user who is not root, since root may write anywhere: as
// root, in a child that first hands the tree to otherUser and drops to it;
// otherwise in this process. True when check answered true.
bool asOtherUser(const std::string& tree, const std::function<bool()>& check);

// Runs check in a child that drops from root to otherUser and hands it
// nothing: what otherUser may do to files root prepared. False when not root.
bool droppedToOtherUser(const std::function<bool()>& check);

}  // namespace tarnwick::test

// Fails the test under CI, and skips it elsewhere, unless it runs as root:
// the test command runs only the suites named ...AsRoot as root.
#define TARNWICK_REQUIRE_ROOT(why)                                  \
    if (::geteuid() != 0) {                                         \
        if (::tarnwick::test::runningInCI()) {                      \
            FAIL() << "runs as root: " << (why);                    \
        }                                                           \
        GTEST_SKIP() << "needs root: " << (why);                    \
    }
