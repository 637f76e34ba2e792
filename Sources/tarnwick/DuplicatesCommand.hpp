#pragma once

#include <string>
#include <vector>

#include "Command.hpp"
#include "Dedup/DedupReport.hpp"

namespace tarnwick::cli {

// `tarnwick duplicates`: the stored duplicate report. `--check` runs a check
// now, with a progress line on a terminal, and then prints the report;
// `--replace ID...` replaces the copies of the chosen groups by clones.
class DuplicatesCommand : public Command {
public:
    std::string name() const override { return "duplicates"; }
    std::string summary() const override;
    std::string help() const override;
    int run(const std::vector<std::string>& args) override;

    // The report as printed: a heading, one numbered block per group, then the
    // copies that cannot be replaced.
    static std::vector<std::string> lines(const DedupReport& report);

private:
    static int check();
    static int replace(const std::vector<std::string>& ids);
};

}  // namespace tarnwick::cli
