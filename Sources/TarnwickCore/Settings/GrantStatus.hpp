/*
 * Pairs a granted folder's path with its state; two are equal when both members are.
 */
#pragma once

#include <string>

#include "Settings/GrantState.hpp"

namespace tarnwick {

struct GrantStatus {
    std::string path;
    GrantState state = GrantState::lost;

    bool operator==(const GrantStatus&) const = default;
};

}  // namespace tarnwick
