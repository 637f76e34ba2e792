/*
 * Takes the words after the program's name, answers help requests itself and hands the rest to the
 * command named first. The outcome becomes an exit status: the command's own return value, or one
 * chosen here for a wrong command line or a thrown error. Help that was asked for goes to standard
 * output, complaints to standard error.
 */
#include "CommandLine.hpp"

#include <exception>

#include "ExitStatus.hpp"
#include "Foundation/PrintableText.hpp"
#include "UsageError.hpp"

namespace tarnwick::cli {

CommandLine::CommandLine(std::vector<std::unique_ptr<Command>> commands) : commands_(std::move(commands)) {}

// For example, "a --help" gives true but "-- --help" gives false, because there --help is an
// operand.
bool CommandLine::asksForHelp(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

void CommandLine::usage(std::FILE* out) const {
    std::fprintf(out, "usage: tarnwick <command> [arguments]\n       tarnwick <command> --help\n\ncommands:\n");
    for (const auto& command : commands_)
        std::fprintf(out, "  %-12s %s\n", command->name().c_str(), command->summary().c_str());
    std::fprintf(out, "\nexit status: 0 done, 1 failed, 2 wrong usage\n");
}

// Commands stay owned by commands_; if two share a name, the first one wins.
Command* CommandLine::find(const std::string& name) const {
    for (const auto& command : commands_)
        if (command->name() == name) return command.get();
    return nullptr;
}

int CommandLine::run(const std::vector<std::string>& args) {
    if (args.empty()) {
        usage(stderr);
        return ExitStatus::usage;
    }
    const std::string& first = args.front();
    if (first == "--help" || first == "-h" || first == "help") {
        // "help decompress" prints that command's text, while "help" alone falls through to the
        // tool's usage. Words after the second are ignored.
        if (first == "help" && args.size() > 1) {
            if (Command* command = find(args[1])) {
                std::fputs(command->help().c_str(), stdout);
                return ExitStatus::ok;
            }
            std::fprintf(stderr, "tarnwick: unknown command \"%s\"\n", PrintableText::escaped(args[1]).c_str());
            return ExitStatus::usage;
        }
        usage(stdout);
        return ExitStatus::ok;
    }
    Command* command = find(first);
    if (command == nullptr) {
        std::fprintf(stderr, "tarnwick: unknown command \"%s\"\n", PrintableText::escaped(first).c_str());
        usage(stderr);
        return ExitStatus::usage;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (asksForHelp(rest)) {
        std::fputs(command->help().c_str(), stdout);
        return ExitStatus::ok;
    }
    try {
        int status = command->run(rest);
        std::fflush(stdout);
        return status;
    } catch (const UsageError& e) {
        // Standard output may be buffered; flushing it first puts what the command already printed
        // ahead of the error message.
        std::fflush(stdout);
        std::fprintf(stderr, "tarnwick %s: %s\n\n%s", first.c_str(), PrintableText::escaped(e.what()).c_str(),
                     command->help().c_str());
        return ExitStatus::usage;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        // Messages quote paths and file content.
        std::fprintf(stderr, "tarnwick %s: %s\n", first.c_str(), PrintableText::escaped(e.what()).c_str());
        return ExitStatus::failure;
    }
}

}  // namespace tarnwick::cli
