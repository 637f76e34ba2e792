#pragma once

#include "Command.hpp"

namespace tarnwick::cli {

// `tarnwick watch`: the main job without the application. Builds the core as
// the application's start-up does, starts the engine, shows the log as it is
// written (and a status line on a terminal), and on SIGINT or SIGTERM stops
// the engine as Quit does: the engine finishes the file it is on and drains
// its queues; a second signal ends the process at once.
class WatchCommand : public Command {
public:
    std::string name() const override { return "watch"; }
    std::string summary() const override;
    std::string help() const override;
    int run(const std::vector<std::string>& args) override;
};

}  // namespace tarnwick::cli
