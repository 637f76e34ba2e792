#include "SettingsCommand.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "ExitStatus.hpp"
#include "Platform/TarnwickError.hpp"
#include "Settings/LoadedSettings.hpp"
#include "Settings/Settings.hpp"
#include "Settings/SettingsError.hpp"
#include "Settings/SettingsFile.hpp"
#include "Settings/SettingsReport.hpp"
#include "Settings/SettingsSource.hpp"
#include "UsageError.hpp"

namespace tarnwick::cli {

std::string SettingsCommand::summary() const {
    return "show the settings in force, or check a settings file (--check FILE)";
}

std::string SettingsCommand::help() const {
    return "usage: tarnwick settings\n"
           "       tarnwick settings --check FILE\n\n"
           "Without arguments, prints every setting of settings.json in the support\n"
           "folder with its value and where it came from (the file or the defaults).\n"
           "With --check, reads FILE as a settings file and prints the verdict; the\n"
           "exit status is 1 when the file is invalid.\n";
}

int SettingsCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) return show();
    if (args.front() == "--check") {
        if (args.size() < 2) throw UsageError("--check needs the settings file to check");
        if (args.size() > 2) throw UsageError("unexpected argument \"" + args[2] + "\"");
        return check(args[1]);
    }
    throw UsageError("unexpected argument \"" + args.front() + "\"");
}

int SettingsCommand::show() {
    const std::string url = Settings::fileURL();
    LoadedSettings loaded;
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0 && errno == ENOENT) {
        // What the engine would run with: the source gives a fresh installation
        // its default roots.
        loaded.settings = SettingsSource(url).current();
    } else {
        try {
            loaded = SettingsFile::load(url);
        } catch (const SettingsError& e) {
            throw TarnwickError("settings.json invalid, using defaults: " + std::string(e.what()));
        }
    }
    for (const auto& warning : loaded.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
    for (const auto& line : SettingsReport::show(loaded)) std::printf("%s\n", line.c_str());
    return ExitStatus::ok;
}

int SettingsCommand::check(const std::string& path) {
    std::printf("%s\n", SettingsReport::check(path).c_str());
    return ExitStatus::ok;
}

}  // namespace tarnwick::cli
