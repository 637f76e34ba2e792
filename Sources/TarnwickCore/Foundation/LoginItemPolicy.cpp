#include "Foundation/LoginItemPolicy.hpp"

#include <unistd.h>

#include <string_view>
#include <vector>

namespace tarnwick {

bool LoginItemPolicy::canRegister(const std::string& programPath) {
    std::string_view path = programPath;
    if (path.empty() || path.front() != '/' || path.back() == '/') return false;
    path = path.substr(0, path.rfind('/'));  // the program's folder
    const auto slash = path.rfind('/');
    return path.substr(slash + 1) == "bin";
}

LoginItemState LoginItemPolicy::state(const std::string& programPath, LoginItemStatus status) {
    if (!canRegister(programPath)) return LoginItemState::unavailable;
    return loginItemState(status);
}

std::string LoginItemPolicy::runningProgram() {
    std::vector<char> buffer(4096);
    for (;;) {
        const auto n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace tarnwick
