/*
 * Turns notice kinds and actions into fixed texts: icon names, tint names, button titles and kind
 * names.
 */
#include "Notice.hpp"

namespace tarnwick {

Notice Notice::notDone(std::string detail) { return Notice{Kind::warning, "Not done", std::move(detail), std::nullopt}; }

std::string Notice::iconName(Kind kind) {
    switch (kind) {
        case Kind::blocking: return "dialog-error";
        case Kind::warning: return "dialog-warning";
        // Leaves the switch for the return below, which also answers a value outside the enum.
        case Kind::info: break;
    }
    return "dialog-information";
}

std::string Notice::tint(Kind kind) {
    switch (kind) {
        case Kind::blocking: return "red";
        case Kind::warning: return "orange";
        case Kind::info: break;
    }
    return "accent";
}

std::string Notice::buttonTitle(Action action) {
    // Anything but grantFolder gets the settings title.
    return action == Action::grantFolder ? "Grant Folder…" : "Open Settings";
}

std::string Notice::kindName(Kind kind) {
    switch (kind) {
        case Kind::blocking: return "blocking";
        case Kind::warning: return "warning";
        case Kind::info: break;
    }
    return "info";
}

}  // namespace tarnwick
