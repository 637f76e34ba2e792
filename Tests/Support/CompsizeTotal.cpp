/*
 * Runs compsize through the shell with byte counts and picks the figures out of its TOTAL line,
 * taking a non-zero exit status as no result.
 */
#include "Support/CompsizeTotal.hpp"

#include <cstdio>
#include <sstream>

namespace tarnwick::test {

std::optional<CompsizeTotal> CompsizeTotal::of(const std::string& path) {
    std::FILE* pipe = ::popen(("compsize -b '" + path + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (::pclose(pipe) != 0) return std::nullopt;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("TOTAL", 0) != 0) continue;
        std::istringstream fields(line);
        // The percentage is read as text because it carries a % sign, and is then left unused.
        std::string total, percent;
        CompsizeTotal out;
        if (fields >> total >> percent >> out.disk >> out.uncompressed >> out.referenced) return out;
    }
    return std::nullopt;
}

}  // namespace tarnwick::test
