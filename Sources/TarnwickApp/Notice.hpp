#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// The one short message the application shows about an operation that did
// not run, or a state that stops work.
struct Notice {
    enum class Kind { blocking, warning, info };
    enum class Action { grantFolder, openSettings };

    Kind kind = Kind::warning;
    std::string title;
    std::optional<std::string> detail;
    std::optional<Action> action;

    bool operator==(const Notice&) const = default;

    // What every notice the model raises looks like: a warning titled
    // "Not done" with the failure text and no action.
    static Notice notDone(std::string detail);

    // The freedesktop icon name drawn for a kind, and the tint's name
    // ("red", "orange", "accent").
    static std::string iconName(Kind kind);
    static std::string tint(Kind kind);
    static std::string buttonTitle(Action action);
    static std::string kindName(Kind kind);
};

}  // namespace tarnwick
