#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "AppBundle.hpp"

namespace tarnwick::test {

// A valid information dictionary with the given feed and key.
nlohmann::json updateInfo(const std::string& feedURL, const std::string& publicKey, const std::string& buildVersion);

// Writes a prefix with bin/<program> (a shell script that writes its build
// version to the file named by TARNWICK_TEST_MARKER, or prints it) and
// share/tarnwick/update.json, and the list of what the install wrote.
AppBundle makeInstalledPrefix(const std::string& prefix, const nlohmann::json& info);

// Runs the prefix's program and returns what it printed, or "" when it did
// not run successfully.
std::string runProgram(const AppBundle& bundle);

void writeTextFile(const std::string& path, const std::string& text, unsigned mode = 0644);

}  // namespace tarnwick::test
