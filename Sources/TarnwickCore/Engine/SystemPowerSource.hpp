#pragma once

#include <atomic>
#include <memory>

#include "Engine/PowerSource.hpp"
#include "Foundation/Clock.hpp"
#include "Platform/PowerFacts.hpp"

namespace tarnwick {

// The power source over the machine. What cannot be read gives the harmless
// value: not on battery, not hot; an idle time that no source can tell counts
// as a user away, said once in the log.
class SystemPowerSource final : public PowerSource {
public:
    explicit SystemPowerSource(sys::PowerFacts facts = sys::PowerFacts(),
                               std::shared_ptr<Clock> clock = Clock::system());
    PowerSnapshot snapshot() override;

private:
    sys::PowerFacts facts_;
    std::shared_ptr<Clock> clock_;
    std::atomic<bool> reportedNoIdleTime_{false};
};

}  // namespace tarnwick
