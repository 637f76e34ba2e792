// The command-line front end over the core library: the headless main job
// (watch) and the small text tools beside it. It adds no behaviour of its own.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CommandLine.hpp"
#include "DecompressCommand.hpp"
#include "DuplicatesCommand.hpp"
#include "ExplainCommand.hpp"
#include "Platform/FreedMemory.hpp"
#include "Platform/PathProbe.hpp"
#include "SelfCheckCommand.hpp"
#include "SettingsCommand.hpp"
#include "WasteCommand.hpp"
#include "WatchCommand.hpp"

int main(int argc, char** argv) {
    using namespace tarnwick::cli;
    // Before any thread starts, so what a burst took can be given back.
    tarnwick::sys::allocateFromOneArena();
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(std::make_unique<WatchCommand>());
    commands.push_back(std::make_unique<ExplainCommand>());
    commands.push_back(std::make_unique<SettingsCommand>());
    commands.push_back(std::make_unique<DecompressCommand>());
    commands.push_back(std::make_unique<DuplicatesCommand>());
    commands.push_back(std::make_unique<SelfCheckCommand>());
    commands.push_back(std::make_unique<WasteCommand>());
    CommandLine commandLine(std::move(commands));
    const int status = commandLine.run(std::vector<std::string>(argv + 1, argv + argc));
    // A look at a volume that does not answer keeps its thread: the end
    // cannot wait for it, nor stop it for checks run at exit.
    if (tarnwick::sys::PathProbe::anyWaiting()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
