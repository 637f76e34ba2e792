#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Engine/PowerSource.hpp"
#include "Foundation/Clock.hpp"
#include "Platform/PowerFacts.hpp"

namespace tarnwick {

// The power source over the machine. What cannot be read gives the harmless
// value: not on battery, not hot; an idle time that no source can tell counts
// as a user away, said once in the log. A batch asks before each file: a
// reading less than a second old answers again.
class SystemPowerSource final : public PowerSource {
public:
    explicit SystemPowerSource(sys::PowerFacts facts = sys::PowerFacts(),
                               std::shared_ptr<Clock> clock = Clock::system());
    PowerSnapshot snapshot() override;

    static constexpr double freshSeconds = 1;

private:
    PowerSnapshot read();

    sys::PowerFacts facts_;
    std::shared_ptr<Clock> clock_;
    std::atomic<bool> reportedNoIdleTime_{false};
    std::mutex lock_;
    std::optional<std::pair<double, PowerSnapshot>> last_;  // lock_: when read, and what
};

}  // namespace tarnwick
