#pragma once

#include <string>
#include <vector>

#include "Command.hpp"

namespace tarnwick::cli {

// `tarnwick decompress PATH...`: restores every regular file named, or lying
// below a named folder, to plain data through the guarded file operations,
// and prints the tally.
class DecompressCommand : public Command {
public:
    std::string name() const override { return "decompress"; }
    std::string summary() const override;
    std::string help() const override;
    int run(const std::vector<std::string>& args) override;

};

}  // namespace tarnwick::cli
