#pragma once

#include "Foundation/ScopeProvider.hpp"

namespace tarnwick {

// A process that may read every folder: the configured list is the scope.
class DirectScope final : public ScopeProvider {
public:
    std::vector<std::string> include(const std::vector<std::string>& configured) const override { return configured; }
    // DefaultScope::roots(): the writable default folders on compressing volumes.
    std::vector<std::string> defaultRoots() const override;
};

}  // namespace tarnwick
