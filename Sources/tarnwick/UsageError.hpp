#pragma once

#include <string>

#include "Platform/TarnwickError.hpp"

namespace tarnwick::cli {

// The command line itself is wrong; the tool prints the message and the
// command's usage and ends with the usage status.
class UsageError : public TarnwickError {
public:
    explicit UsageError(const std::string& message);
};

}  // namespace tarnwick::cli
