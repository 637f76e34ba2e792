#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick {

// The installed program: its prefix (the folder holding bin/ and
// share/tarnwick/), the program inside it, and the information dictionary
// share/tarnwick/update.json.
struct AppBundle {
    std::string prefix;
    std::string program;  // relative to the prefix, e.g. "bin/tarnwick-app"

    static constexpr const char* infoDictionaryPath = "share/tarnwick/update.json";
    // What the install wrote below the prefix, one path a line relative to
    // it; a folder the install made ends in "/". Written by `cmake --install`.
    static constexpr const char* installManifestPath = "share/tarnwick/install-manifest.txt";

    // The bundle of the running process: the prefix is the parent of the
    // folder of /proc/self/exe.
    static AppBundle main();

    std::string programPath() const { return prefix + "/" + program; }
    // The information dictionary; an absent or unreadable file, or one that
    // is not a JSON object, gives an empty object.
    nlohmann::json infoDictionary() const;
};

}  // namespace tarnwick
