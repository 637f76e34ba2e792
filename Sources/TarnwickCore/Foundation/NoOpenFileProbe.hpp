#pragma once

#include "Foundation/OpenFileProbe.hpp"

namespace tarnwick {

// For a process that may not look at others: no file ever counts as open.
class NoOpenFileProbe final : public OpenFileProbe {
public:
    std::unordered_set<std::string> snapshot() const override { return {}; }
};

}  // namespace tarnwick
