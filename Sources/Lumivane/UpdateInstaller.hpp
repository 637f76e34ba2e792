#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "AppBundle.hpp"

namespace tarnwick {

// Installs a verified archive into the program's prefix. The new version is
// unpacked in full beside the prefix and then exchanged with it in one
// rename, so the prefix always holds a complete version, old or new, whatever
// moment the process dies at.
class UpdateInstaller {
public:
    explicit UpdateInstaller(AppBundle bundle) : bundle_(std::move(bundle)) {}

    // Unpacks the archive into a new folder beside the prefix, checks that it
    // holds the program and the expected build version, and keeps it as the
    // staged version. Throws TarnwickError; nothing staged then.
    void stage(std::span<const std::uint8_t> archive, const std::string& expectedBuildVersion);

    // Exchanges the staged version with the prefix and removes the old one.
    void install();

    // Removes a staged version that will not be installed.
    void discardStaged();

    // Removes what an interrupted update left beside the prefix.
    void removeLeftovers();

    std::string stagedPath() const;

    // Called at each step of staging and installation with its name; tests
    // end the process there.
    std::function<void(std::string_view step)> onStep;

private:
    void step(std::string_view name) {
        if (onStep) onStep(name);
    }
    std::string partialPattern() const;

    AppBundle bundle_;
};

}  // namespace tarnwick
