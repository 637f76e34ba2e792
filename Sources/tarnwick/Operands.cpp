/*
 * Separates path operands from options for commands that take no options, and returns the paths in
 * the order given, repeats included.
 */
#include "Operands.hpp"

#include "UsageError.hpp"

namespace tarnwick::cli {

std::vector<std::string> Operands::paths(const std::vector<std::string>& args) {
    std::vector<std::string> paths;
    bool optionsEnded = false;
    for (const auto& arg : args) {
        // Only the first "--" is dropped: "-- -a --" gives the paths "-a" and "--".
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" has size 1 and passes as a path.
        if (!optionsEnded && arg.size() > 1 && arg.front() == '-') throw UsageError("unknown option \"" + arg + "\"");
        if (arg.empty()) throw UsageError("an empty path");
        paths.push_back(arg);
    }
    if (paths.empty()) throw UsageError("no path given");
    return paths;
}

}  // namespace tarnwick::cli
