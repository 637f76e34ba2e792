#pragma once

#include <memory>

#include "Engine/PowerSource.hpp"
#include "Foundation/Clock.hpp"
#include "Platform/PowerFacts.hpp"

namespace tarnwick {

// The power source over the machine. What cannot be read gives the harmless
// value: not on battery, not hot, idle time 0.
class SystemPowerSource final : public PowerSource {
public:
    explicit SystemPowerSource(sys::PowerFacts facts = sys::PowerFacts(),
                               std::shared_ptr<Clock> clock = Clock::system());
    PowerSnapshot snapshot() override;

private:
    sys::PowerFacts facts_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace tarnwick
