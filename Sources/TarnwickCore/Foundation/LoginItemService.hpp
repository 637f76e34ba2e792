#pragma once

#include <optional>
#include <string>

#include "Foundation/LoginItemStatus.hpp"

namespace tarnwick {

// The login item as an XDG autostart entry, "tarnwick.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart). The folder is
// derived from the environment on every call.
//
// Status: an entry that is there and not hidden is enabled; no entry (or a
// hidden one) is not registered; a folder that cannot be written is not found.
// Nothing here asks for approval.
class LoginItemService {
public:
    static constexpr const char* entryName = "tarnwick.desktop";

    // A service for the given program (the executable that would be started).
    explicit LoginItemService(std::string programPath);

    static std::string autostartFolder();
    static std::string entryPath();

    LoginItemStatus status() const;

    // Writes the entry atomically. Only a program that runs from its installed
    // place registers (LoginItemPolicy::canRegister); others fail with
    // ENOTSUP. Throws PosixError.
    void registerItem() const;

    // Removes the entry; no entry is fine. Throws PosixError.
    void unregisterItem() const;

    // The entry's text for a program; absent when the path cannot be written
    // as a desktop entry's command (control characters other than tab, line
    // feed and carriage return, or bytes that are not UTF-8).
    static std::optional<std::string> entryText(const std::string& programPath);

private:
    std::string programPath_;
};

}  // namespace tarnwick
