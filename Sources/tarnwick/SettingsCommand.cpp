/*
 * Shows the settings in force with the folders that are always excluded, or prints the verdict on
 * a settings file that the user names. Showing has three ways: no file yet, an invalid file, and a
 * valid one; each prints a settings report and then the built-in excludes. Everything printed
 * passes through one helper that escapes it line by line.
 */
#include "SettingsCommand.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "Foundation/PrintableText.hpp"
#include "Platform/FileStatus.hpp"
#include "SupportFolder.hpp"

#include "ExitStatus.hpp"
#include "Platform/TarnwickError.hpp"
#include "Settings/LoadedSettings.hpp"
#include "Settings/PathPolicy.hpp"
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
           "folder with its value and where it came from (the file or the defaults);\n"
           "with an invalid file, its problem and the defaults in force, exit status 1.\n"
           "Then the folders that are always excluded on this computer, one a line.\n"
           "With --check, reads FILE as a settings file and prints the verdict; the\n"
           "exit status is 1 when the file is invalid.\n";
}

int SettingsCommand::run(const std::vector<std::string>& args) {
    if (args.empty()) return show();
    if (args.front() == "--check") {
        // Exactly one file is accepted, so args[1] exists when it is read.
        if (args.size() < 2) throw UsageError("--check needs the settings file to check");
        if (args.size() > 2) throw UsageError("unexpected argument \"" + args[2] + "\"");
        return check(args[1]);
    }
    throw UsageError("unexpected argument \"" + args.front() + "\"");
}

int SettingsCommand::show() {
    SupportFolder::require();
    const std::string url = Settings::fileURL();
    LoadedSettings loaded;
    sys::FileStatus status;
    // Only a missing file counts as a fresh installation. Any other failure of stat goes on to the
    // load below, which has to report it.
    if (sys::stat(url, &status) != 0 && errno == ENOENT) {
        // What the engine would run with: the source gives a fresh installation
        // its default roots.
        loaded.settings = SettingsSource(url).current();
        print(SettingsReport::show(loaded, false));
        printBuiltIn();
        return ExitStatus::ok;
    }
    try {
        // Only a SettingsError leads to the defaults; other exceptions leave this method. The
        // failure status tells scripts that the values shown are not those of the file.
        loaded = SettingsFile::load(url);
    } catch (const SettingsError& e) {
        // The engine runs with the defaults meanwhile; show them too.
        std::fprintf(stderr, "tarnwick settings: settings.json invalid, using defaults: %s\n",
                     PrintableText::escaped(e.what()).c_str());
        print(SettingsReport::show(LoadedSettings{}, false));
        printBuiltIn();
        return ExitStatus::failure;
    }
    // Warnings do not make the file invalid: they go to standard error, and the status stays ok.
    for (const auto& warning : loaded.warnings)
        std::fprintf(stderr, "warning: %s\n", PrintableText::escaped(warning).c_str());
    print(SettingsReport::show(loaded));
    printBuiltIn();
    return ExitStatus::ok;
}

void SettingsCommand::printBuiltIn() {
    // The safety list does not depend on the settings; what this machine has.
    std::vector<std::string> lines;
    // A policy without roots or rules is enough to ask for the built-in list, so it can be printed
    // even when the settings could not be loaded.
    for (const auto& entry : PathPolicy({}, 0, RuleSet()).presentBuiltIn()) lines.push_back("always excluded: " + entry);
    print(lines);
}

// Expects one line per element, as a line break inside an element is text to be escaped and not a
// new line.
void SettingsCommand::print(const std::vector<std::string>& lines) {
    for (const auto& line : lines) std::printf("%s\n", PrintableText::escaped(line).c_str());
}

int SettingsCommand::check(const std::string& path) {
    const std::string verdict = SettingsReport::check(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits the verdict before it is printed, so its own line breaks survive the escaping. For
    // "a\nb" the loop finds the break at 1, stores "a" and moves start to 2; the rest, "b", is
    // added after the loop. A verdict without a break is stored whole by that last step.
    for (std::size_t end; (end = verdict.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(verdict.substr(start, end - start));
    lines.push_back(verdict.substr(start));
    print(lines);
    return ExitStatus::ok;
}

}  // namespace tarnwick::cli
