/*
 * Reports the result of a recovery, one line per entry, and prints nothing for an empty list. It
 * returns nothing, so a failed recovery shows on standard error but does not by itself change the
 * command's exit status.
 */
#include "RecoveryNotice.hpp"

#include <cstdio>

#include "Foundation/PathText.hpp"

namespace tarnwick::cli {

void RecoveryNotice::print(const std::string& command, const std::string& operation,
                           const std::vector<RecoveryReport>& reports) {
    for (const auto& report : reports) {
        const std::string path = PathText::printable(report.path);
        if (report.action == RecoveryReport::Action::failed) {
            // The reason is optional; without one the parentheses stay empty.
            std::fprintf(stderr, "tarnwick %s: an interrupted %s could not be recovered: %s (%s)\n", command.c_str(),
                         operation.c_str(), path.c_str(), PathText::printable(report.reason.value_or("")).c_str());
        } else {
            std::printf("Recovered an interrupted %s: %s (%s)\n", operation.c_str(), path.c_str(),
                        toString(report.action).c_str());
        }
    }
}

}  // namespace tarnwick::cli
