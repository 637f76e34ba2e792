#include "Support/DiskUsage.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarnwick::test {

std::int64_t duTotal(const std::vector<std::string>& paths) {
    std::string command = "du -sB1 -c";
    for (const auto& path : paths) command += " '" + path + "'";
    FILE* pipe = ::popen((command + " | tail -n 1").c_str(), "r");
    if (!pipe) return -1;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return read ? std::atoll(line) : -1;
}

}  // namespace tarnwick::test
