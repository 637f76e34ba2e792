#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// What the login-item service reports for the program.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

std::string toString(LoginItemStatus status);
std::optional<LoginItemStatus> loginItemStatusFromString(std::string_view text);

}  // namespace tarnwick
