/*
 * Decides by path text alone which folders may be granted. A path is normalised and lowered before
 * it is compared, and wholeDiskRoots puts the default roots through the same test.
 */
#include "Settings/GrantRules.hpp"

#include "Foundation/StandardPath.hpp"
#include "Settings/DefaultScope.hpp"

namespace tarnwick {
namespace {

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The character after the folder must be a slash: /applications/x is under /applications,
// /applicationsold is not.
bool isOrUnder(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

}  // namespace

std::string GrantRules::normalize(const std::string& path) { return standardizedPath(path); }

bool GrantRules::isWholeDisk(const std::string& path) { return normalize(path) == "/"; }

std::optional<std::string> GrantRules::problem(const std::string& path) {
    // Tested before normalize, which would turn a relative path into an absolute one.
    if (path.empty() || path[0] != '/') return std::string(relativeProblem);
    // Case is ignored: the system volume's names match in any case.
    std::string lowered = lowerAscii(normalize(path));
    if (isOrUnder(lowered, "/applications") || isOrUnder(lowered, "/system/volumes/data/applications"))
        return std::string(applicationsProblem);
    // Only these exact paths are refused here; a folder below, such as /System/Volumes/Data/Users,
    // passes.
    if (lowered == "/system" || lowered == "/system/volumes" || lowered == "/system/volumes/data")
        return std::string(systemFolderProblem);
    return std::nullopt;
}

std::vector<std::string> GrantRules::wholeDiskRoots() {
    std::vector<std::string> out;
    for (const std::string& root : DefaultScope::roots(DefaultScope::realHome(), FolderProbe{}))
        if (!problem(root)) out.push_back(root);
    return out;
}

}  // namespace tarnwick
