#pragma once

#include <string>
#include <vector>

#include "Foundation/RecoveryReport.hpp"

namespace tarnwick::cli {

// What a command says about the journal entries it settled before its work.
class RecoveryNotice {
public:
    RecoveryNotice() = delete;

    // "Recovered an interrupted <operation>: <path> (<action>)" on standard
    // output for each settled entry; "tarnwick <command>: an interrupted
    // <operation> could not be recovered: <path> (<why>)" on standard error
    // for each failure. Paths are printed escaped.
    static void print(const std::string& command, const std::string& operation,
                      const std::vector<RecoveryReport>& reports);
};

}  // namespace tarnwick::cli
