/*
 * Narrows the configured roots to those equal to or below an active grant, returned normalized and
 * in configured order. No active grant means no roots.
 */
#include "Settings/BookmarkScope.hpp"

#include "Settings/GrantRules.hpp"

namespace tarnwick {

std::vector<std::string> BookmarkScope::include(const std::vector<std::string>& configured) const {
    std::vector<std::string> active = store->activePaths();
    std::vector<std::string> out;
    if (active.empty()) return out;
    for (const std::string& path : configured) {
        std::string root = GrantRules::normalize(path);
        if (root.empty() || root[0] != '/' || root == "/" || GrantRules::problem(root)) continue;
        for (const std::string& granted : active) {
            // The slash test keeps sibling names out: a grant of "/a/b" covers "/a/b/c" but not
            // "/a/bc".
            bool inside = root == granted || (root.size() > granted.size() &&
                                              root.compare(0, granted.size(), granted) == 0 &&
                                              root[granted.size()] == '/');
            if (inside) {
                out.push_back(root);
                break;
            }
        }
    }
    return out;
}

}  // namespace tarnwick
