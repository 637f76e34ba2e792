/*
 * Puts the step's name into the error message and keeps the step itself for whoever catches the
 * error.
 */
#include "Foundation/SimulatedCrash.hpp"

namespace tarnwick {

SimulatedCrash::SimulatedCrash(OperationStep step)
    : TarnwickError("simulated crash at " + toString(step)), step_(step) {}

}  // namespace tarnwick
