#pragma once

#include <string>

#include "Foundation/PrintableText.hpp"
#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// A problem with settings, as one plain sentence that names the key at fault.
// what() is the message itself, with control characters escaped: it quotes
// keys and values of a file, and a NUL in one would end it early.
class SettingsError : public TarnwickError {
public:
    explicit SettingsError(const std::string& message) : TarnwickError(PrintableText::escaped(message)) {}

    std::string message() const { return what(); }

    bool operator==(const SettingsError& other) const { return message() == other.message(); }
};

}  // namespace tarnwick
