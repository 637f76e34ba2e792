#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Foundation/SecurityScopedAccess.hpp"

namespace tarnwick {

// Bookmarks without a sandbox: a bookmark is a small versioned record of the
// folder's standardised path with its device and inode. It resolves while the
// path exists; when the path now names another file (other device or inode)
// it resolves stale. Nothing needs to be started on this platform, so start
// and stop only keep the books of which locations were started.
class SystemSecurityScope final : public SecurityScopedAccess {
public:
    // The platform's start and stop of access for one location; the defaults do nothing.
    struct Hooks {
        std::function<void(const std::string&)> startAccessing;
        std::function<void(const std::string&)> stopAccessing;
    };

    SystemSecurityScope();
    explicit SystemSecurityScope(Hooks hooks);

    std::vector<std::uint8_t> makeBookmark(const std::string& path) override;
    ResolvedBookmark resolveAndStart(std::span<const std::uint8_t> bookmark) override;
    void stopAccess(const std::string& path) override;

    static constexpr std::uint8_t bookmarkVersion = 1;

private:
    Hooks hooks_;
    std::mutex lock_;
    std::map<std::string, std::string> started_;  // standardised path -> location as started
};

}  // namespace tarnwick
