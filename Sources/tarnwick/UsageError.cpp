/*
 * Hands its message unchanged to TarnwickError, whose handlers therefore catch it too.
 */
#include "UsageError.hpp"

namespace tarnwick::cli {

UsageError::UsageError(const std::string& message) : TarnwickError(message) {}

}  // namespace tarnwick::cli
