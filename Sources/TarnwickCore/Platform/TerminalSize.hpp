#pragma once

#include <cstddef>
#include <optional>

namespace tarnwick::sys {

// The number of columns of the terminal the descriptor writes to, as the
// terminal itself says it now (TIOCGWINSZ); nothing when it is no terminal
// or does not know its size.
std::optional<std::size_t> terminalColumns(int fd);

}  // namespace tarnwick::sys
