/*
 * Builds the message shown while a failed rollback keeps compression stopped.
 */
#include "Engine/EngineFailure.hpp"

namespace tarnwick {

std::string EngineFailure::message() const {
    return "rollback failed for " + path + ": " + detail + ". Compress work is stopped. Recovery: " + recovery;
}

}  // namespace tarnwick
