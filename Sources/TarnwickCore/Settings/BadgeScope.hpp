#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Foundation/Glob.hpp"

namespace tarnwick {

struct PathPolicy;

// What the Finder extension learns of the watched scope: the content of
// "scope.json". The built-in list travels inside `exclude`; the rules do not.
struct BadgeScope {
    std::int64_t version = 1;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::vector<std::string> excludeGlobs;

    bool operator==(const BadgeScope&) const = default;

    BadgeScope() = default;
    BadgeScope(std::vector<std::string> include, std::vector<std::string> exclude, std::vector<std::string> excludeGlobs);
    explicit BadgeScope(const PathPolicy& policy);

    // `globs` are the compiled excludeGlobs, compiled once by the caller.
    bool contains(const std::string& path, const std::vector<Glob>& globs) const;

    // Compact JSON with sorted keys: "exclude", "excludeGlobs", "include", "version".
    std::string encoded() const;
    // All four keys with their types are required; other keys are ignored and
    // any integer version is accepted. None for anything else.
    static std::optional<BadgeScope> decoded(std::span<const std::uint8_t> bytes);
};

}  // namespace tarnwick
