#pragma once

#include <string>
#include <vector>

#include "Settings/Settings.hpp"

namespace tarnwick {

// Why one path is or is not touched by compression under given settings, in
// plain lines, from the same decisions the engine makes: path policy, rules
// and eligibility.
class Explain {
public:
    Explain() = delete;

    // The first line is the standardised path. Never fails: every problem
    // becomes a line.
    // For a regular file the rules let through, the last line says whether
    // the engine would compress it now, or the first reason why not (the
    // safety gate, then the engine's format and sample checks, then the
    // volume: compression support and the journal folder's volume).
    static std::vector<std::string> lines(const std::string& path, const Settings& settings);
    static std::vector<std::string> lines(const std::string& path, const Settings& settings,
                                          const std::string& journalFolder);

    // A whole number without a fraction (6), any other in its shortest form
    // that reads back as the same value (0.85).
    static std::string number(double x);
};

}  // namespace tarnwick
