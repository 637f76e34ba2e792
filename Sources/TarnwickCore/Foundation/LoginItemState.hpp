#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/LoginItemStatus.hpp"

namespace tarnwick {

// The state behind the "Open at login" switch.
enum class LoginItemState { off, on, needsApproval, unavailable };

std::string toString(LoginItemState state);
std::optional<LoginItemState> loginItemStateFromString(std::string_view text);

// not registered: off; enabled: on; requires approval: needsApproval;
// not found: unavailable.
LoginItemState loginItemState(LoginItemStatus status);

// "Off", "On", "Waiting for your approval in System Settings",
// "Not available for this build".
std::string detail(LoginItemState state);

// The user asked for the program to start at login: on and needsApproval.
bool isRequested(LoginItemState state);

}  // namespace tarnwick
