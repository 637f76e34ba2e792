#pragma once

#include <string>

namespace tarnwick {

// The lexical standard form of a path, as a standardised file location gives
// it: relative paths are taken against the current folder, empty and "."
// components dropped, ".." removes the component before it (and stays at the
// root), no trailing "/". Symbolic links are not resolved.
std::string standardizedPath(const std::string& path);

}  // namespace tarnwick
