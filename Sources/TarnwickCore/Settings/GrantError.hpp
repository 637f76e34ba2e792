#pragma once

#include <string>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// A folder could not be granted or revoked; what() is the message shown.
class GrantError : public TarnwickError {
public:
    explicit GrantError(const std::string& message) : TarnwickError(message) {}

    std::string message() const { return what(); }
    bool operator==(const GrantError& other) const { return message() == other.message(); }
};

}  // namespace tarnwick
