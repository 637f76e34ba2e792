/*
 * Hands the request for default roots to DefaultScope and keeps no list itself.
 */
#include "Foundation/DirectScope.hpp"

#include "Settings/DefaultScope.hpp"

namespace tarnwick {

std::vector<std::string> DirectScope::defaultRoots() const { return DefaultScope::roots(); }

}  // namespace tarnwick
