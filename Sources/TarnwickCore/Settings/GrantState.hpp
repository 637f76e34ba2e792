#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The state of one folder grant since the last start.
enum class GrantState { active, stale, lost };

std::string toString(GrantState state);
std::optional<GrantState> grantStateFromString(std::string_view text);

// What the user interface shows beside a folder in that state; none for active.
std::optional<std::string> shownText(GrantState state);

}  // namespace tarnwick
