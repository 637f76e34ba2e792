#pragma once

#include <mutex>
#include <optional>

#include "Engine/EngineFailure.hpp"

namespace tarnwick {

// The failure stop, read whole from any thread.
class FailureBox {
public:
    std::optional<EngineFailure> value() const;
    void set(std::optional<EngineFailure> failure);

private:
    mutable std::mutex lock_;
    std::optional<EngineFailure> value_;
};

}  // namespace tarnwick
