/*
 * Judges a program only by the text of its path, and lets a refusal override whatever status the
 * service reports.
 */
#include "Foundation/LoginItemPolicy.hpp"

#include <string_view>

#include "Platform/FileStatus.hpp"

namespace tarnwick {

bool LoginItemPolicy::canRegister(const std::string& programPath) {
    std::string_view path = programPath;
    if (path.empty() || path.front() != '/' || path.back() == '/') return false;
    path = path.substr(0, path.rfind('/'));  // the program's folder
    const auto slash = path.rfind('/');
    // For "/x" the folder is empty: rfind gives npos, npos + 1 wraps to 0, and the empty name
    // fails the comparison.
    return path.substr(slash + 1) == "bin";
}

LoginItemState LoginItemPolicy::state(const std::string& programPath, LoginItemStatus status) {
    if (!canRegister(programPath)) return LoginItemState::unavailable;
    return loginItemState(status);
}

std::string LoginItemPolicy::runningProgram() {
    std::string program;
    return sys::readLink("/proc/self/exe", &program) == 0 ? program : std::string();
}

}  // namespace tarnwick
