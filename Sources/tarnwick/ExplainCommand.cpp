#include "ExplainCommand.hpp"

#include <cstdio>

#include "ExitStatus.hpp"
#include "Operands.hpp"
#include "Settings/Explain.hpp"
#include "Settings/Settings.hpp"
#include "Settings/SettingsSource.hpp"

namespace tarnwick::cli {

std::string ExplainCommand::summary() const { return "tell why each path is or is not compressed"; }

std::string ExplainCommand::help() const {
    return "usage: tarnwick explain [--] PATH...\n\n"
           "Explains, for each path, whether compression may touch it under the\n"
           "settings in force (settings.json in the support folder): the include root,\n"
           "the built-in excludes, the deciding rule and the values in force.\n"
           "Explanations are separated by an empty line.\n";
}

int ExplainCommand::run(const std::vector<std::string>& args) {
    const auto paths = Operands::paths(args);
    // The same reading the engine makes: an invalid file leaves the defaults.
    SettingsSource source(Settings::fileURL());
    if (auto error = source.lastError())
        std::fprintf(stderr, "tarnwick explain: settings.json invalid, using defaults: %s\n", error->c_str());
    const Settings settings = source.current();
    bool first = true;
    for (const auto& path : paths) {
        if (!first) std::printf("\n");
        first = false;
        for (const auto& line : Explain::lines(path, settings)) std::printf("%s\n", line.c_str());
    }
    return ExitStatus::ok;
}

}  // namespace tarnwick::cli
