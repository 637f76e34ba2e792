#pragma once

#include <string>

namespace tarnwick {

// The cleanup window and its exclude sheet in their main states, one PNG
// each, named cleanup-STATE-APPEARANCE.png. False when one could not be written.
bool cleanupShots(const std::string& folder, const std::string& appearance);

}  // namespace tarnwick
