#include "Waste/WasteMatcher.hpp"

#include "Foundation/TarnwickPaths.hpp"

namespace tarnwick {

std::vector<std::string> WasteMatcher::problems(const WastePatternSetting& p, const std::string& prefix) {
    const std::string& kind = p.kind;
    if (kind != "path" && kind != "glob" && kind != "name") {
        return {prefix + ".kind must be \"path\", \"glob\" or \"name\""};
    }
    std::vector<std::string> out;
    if (p.minAgeDays && *p.minAgeDays < 0) out.push_back(prefix + ".minAgeDays must be 0 or more");
    if (p.category && p.category->empty()) out.push_back(prefix + ".category must not be empty");
    const std::string& pattern = p.pattern;
    if (kind == "name") {
        if (pattern.empty() || pattern.find('/') != std::string::npos || pattern == "." || pattern == "..") {
            out.push_back(prefix + ".pattern of kind \"name\" must be one folder name");
        }
        return out;
    }
    const std::string home = TarnwickPaths::homeDirectory();
    std::string expanded = pattern.rfind("~/", 0) == 0 ? home + pattern.substr(1) : pattern;
    if (expanded.empty() || expanded.front() != '/') {
        out.push_back(prefix + ".pattern must start with \"/\" or \"~/\"");
    } else if (expanded == "/" || expanded == "/*" || expanded == home || expanded == home + "/*") {
        out.push_back(prefix + ".pattern is too broad: it would list a whole volume or home folder");
    }
    if (kind == "path") {
        std::string bare = pattern;
        if (bare.size() >= 2 && bare.compare(bare.size() - 2, 2, "/*") == 0) bare.resize(bare.size() - 2);
        if (bare.find_first_of("*?[") != std::string::npos) {
            out.push_back(prefix + ".pattern of kind \"path\" has wildcard characters; use kind \"glob\"");
        }
    }
    return out;
}

}  // namespace tarnwick
