/*
 * Turns a grant's state into its stored name and back, and into the text shown to the user.
 */
#include "Settings/GrantState.hpp"

namespace tarnwick {

std::string toString(GrantState state) {
    switch (state) {
        case GrantState::active: return "active";
        case GrantState::stale: return "stale";
        case GrantState::lost: return "lost";
    }
    // Reached only by a value outside the enumeration.
    return "lost";
}

std::optional<GrantState> grantStateFromString(std::string_view text) {
    // Compares with toString, so the match is exact and a new state must be added to this list.
    for (GrantState state : {GrantState::active, GrantState::stale, GrantState::lost})
        if (toString(state) == text) return state;
    return std::nullopt;
}

std::optional<std::string> shownText(GrantState state) {
    switch (state) {
        case GrantState::active: return std::nullopt;
        case GrantState::stale: return "Access expired. Grant the folder again.";
        case GrantState::lost: return "Access lost. The folder was moved or renamed.";
    }
    return std::nullopt;
}

}  // namespace tarnwick
