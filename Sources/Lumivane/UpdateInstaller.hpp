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
    static constexpr const char* sharedPrefixMessage =
        "installed in a shared folder: update Tarnwick the way it was installed";

    explicit UpdateInstaller(AppBundle bundle) : bundle_(std::move(bundle)) {}

    // Throws TarnwickError with sharedPrefixMessage unless everything below
    // the prefix is listed in its install manifest: the exchange replaces the
    // whole prefix, and ~/.local or /usr/local hold other programs too.
    void requireOwnPrefix() const;

    // Unpacks the archive into a new folder beside the prefix, checks that it
    // holds the program and the expected build version, and keeps it as the
    // staged version. Throws TarnwickError; nothing staged then.
    void stage(std::span<const std::uint8_t> archive, const std::string& expectedBuildVersion);

    // Exchanges the staged version with the prefix and removes the old one,
    // once requireOwnPrefix holds.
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
