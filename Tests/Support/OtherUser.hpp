#pragma once

#include <functional>
#include <string>

namespace tarnwick::test {

// The user id the permission tests drop to: nobody.
inline constexpr unsigned otherUser = 65534;

// Runs check as a user who is not root, since root may write anywhere: as
// root, in a child that first hands the tree to otherUser and drops to it;
// otherwise in this process. True when check answered true.
bool asOtherUser(const std::string& tree, const std::function<bool()>& check);

}  // namespace tarnwick::test
