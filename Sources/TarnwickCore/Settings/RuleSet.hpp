#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Glob.hpp"
#include "Settings/Effective.hpp"
#include "Settings/SettingsRule.hpp"

namespace tarnwick {

struct Settings;

// The user's ordered rules, compiled once. The first rule from the top whose
// criteria all hold decides a file; files no rule matches get the global
// values. Immutable after construction; copies are used without locks.
struct RuleSet {
    struct Compiled {
        SettingsRule rule;
        std::optional<Glob> glob;
        // The same glob at the home's real place, for one written from "~/"
        // while a link leads to the home.
        std::optional<Glob> linkedHomeGlob;
        // Lower-cased, each with exactly one leading ".".
        std::vector<std::string> extensions;

        bool operator==(const Compiled&) const = default;
    };

    // A skip rule that names only a path pattern. It prunes when no compress
    // rule stands before it: a walker may then leave out all it names.
    struct PathSkip {
        std::string glob;  // as written, "~/" not expanded
        bool prunes = false;

        bool operator==(const PathSkip&) const = default;
    };

    std::vector<Compiled> compiled;
    std::vector<PathSkip> pathSkips;
    std::vector<SettingsRule> withoutPruning;
    double cooldownHours = 0;
    double minAgeDays = 0;
    double ratioThreshold = 0;

    // The rules of the default settings.
    RuleSet();
    explicit RuleSet(const Settings& settings);

    bool operator==(const RuleSet&) const = default;

    std::optional<std::int64_t> firstMatch(const std::string& path, std::optional<std::int64_t> size,
                                           std::optional<std::uint16_t> mode) const;
    Effective effective(const std::string& path, std::optional<std::int64_t> size,
                        std::optional<std::uint16_t> mode) const;
    bool skips(const std::string& path, std::int64_t size, std::uint16_t mode) const;

    // The smallest own cool-down among the compress rules, in whole seconds;
    // none when no compress rule sets one.
    std::optional<std::int64_t> shortestCooldownSeconds() const;

    bool isEmpty() const { return compiled.empty(); }

    // Lower-cased, leading dots removed, one put back: "MP4", ".mp4" and
    // "..mp4" all become ".mp4".
    static std::string normalizedExtension(const std::string& extension);
    static bool isPathOnly(const SettingsRule& rule);
};

}  // namespace tarnwick
