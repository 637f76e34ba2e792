#pragma once

#include <string>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// A problem with settings, as one plain sentence that names the key at fault.
// what() is the message itself.
class SettingsError : public TarnwickError {
public:
    explicit SettingsError(const std::string& message) : TarnwickError(message) {}

    std::string message() const { return what(); }

    bool operator==(const SettingsError& other) const { return message() == other.message(); }
};

}  // namespace tarnwick
