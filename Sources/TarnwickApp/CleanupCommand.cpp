/*
 * Keeps the fixed list of clean commands and splits a command line into tool and arguments by
 * comparing it with each entry rebuilt word by word, so the given text itself is never parsed.
 */
#include "CleanupCommand.hpp"

namespace tarnwick {

const std::vector<std::vector<std::string>>& CleanupCommand::catalogue() {
    static const std::vector<std::vector<std::string>> commands = {
        {"npm", "cache", "clean", "--force"},
        {"pnpm", "store", "prune"},
        {"pip", "cache", "purge"},
        {"uv", "cache", "prune"},
        {"go", "clean", "-cache"},
        {"go", "clean", "-modcache"},
        {"swift", "package", "purge-cache"},
        {"pod", "cache", "clean", "--all"},
        {"xcrun", "simctl", "delete", "unavailable"},
    };
    return commands;
}

std::optional<CleanupCommand> CleanupCommand::supported(const std::string& text) {
    for (const auto& words : catalogue()) {
        std::string line;
        // No blank goes before the first word: the words uv, cache, prune become "uv cache prune".
        for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
        // Exact: no trimming, no collapsing of blanks, no case folding.
        if (line != text) continue;
        return CleanupCommand{text, words.front(), std::vector<std::string>(words.begin() + 1, words.end())};
    }
    return std::nullopt;
}

}  // namespace tarnwick
