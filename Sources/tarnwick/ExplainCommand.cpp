/*
 * Prints, for each path given, the explanation that the settings in force lead to. The operands
 * are checked first, then the support folder, and the settings are read once, so all paths are
 * judged by the same values. A path that does not exist gets a short notice instead and turns the
 * exit status to 1, while the paths after it are still explained.
 */
#include "ExplainCommand.hpp"

#include <cstdio>

#include <cerrno>

#include "ExitStatus.hpp"
#include "Foundation/PrintableText.hpp"
#include "Operands.hpp"
#include "Platform/FileStatus.hpp"
#include "Settings/Explain.hpp"
#include "Settings/Settings.hpp"
#include "Settings/SettingsSource.hpp"
#include "SettingsNotice.hpp"
#include "SupportFolder.hpp"

namespace tarnwick::cli {

std::string ExplainCommand::summary() const { return "tell why each path is or is not compressed"; }

std::string ExplainCommand::help() const {
    return "usage: tarnwick explain [--] PATH...\n\n"
           "Explains, for each path, whether compression may touch it under the\n"
           "settings in force (settings.json in the support folder): the include root,\n"
           "the built-in excludes, the deciding rule and the values in force, and for\n"
           "a file whether the engine would compress it now or the first reason why\n"
           "not. Explanations are separated by an empty line. The exit status is 1\n"
           "when a path does not exist.\n";
}

int ExplainCommand::run(const std::vector<std::string>& args) {
    const auto paths = Operands::paths(args);
    SupportFolder::require();
    // The same reading the engine makes: an invalid file leaves the defaults.
    SettingsSource source(Settings::fileURL());
    SettingsNotice::report("explain", source);
    const Settings settings = source.current();
    int status = ExitStatus::ok;
    bool first = true;
    for (const auto& path : paths) {
        if (!first) std::printf("\n");
        first = false;
        const auto lines = Explain::lines(path, settings);
        sys::FileStatus found;
        // The first line of an explanation serves as the path to look up. lstat does not follow a
        // link, so a link with a missing target still counts as found. ENOTDIR means that a parent
        // in the path is not a folder. After other errors, such as a denied access, the
        // explanation is printed.
        if (sys::lstat(lines.front(), &found) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            std::printf("%s\nnot found: no file or folder at this path\n", PrintableText::escaped(lines.front()).c_str());
            status = ExitStatus::failure;
            continue;
        }
        // A name may hold line breaks or terminal controls.
        for (const auto& line : lines) std::printf("%s\n", PrintableText::escaped(line).c_str());
    }
    return status;
}

}  // namespace tarnwick::cli
