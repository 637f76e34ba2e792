#pragma once

#include "Foundation/ScopeProvider.hpp"

namespace tarnwick {

// Nothing is watched and nothing is proposed.
class EmptyScope final : public ScopeProvider {
public:
    std::vector<std::string> include(const std::vector<std::string>&) const override { return {}; }
    std::vector<std::string> defaultRoots() const override { return {}; }
};

}  // namespace tarnwick
