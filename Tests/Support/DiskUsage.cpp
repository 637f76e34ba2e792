/*
 * Measures disk use by running du and compsize through the shell and parsing the text they print.
 */
#include "Support/DiskUsage.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tarnwick::test {

std::int64_t duTotal(const std::vector<std::string>& paths) {
    std::string command = "du -sB1 -c";
    for (const auto& path : paths) command += " '" + path + "'";
    FILE* pipe = ::popen((command + " | tail -n 1").c_str(), "r");
    if (!pipe) return -1;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // The total is the last line, a number followed by a tab and a word; atoll stops at the tab.
    return read ? std::atoll(line) : -1;
}

std::optional<std::int64_t> compsizeSaving(const std::string& path) {
    // Error output is merged in so that the message for an empty folder is matched below whichever
    // stream carries it.
    const std::string command = "compsize -b '" + path + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    // A folder whose files are all gone: nothing saved.
    if (output == "No files.\n") return 0;
    if (status != 0) return std::nullopt;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("TOTAL", 0) != 0) continue;
        std::istringstream fields(line);
        std::string total, percent;
        std::int64_t disk = 0, uncompressed = 0, referenced = 0;
        // Referenced 1000 and disk 400 give 600; the result is negative when the extents take more
        // than the files reference.
        if (fields >> total >> percent >> disk >> uncompressed >> referenced) return referenced - disk;
    }
    return std::nullopt;
}

}  // namespace tarnwick::test
