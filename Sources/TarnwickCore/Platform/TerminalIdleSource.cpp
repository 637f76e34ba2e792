/*
 * Takes the newest access time among the user's terminal devices and subtracts it from the
 * caller's clock value, so both must count seconds since the epoch.
 */
#include "Platform/TerminalIdleSource.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace tarnwick::sys {

TerminalIdleSource::TerminalIdleSource(std::string devRoot) : devRoot_(std::move(devRoot)) {}

std::optional<double> TerminalIdleSource::idleSeconds(double now) const {
    std::optional<double> newest;
    const uid_t uid = ::getuid();
    auto consider = [&](const std::string& path) {
        struct stat st {};
        // A terminal closed since the folder was listed fails here and is skipped.
        if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_uid != uid) return;
        const double atime = static_cast<double>(st.st_atim.tv_sec) + st.st_atim.tv_nsec / 1e9;
        newest = newest ? std::max(*newest, atime) : atime;
    };
    // Pseudo-terminals, then the consoles tty1, tty2, ...
    auto visit = [&](const std::string& dir, bool consolesOnly) {
        std::error_code ec;
        // An unreadable folder ends only its own loop, without throwing, so the other still
        // counts.
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // tty1 passes; tty and ttyS0 do not.
            if (consolesOnly &&
                (name.size() <= 3 || name.rfind("tty", 0) != 0 || !std::isdigit(static_cast<unsigned char>(name[3])))) {
                continue;
            }
            consider(it->path().string());
        }
    };
    visit(devRoot_ + "/pts", false);
    visit(devRoot_, true);
    if (!newest) return std::nullopt;
    // An access later than now gives 0, not a negative time.
    return std::max(0.0, now - *newest);
}

}  // namespace tarnwick::sys
