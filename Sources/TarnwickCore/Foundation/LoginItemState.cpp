/*
 * Maps the service's status to the state of the switch, and the state to its two texts: an
 * identifier that can be parsed back and a sentence for the user.
 */
#include "Foundation/LoginItemState.hpp"

namespace tarnwick {

std::string toString(LoginItemState state) {
    switch (state) {
        case LoginItemState::off: return "off";
        case LoginItemState::on: return "on";
        case LoginItemState::needsApproval: return "needsApproval";
        case LoginItemState::unavailable: return "unavailable";
    }
    // Reached only by a value outside the enum; having no default case lets the compiler warn when
    // a new state is not handled.
    return "unavailable";
}

std::optional<LoginItemState> loginItemStateFromString(std::string_view text) {
    // A state missing from this list would still print but no longer parse back. The match is
    // exact, including upper and lower case.
    for (auto state : {LoginItemState::off, LoginItemState::on, LoginItemState::needsApproval,
                       LoginItemState::unavailable}) {
        if (toString(state) == text) return state;
    }
    return std::nullopt;
}

LoginItemState loginItemState(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered: return LoginItemState::off;
        case LoginItemStatus::enabled: return LoginItemState::on;
        case LoginItemStatus::requiresApproval: return LoginItemState::needsApproval;
        case LoginItemStatus::notFound: return LoginItemState::unavailable;
    }
    // An unknown status becomes unavailable, which isRequested() does not count as a request.
    return LoginItemState::unavailable;
}

std::string detail(LoginItemState state) {
    switch (state) {
        case LoginItemState::off: return "Off";
        case LoginItemState::on: return "On";
        case LoginItemState::needsApproval: return "Waiting for your approval in System Settings";
        case LoginItemState::unavailable: return "Not available for this build";
    }
    return "Not available for this build";
}

bool isRequested(LoginItemState state) {
    return state == LoginItemState::on || state == LoginItemState::needsApproval;
}

}  // namespace tarnwick
