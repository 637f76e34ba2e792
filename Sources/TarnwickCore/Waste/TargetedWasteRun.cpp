/*
 * Turns cleanup entries into a queue of concrete paths to measure, for places that the regular
 * scans leave out. The constructor calls expand() for each entry; a plain path goes on to
 * resolveOne(), while a pattern is followed level by level through sorted folder listings. Both
 * resolve the fixed leading folders to a real path before asking the policy about it, and both
 * pass what they find through targetedPlace(), which settles what a symbolic link stands for.
 */
#include "Waste/TargetedWasteRun.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "Foundation/Glob.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FolderNames.hpp"
#include "Platform/Trash.hpp"
#include "Waste/WasteMatcher.hpp"

namespace tarnwick {

namespace {

// Joins the first count parts: {"", "var", "tmp"} with count 2 gives "/var", and with count 1 or 0
// gives "/".
std::string targetedJoinedParts(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : "/") + parts[i];
    return out.empty() ? "/" : out;
}

std::optional<std::string> targetedRealPath(const std::string& path) {
    std::string resolved;
    if (sys::realPath(path, &resolved) != 0) return std::nullopt;
    return resolved;
}

// The scans measure what lies in scope; the user's excludes keep a place away.
bool targetedWalkable(const std::string& resolved, const PathPolicy& policy) {
    // A place in scope is refused here as well as an excluded one, so that nothing is measured
    // twice.
    const auto verdict = policy.verdict(resolved);
    return verdict.kind() != PathPolicy::Verdict::Kind::excluded && verdict.kind() != PathPolicy::Verdict::Kind::inScope;
}

bool targetedEntryExists(const std::string& path) {
    sys::FileStatus status;
    return sys::lstat(path, &status) == 0;
}

// A place that is a symbolic link to a folder stands for that folder: the
// link holds nothing to free, and moving it would leave the data where it
// is. Measured wherever it leads, unless the user excluded that; none when
// the link no longer resolves. Only a place the entry names itself: a link
// that a wildcard met may lead anywhere (a document folder linked into the
// cache), so it is no place.
std::optional<std::string> targetedPlace(const std::string& path, const PathPolicy& policy, bool named) {
    sys::FileStatus link;
    sys::FileStatus target;
    if (sys::lstat(path, &link) != 0 || (link.mode & S_IFMT) != S_IFLNK) return path;
    // A link to a file, or one whose target has no status, stands for itself and is returned as it
    // is.
    if (sys::stat(path, &target) != 0 || (target.mode & S_IFMT) != S_IFDIR) return path;
    if (!named) return std::nullopt;
    auto resolved = targetedRealPath(path);
    if (!resolved || policy.isUserExcluded(*resolved)) return std::nullopt;
    return resolved;
}

}  // namespace

TargetedWasteRun::TargetedWasteRun(const std::vector<WasteEntry>& entries, PathPolicy policy_,
                                   std::shared_ptr<WasteCollector> collector_)
    : collector(std::move(collector_)), policy(std::move(policy_)) {
    result.version = WasteSnapshot::currentVersion;
    for (const auto& entry : entries) {
        // The limit holds for each entry, not for the whole queue. The policy used here is the
        // member, since the parameter has already been moved from.
        for (auto& path : expand(entry, policy, maxPlaces)) queue.emplace_back(entry, std::move(path));
    }
}

std::vector<std::string> TargetedWasteRun::names(const std::string& folder) {
    // A folder that cannot be listed counts as empty. Sorting makes the order, and so what a limit
    // cuts off, the same on each run over the same names.
    auto out = sys::folderNames(folder).value_or(std::vector<std::string>{});
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> TargetedWasteRun::resolveOne(const std::vector<std::string>& leading, const std::string& name,
                                                      const PathPolicy& policy) {
    // Only the leading folders are resolved. The last name stays as written, so that
    // targetedPlace() can still see that it is a link.
    const auto resolved = targetedRealPath(targetedJoinedParts(leading, leading.size()));
    if (!resolved || !targetedWalkable(*resolved, policy)) return {};
    const std::string base = *resolved == "/" ? std::string() : *resolved;
    const std::string path = base + "/" + name;
    if (!targetedEntryExists(path) || policy.isUserExcluded(path) || sys::Trash::isTrashFolder(path)) return {};
    if (auto place = targetedPlace(path, policy, true)) return {*place};
    return {};
}

std::vector<std::string> TargetedWasteRun::expand(const WasteEntry& entry, const PathPolicy& policy,
                                                  std::size_t maxItems) {
    // A path entry is literal unless its last piece is "*", which stands for the direct children
    // of the folder before it. Other kinds may hold wildcards in any piece.
    auto parts = WasteMatcher::pieces(WasteMatcher::expand(entry));
    bool childrenOf = false;
    if (entry.kind == WasteEntry::Kind::path) {
        if (parts.size() < 2 || parts.back() != "*") {
            if (parts.empty()) return {};
            const std::string last = parts.back();
            parts.pop_back();
            if (parts.empty()) return {};
            return resolveOne(parts, last, policy);
        }
        parts.pop_back();
        childrenOf = true;
    }
    // Everything before the first wildcard is resolved in one step. Without a wildcard that is the
    // whole path, and the loop below does not run.
    const auto firstWild = static_cast<std::size_t>(std::find_if(parts.begin(), parts.end(), Glob::isGlob) - parts.begin());
    const auto resolved = targetedRealPath(targetedJoinedParts(parts, firstWild));
    if (!resolved || !targetedWalkable(*resolved, policy)) return {};
    // The root is held as an empty string, so that adding "/" and a name gives "/var" and not
    // "//var".
    std::vector<std::string> current{*resolved == "/" ? std::string() : *resolved};
    for (std::size_t i = firstWild; i < parts.size(); ++i) {
        std::vector<std::string> next;
        if (Glob::isGlob(parts[i])) {
            const Glob glob(parts[i]);
            for (const auto& path : current) {
                for (const auto& name : names(path.empty() ? "/" : path)) {
                    if (glob.matches(name)) next.push_back(path + "/" + name);
                }
            }
        } else {
            for (const auto& path : current) {
                // A literal piece after a wildcard needs no listing: each candidate is kept only
                // if it has an entry of that name.
                if (targetedEntryExists(path + "/" + parts[i])) next.push_back(path + "/" + parts[i]);
            }
        }
        // Cutting after every level keeps a broad wildcard from multiplying at the next one.
        if (next.size() > maxItems) next.resize(maxItems);
        current = std::move(next);
    }
    if (current.size() == 1 && current.front().empty()) current.front() = "/";
    if (childrenOf) {
        std::vector<std::string> listed;
        for (const auto& path : current) {
            for (const auto& name : names(path)) listed.push_back((path == "/" ? "" : path) + "/" + name);
        }
        current = std::move(listed);
    }
    const bool named = !childrenOf && !parts.empty() && !Glob::isGlob(parts.back());
    std::vector<std::string> out;
    for (auto& path : current) {
        // Checked per accepted place, so excluded paths do not use up the limit.
        if (out.size() >= maxItems) break;
        // A Trash made in a cache folder is the user's Trash, not a cache.
        if (policy.isUserExcluded(path) || sys::Trash::isTrashFolder(path)) continue;
        if (auto place = targetedPlace(path, policy, named)) out.push_back(std::move(*place));
    }
    return out;
}

}  // namespace tarnwick
