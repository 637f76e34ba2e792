// The user's choices about cleanup suggestions: exclusions as skip rules.
#include <algorithm>
#include <string_view>

#include "Foundation/Glob.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"
#include "Settings/UnicodeText.hpp"

namespace tarnwick {

Settings Settings::excludingWasteItem(const std::string& path) const {
    // The policy is built only to ask whether the present rules already exclude the path; if so,
    // no second rule is added.
    if (PathPolicy({}, 0, RuleSet(*this)).isUserExcluded(path)) return *this;
    Settings changed = *this;
    changed.rules.insert(changed.rules.begin(), SettingsRule::skip(path));
    return changed;
}

std::optional<Settings> Settings::excludingWastePattern(const std::string& text) const {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    // For "  *.o " first is 2 and the last other character is at 4, so three characters remain:
    // "*.o". The check above ensures that there is one.
    const std::string pattern = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    // No value means that the text cannot become a rule; an unchanged copy means that the rule is
    // already there.
    if (Glob::problem(pattern)) return std::nullopt;
    const bool present = std::any_of(rules.begin(), rules.end(), [&](const SettingsRule& rule) {
        return rule.action == SettingsRule::Action::skip && rule.glob && *rule.glob == pattern;
    });
    if (present) return *this;
    Settings changed = *this;
    changed.rules.insert(changed.rules.begin(), SettingsRule::skip(pattern));
    return changed;
}

std::string Settings::suggestedWastePattern(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    const std::string name = slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
    std::string text;
    for (std::size_t at = 0; at < name.size();) {
        // Grows to the shortest valid UTF-8 sequence, at most four bytes, so a two-byte letter is
        // copied whole. A byte that starts none becomes "?" and the loop moves on by one byte.
        std::size_t length = 1;
        while (length <= 4 && at + length <= name.size() && !UnicodeText::isValidUTF8(name.substr(at, length))) ++length;
        if (length > 4 || at + length > name.size()) {
            text += '?';
            ++at;
        } else {
            // A wildcard character of the name itself matches only itself.
            if (length == 1 && std::string_view("*?[\\").find(name[at]) != std::string_view::npos) text += '\\';
            text += name.substr(at, length);
            at += length;
        }
    }
    return "**/" + text;
}

}  // namespace tarnwick
