#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// What the engine is doing, as the popover shows it.
enum class EngineActivity { idle, scanning, compressing, paused };

std::string toString(EngineActivity activity);
std::optional<EngineActivity> engineActivityFromString(std::string_view text);

}  // namespace tarnwick
