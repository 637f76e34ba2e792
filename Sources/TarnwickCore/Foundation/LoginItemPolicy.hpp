#pragma once

#include <string>

#include "Foundation/LoginItemState.hpp"

namespace tarnwick {

// Only an installed program may start itself at login: a build run from its
// build folder would register a path that the next build moves away.
class LoginItemPolicy {
public:
    LoginItemPolicy() = delete;

    // True when the program runs from its installed place: its folder is
    // named "bin" (PREFIX/bin/tarnwick, beside PREFIX/share/tarnwick).
    // Touches no file.
    static bool canRegister(const std::string& programPath);

    // unavailable when the program cannot register, else the service's status.
    static LoginItemState state(const std::string& programPath, LoginItemStatus status);

    // The running program's executable (/proc/self/exe); empty when unknown.
    static std::string runningProgram();
};

}  // namespace tarnwick
