#pragma once

#include <string>

#include "Platform/IdleSource.hpp"

namespace tarnwick::sys {

// The idle time as who(1) tells it: a terminal's access time moves with
// every key typed in it, so the newest access of the user's own terminals.
class TerminalIdleSource final : public IdleSource {
public:
    // devRoot stands for "/dev" (tests point it at a fake tree).
    explicit TerminalIdleSource(std::string devRoot = "/dev");

    std::optional<double> idleSeconds(double now) const override;

private:
    std::string devRoot_;
};

}  // namespace tarnwick::sys
