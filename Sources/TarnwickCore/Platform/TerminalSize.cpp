/*
 * Reads the window size by ioctl, which can succeed with 0 columns, so that counts as unknown too.
 */
#include "Platform/TerminalSize.hpp"

#include <sys/ioctl.h>
#include <termios.h>

namespace tarnwick::sys {

std::optional<std::size_t> terminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return static_cast<std::size_t>(size.ws_col);
}

}  // namespace tarnwick::sys
