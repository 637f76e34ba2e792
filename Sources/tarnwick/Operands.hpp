#pragma once

#include <string>
#include <vector>

namespace tarnwick::cli {

// The path operands of a command that takes only paths.
class Operands {
public:
    Operands() = delete;

    // Every argument as a path; "--" ends the options, so later words that
    // begin with "-" are paths too. An option before it, or no path at all,
    // is a UsageError.
    static std::vector<std::string> paths(const std::vector<std::string>& args);
};

}  // namespace tarnwick::cli
