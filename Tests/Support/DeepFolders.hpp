#pragma once

#include <string>

namespace tarnwick::test {

// Folders nested below `top` until the path of a file at the bottom is longer
// than the system allows, made relative to each open folder, as only that can
// make them, with the file `name` holding `text` at the bottom. The file's
// path; empty when it could not be made.
std::string deepFile(const std::string& top, const std::string& name, const std::string& text);

}  // namespace tarnwick::test
