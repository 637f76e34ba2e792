#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Foundation/ResolvedBookmark.hpp"

namespace tarnwick {

// Keeps access to a folder the user chose across runs: a bookmark made now is
// resolved in a later run and access to what it resolves to is started.
class SecurityScopedAccess {
public:
    virtual ~SecurityScopedAccess() = default;

    // Throws the platform's error when the folder cannot be bookmarked.
    virtual std::vector<std::uint8_t> makeBookmark(const std::string& path) = 0;

    // Throws when the bookmark cannot be resolved; nothing is started then.
    virtual ResolvedBookmark resolveAndStart(std::span<const std::uint8_t> bookmark) = 0;

    // Never fails; a path that was never started is ignored.
    virtual void stopAccess(const std::string& path) = 0;
};

}  // namespace tarnwick
