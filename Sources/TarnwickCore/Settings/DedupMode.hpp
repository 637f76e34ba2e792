#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// What the duplicate finder does.
enum class DedupMode { off, suggest, automatic };

std::string toString(DedupMode mode);
std::optional<DedupMode> dedupModeFromString(std::string_view text);

}  // namespace tarnwick
