#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// Maps the configured include list to the folders really watched.
class ScopeProvider {
public:
    virtual ~ScopeProvider() = default;

    // The include roots in force for the configured list.
    virtual std::vector<std::string> include(const std::vector<std::string>& configured) const = 0;

    // The default include folders for a new installation or a reset; a
    // provider without any gives the empty list.
    virtual std::vector<std::string> defaultRoots() const { return {}; }
};

}  // namespace tarnwick
