/*
 * Converts the status to its identifier and back, with the parser comparing against the printed
 * names so that the two directions cannot drift apart.
 */
#include "Foundation/LoginItemStatus.hpp"

namespace tarnwick {

std::string toString(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered: return "notRegistered";
        case LoginItemStatus::enabled: return "enabled";
        case LoginItemStatus::requiresApproval: return "requiresApproval";
        case LoginItemStatus::notFound: return "notFound";
    }
    return "notFound";
}

std::optional<LoginItemStatus> loginItemStatusFromString(std::string_view text) {
    // A new status must be added here too, or its own printed name would give nullopt.
    for (auto status : {LoginItemStatus::notRegistered, LoginItemStatus::enabled, LoginItemStatus::requiresApproval,
                        LoginItemStatus::notFound}) {
        if (toString(status) == text) return status;
    }
    return std::nullopt;
}

}  // namespace tarnwick
