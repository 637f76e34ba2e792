#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/BackupVolumeProbe.hpp"
#include "Foundation/Glob.hpp"
#include "Foundation/MountEntry.hpp"
#include "Settings/RuleSet.hpp"

namespace tarnwick {

namespace sys {
struct FileStatus;
}

// Whether the system may touch a path at all: the watched roots, the
// built-in safety list, the user's path-only skip rules and the minimum
// size. One value is built from the settings and copied to every walker,
// watcher and check, so that all of them draw the same line.
struct PathPolicy {
    class Verdict {
    public:
        enum class Kind { builtInExcluded, excluded, inScope, outsideInclude };

        static Verdict builtInExcluded(std::string what) { return {Kind::builtInExcluded, std::move(what)}; }
        static Verdict excluded(std::string what) { return {Kind::excluded, std::move(what)}; }
        static Verdict inScope(std::string root) { return {Kind::inScope, std::move(root)}; }
        static Verdict outsideInclude() { return {Kind::outsideInclude, {}}; }

        Kind kind() const { return kind_; }
        // The built-in prefix or "backups", the user's prefix or
        // pattern, or the root; empty for outsideInclude.
        const std::string& detail() const { return detail_; }

        bool operator==(const Verdict&) const = default;

    private:
        Verdict(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
        Kind kind_;
        std::string detail_;
    };

    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::vector<std::string> builtIn;
    std::vector<Glob> excludeGlobs;
    std::vector<std::string> skipPrefixes;
    std::vector<Glob> skipGlobs;
    std::int64_t minSize = 16384;
    RuleSet rules;
    std::shared_ptr<BackupVolumeProbe> backupVolumes;
    // Each built-in entry with the real path it named when the policy was
    // built (empty when it named nothing).
    std::vector<std::pair<std::string, std::string>> builtInTargets;
    // The mount table's generation the policy was built under.
    std::uint64_t mountGeneration = 0;

    // Roots are absolute ("~/" already expanded by the caller). Reads the
    // home and current folders now; later changes are not followed.
    PathPolicy(const std::vector<std::string>& include, std::int64_t minSize, RuleSet rules);

    // The home folder and "/Applications", 16 KiB, the default rules.
    static PathPolicy defaults();

    Verdict verdict(const std::string& path) const;
    bool isInScope(const std::string& path) const;
    bool isExcluded(const std::string& path) const;
    bool isExcludedDirectory(const std::string& path) const { return isExcluded(path); }
    // For a walk that already left out every excluded folder above the entry.
    bool isExcludedEntry(const std::string& path) const;
    // The built-in entries that exist on this machine now, in list order: what
    // the settings window and the settings report show. An entry on a volume
    // that does not answer within two seconds (a network or FUSE file system
    // that hangs) is left out.
    std::vector<std::string> presentBuiltIn() const;
    // Whether a built-in entry or a per-volume Trash covers the path; not
    // backups, not the user's rules.
    bool isBuiltInExcluded(const std::string& path) const;
    // Backups and every path-only skip rule, pruning or not; not the built-in list.
    bool isUserExcluded(const std::string& path) const;
    // From the status of the path (links not followed) and one access test.
    bool isCandidate(const sys::FileStatus& status, const std::string& path) const;

    // The root itself and everything below it, never a sibling that only
    // shares its prefix.
    static bool contains(const std::string& root, const std::string& path);

    // The safety list of this machine, not yet standardised: the Linux places
    // first, then the macOS places that exist here.
    static std::vector<std::string> builtInExcludes();
    // ".Trash/<uid>" and ".Trash-<uid>" below every mounted real file system,
    // once each.
    static std::vector<std::string> volumeTrashFolders(const std::vector<MountEntry>& table);
    // Whether a built-in entry now leads somewhere else than when the policy
    // was built (a Trash or cache moved and linked back, or a link swapped
    // in), or the volumes' Trash folders may be others (the mount table
    // changed). An entry is resolved again only when something on its way
    // changed, so asking at every tick costs a look or two per entry. A policy
    // that answers true must be built again.
    bool builtInMoved() const;
    // Whether the path ends in one of this user's per-volume Trash folders.
    static bool isVolumeTrash(const std::string& path);

    static std::string standardize(const std::string& path);

private:
    // The safety list as named, before any link in it is followed.
    static std::vector<std::string> namedBuiltIn(const std::vector<MountEntry>& mounts);
    // The list with the real path of each entry that leads elsewhere added,
    // but for the unfollowed ones (standardised).
    static std::vector<std::string> followed(std::vector<std::string> list, const std::vector<std::string>& unfollowed);
    static std::string volumeTrashName();
    bool isBackup(const std::string& path) const;
};

}  // namespace tarnwick
