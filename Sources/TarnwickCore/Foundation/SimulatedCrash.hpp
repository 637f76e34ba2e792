#pragma once

#include "Foundation/OperationStep.hpp"
#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// Thrown by a test hook: the operation stops as if the process died at this
// step, cleaning up nothing but its descriptors.
class SimulatedCrash : public TarnwickError {
public:
    explicit SimulatedCrash(OperationStep step);

    OperationStep step() const { return step_; }

private:
    OperationStep step_;
};

}  // namespace tarnwick
