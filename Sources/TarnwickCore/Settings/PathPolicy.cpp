#include "Settings/PathPolicy.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include <utf8proc.h>

#include "Foundation/MountedVolumes.hpp"
#include "Foundation/StandardPath.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Foundation/TimeMachine.hpp"
#include "Settings/Eligibility.hpp"
#include "Settings/Settings.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/PathProbe.hpp"
#include "Platform/ResolvedPaths.hpp"
#include "Platform/HomeFolder.hpp"
#include "Platform/MountGeneration.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Trash.hpp"
#include "Platform/Volume.hpp"

namespace tarnwick {
namespace {

bool isAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Canonical decomposition, so that equivalent spellings compare equal byte
// for byte; absent for bytes that are not UTF-8.
std::optional<std::string> decomposed(const std::string& text) {
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), &out,
                                      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE));
    if (n < 0) return std::nullopt;
    std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    std::free(out);
    return result;
}

bool hasPrefix(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool isPrefixPattern(const std::string& pattern) {
    if (Glob::isGlob(pattern)) return false;
    return hasPrefix(pattern, "/") || hasPrefix(pattern, "~/");
}

struct Split {
    std::vector<std::string> prefixes;
    std::vector<Glob> globs;
};

// A rule written from "~/" holds at the home as written and, when a link
// leads there, at its real place, where the walks of a real root and
// cleanup's real paths meet the same files.
Split split(const std::vector<RuleSet::PathSkip>& skips, bool pruningOnly, const std::string& home,
            const std::optional<std::string>& linkedHome) {
    Split out;
    for (const RuleSet::PathSkip& skip : skips) {
        if (pruningOnly && !skip.prunes) continue;
        const bool fromHome = hasPrefix(skip.glob, "~/");
        if (isPrefixPattern(skip.glob)) {
            std::string expanded = skip.glob[0] == '~' ? home + skip.glob.substr(1) : skip.glob;
            out.prefixes.push_back(PathPolicy::standardize(expanded));
            if (fromHome && linkedHome)
                out.prefixes.push_back(PathPolicy::standardize(*linkedHome + skip.glob.substr(1)));
        } else {
            out.globs.emplace_back(skip.glob);
            if (fromHome && linkedHome) out.globs.emplace_back(skip.glob, *linkedHome);
        }
    }
    return out;
}

// Where the support folder lies when the environment names none.
std::string defaultSupportFolder() { return sys::HomeFolder::dataFolder() + "/Tarnwick"; }

// The system's state below /var, but never the way down to a home folder
// that lies there (/var/home on image-based systems): then the siblings of
// each folder on that way instead of /var itself.
void addSystemState(std::vector<std::string>& list, const std::string& home) {
    const std::string top = "/var";
    const std::string target = PathPolicy::standardize(home);
    if (!hasPrefix(target, top + "/")) {
        list.push_back(top);
        return;
    }
    std::string folder = top;
    while (folder.size() < target.size()) {
        const std::string step = target.substr(0, target.find('/', folder.size() + 1));
        for (const std::string& name : BackupVolumeProbe::defaultTopLevel(folder)) {
            if (folder + "/" + name != step) list.push_back(folder + "/" + name);
        }
        folder = step;
    }
}

}  // namespace

std::string PathPolicy::standardize(const std::string& path) { return standardizedPath(path); }

std::vector<std::string> PathPolicy::namedBuiltIn(const std::vector<MountEntry>& mounts) {
    const std::string home = TarnwickPaths::homeDirectory();
    // The program's own support folder, the user cache, every Trash this user
    // may have (the home one and both per-volume forms), and the kernel's and
    // system's pseudo trees.
    std::vector<std::string> list = {defaultSupportFolder()};
    if (const char* configured = std::getenv(TarnwickPaths::supportDirectoryVariable); configured && *configured)
        list.push_back(TarnwickPaths::supportDirectory());
    list.push_back(TarnwickPaths::cacheDirectory());
    list.push_back(sys::Trash::homeFolder());
    for (std::string& trash : volumeTrashFolders(mounts)) list.push_back(std::move(trash));
    for (const char* pseudo : {"/proc", "/sys", "/dev", "/run"}) list.push_back(pseudo);
    // The system's own folders: programs and their libraries, configuration,
    // boot files, add-on packages, served data and the system's state.
    for (const char* system : {"/bin", "/sbin", "/usr/bin", "/usr/lib", "/usr/sbin", "/usr/share", "/etc", "/usr",
                               "/boot", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/srv"})
        list.push_back(system);
    addSystemState(list, home);
    // The places another system keeps for the same purposes count only where
    // this machine has them (a shared disk or a copied home may) and no entry
    // above covers them already.
    const std::vector<std::string> foreign = {
        "/System",
        "/private",
        "/Library/Apple",
        "/Volumes/.timemachine",
        "/.Spotlight-V100",
        "/.fseventsd",
        "/usr/libexec",
        "/usr/standalone",
        home + "/Library/Application Support/Tarnwick",
        home + "/Library/Caches",
        home + "/Library/Application Support/MobileSync",
        home + "/.Trash",
    };
    const auto covered = [&list](const std::string& place) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return contains(entry, place); });
    };
    for (const std::string& place : foreign) {
        sys::FileStatus status;
        if (sys::lstat(place, &status) != 0) continue;
        if (!covered(place)) list.push_back(place);
    }
    return list;
}

namespace {

// The real path an entry names now; empty when it names nothing. Every build
// of a policy and every tick asks again: an entry is resolved again only when
// something on its way changed.
std::string builtInRealPath(const std::string& entry) {
    std::string real;
    return sys::ResolvedPaths::resolved(entry, &real) == 0 ? real : std::string();
}

// The per-volume Trash folders of such file systems: named, never followed to
// a real path, so that one that hangs holds up no policy.
std::vector<std::string> unfollowedTrash(const std::vector<MountEntry>& mounts) {
    std::vector<MountEntry> far;
    for (const MountEntry& entry : mounts) {
        if (sys::answersFromAfar(entry.fstype)) far.push_back(entry);
    }
    std::vector<std::string> list;
    for (const std::string& trash : PathPolicy::volumeTrashFolders(far)) list.push_back(PathPolicy::standardize(trash));
    return list;
}

}  // namespace

std::vector<std::string> PathPolicy::builtInExcludes() {
    const std::vector<MountEntry> mounts = MountedVolumes::mountTable();
    return followed(namedBuiltIn(mounts), unfollowedTrash(mounts));
}

std::vector<std::string> PathPolicy::followed(std::vector<std::string> list, const std::vector<std::string>& unfollowed) {
    const auto covered = [&list](const std::string& place) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return contains(entry, place); });
    };
    // A Trash or cache moved elsewhere and linked back (a dotfile manager's
    // link, a cache put on a larger disk) is walked under its real path, so
    // each entry holds there too.
    // A home reached through a link is walked as named: a real place inside
    // the home holds under that spelling too.
    const std::optional<std::string> realHome = TarnwickPaths::linkedHomeTarget();
    const std::string namedHome = standardize(TarnwickPaths::homeDirectory());
    const std::size_t named = list.size();
    for (std::size_t i = 0; i < named; ++i) {
        const std::string standard = standardize(list[i]);
        if (std::find(unfollowed.begin(), unfollowed.end(), standard) != unfollowed.end()) continue;
        std::string real = builtInRealPath(standard);
        if (real.empty()) continue;
        if (realHome && contains(*realHome, real)) {
            std::string viaHome = namedHome + real.substr(realHome->size());
            if (!covered(viaHome)) list.push_back(std::move(viaHome));
        }
        if (!covered(real)) list.push_back(std::move(real));
    }
    // One place named twice (the support folder set to the default, a
    // trailing slash) is listed once.
    std::vector<std::string> once;
    std::vector<std::string> seen;
    for (std::string& entry : list) {
        std::string standard = standardize(entry);
        if (std::find(seen.begin(), seen.end(), standard) != seen.end()) continue;
        seen.push_back(std::move(standard));
        once.push_back(std::move(entry));
    }
    return once;
}

bool PathPolicy::builtInMoved() const {
    if (sys::mountGeneration() != mountGeneration) return true;
    return std::any_of(builtInTargets.begin(), builtInTargets.end(),
                       [](const auto& target) { return builtInRealPath(target.first) != target.second; });
}

std::vector<std::string> PathPolicy::volumeTrashFolders(const std::vector<MountEntry>& table) {
    const std::string own = volumeTrashName();
    const std::string shared = ".Trash/" + std::to_string(::getuid());
    std::vector<std::string> list;
    for (const MountEntry& entry : table) {
        // Pseudo file systems and the system's trees hold no Trash.
        if ((entry.flags & MountEntry::dontBrowse) != 0) continue;
        const std::string top = entry.path == "/" ? "" : entry.path;
        for (const std::string& name : {shared, own}) {
            std::string trash = top + "/" + name;
            // A folder mounted more than once has one Trash of each form.
            if (std::find(list.begin(), list.end(), trash) == list.end()) list.push_back(std::move(trash));
        }
    }
    return list;
}

std::string PathPolicy::volumeTrashName() { return ".Trash-" + std::to_string(::getuid()); }

bool PathPolicy::isVolumeTrash(const std::string& path) {
    const auto endsWith = [&](const std::string& name) {
        return path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0;
    };
    return endsWith("/" + volumeTrashName()) || endsWith("/.Trash/" + std::to_string(::getuid()));
}

PathPolicy::PathPolicy(const std::vector<std::string>& roots, std::int64_t minimumSize, RuleSet ruleSet)
    : minSize(minimumSize), rules(std::move(ruleSet)), backupVolumes(std::make_shared<BackupVolumeProbe>()) {
    include.reserve(roots.size());
    for (const std::string& root : roots) include.push_back(standardize(root));
    // Taken before the table is read: a change while it is is seen at the next ask.
    mountGeneration = sys::mountGeneration();
    const std::vector<MountEntry> mounts = MountedVolumes::mountTable();
    const std::vector<std::string> named = namedBuiltIn(mounts);
    const std::vector<std::string> unfollowed = unfollowedTrash(mounts);
    for (const std::string& entry : followed(named, unfollowed)) builtIn.push_back(standardize(entry));
    for (const std::string& entry : named) {
        std::string path = standardize(entry);
        if (std::find(unfollowed.begin(), unfollowed.end(), path) != unfollowed.end()) continue;
        std::string real = builtInRealPath(path);
        builtInTargets.emplace_back(std::move(path), std::move(real));
    }

    const std::string home = TarnwickPaths::homeDirectory();
    const std::optional<std::string> linkedHome = TarnwickPaths::linkedHomeTarget();
    Split pruning = split(rules.pathSkips, true, home, linkedHome);
    Split all = split(rules.pathSkips, false, home, linkedHome);
    exclude = std::move(pruning.prefixes);
    exclude.insert(exclude.end(), builtIn.begin(), builtIn.end());
    excludeGlobs = std::move(pruning.globs);
    skipPrefixes = std::move(all.prefixes);
    skipGlobs = std::move(all.globs);
}

PathPolicy PathPolicy::defaults() {
    return PathPolicy(Settings::defaultInclude(), 16384, RuleSet());
}

bool PathPolicy::contains(const std::string& root, const std::string& path) {
    // Every walker asks this for each entry against the whole exclude list, so
    // settle the common case on the first differing byte: an ASCII byte is
    // its own canonical spelling, so two different ASCII bytes (or a path that
    // ends before an ASCII byte of the root) after a shared ASCII run differ
    // in every spelling.
    const std::size_t shared = std::min(root.size(), path.size());
    std::size_t i = 0;
    while (i < shared && root[i] == path[i] && static_cast<unsigned char>(root[i]) < 0x80) ++i;
    if (i < root.size() && static_cast<unsigned char>(root[i]) < 0x80 &&
        (i == path.size() || static_cast<unsigned char>(path[i]) < 0x80)) {
        return false;
    }
    if (isAscii(root)) {
        if (!hasPrefix(path, root)) return false;
        if (!root.empty() && root.back() == '/') return true;
        return path.size() == root.size() || path[root.size()] == '/';
    }
    auto canonicalRoot = decomposed(root);
    auto canonicalPath = decomposed(path);
    // Bytes that are not UTF-8 have no other spelling: compare them as they are.
    std::string r = canonicalRoot ? *canonicalRoot : root;
    std::string p = canonicalRoot && canonicalPath ? *canonicalPath : path;
    if (p == r) return true;
    if (r.back() != '/') r += '/';
    return hasPrefix(p, r);
}

bool PathPolicy::isBackup(const std::string& path) const {
    return TimeMachine::isBackupPath(path) || (backupVolumes && backupVolumes->isBackupVolume(path));
}

PathPolicy::Verdict PathPolicy::verdict(const std::string& path) const {
    if (isBackup(path)) return Verdict::builtInExcluded("backups");
    for (const std::string& entry : builtIn)
        if (contains(entry, path)) return Verdict::builtInExcluded(entry);
    // A per-volume Trash in a folder that no mount point names (a btrfs
    // subvolume's top): decided from the disk, as the Trash decides where to put it.
    if (auto trash = sys::Trash::volumeFolderHolding(path)) return Verdict::builtInExcluded(*trash);
    for (const std::string& entry : exclude)
        if (contains(entry, path)) return Verdict::excluded(entry);
    if (!excludeGlobs.empty()) {
        Glob::Path parts(path);
        for (const Glob& glob : excludeGlobs)
            if (glob.matches(parts)) return Verdict::excluded(glob.pattern);
    }
    for (const std::string& root : include)
        if (contains(root, path)) return Verdict::inScope(root);
    return Verdict::outsideInclude();
}

bool PathPolicy::isExcluded(const std::string& path) const {
    if (isBackup(path)) return true;
    for (const std::string& entry : exclude)
        if (contains(entry, path)) return true;
    if (sys::Trash::volumeFolderHolding(path)) return true;
    if (excludeGlobs.empty()) return false;
    Glob::Path parts(path);
    for (const Glob& glob : excludeGlobs)
        if (glob.matches(parts)) return true;
    return false;
}

bool PathPolicy::isBuiltInExcluded(const std::string& path) const {
    for (const std::string& entry : builtIn)
        if (contains(entry, path)) return true;
    return sys::Trash::volumeFolderHolding(path).has_value();
}

bool PathPolicy::isUserExcluded(const std::string& path) const {
    if (isBackup(path)) return true;
    for (const std::string& prefix : skipPrefixes)
        if (contains(prefix, path)) return true;
    if (skipGlobs.empty()) return false;
    Glob::Path parts(path);
    for (const Glob& glob : skipGlobs)
        if (glob.matches(parts)) return true;
    return false;
}

bool PathPolicy::isExcludedEntry(const std::string& path) const {
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (TimeMachine::isBackupName(name)) return true;
    if (backupVolumes && backupVolumes->isBackupVolume(path)) return true;
    for (const std::string& entry : exclude)
        if (contains(entry, path)) return true;
    if (sys::Trash::isVolumeFolder(path)) return true;
    if (excludeGlobs.empty()) return false;
    // The walk already left out every excluded folder above the entry, so
    // only the entry itself needs matching.
    Glob::Path parts(path);
    for (const Glob& glob : excludeGlobs)
        if (glob.matchesEntry(parts)) return true;
    return false;
}

std::vector<std::string> PathPolicy::presentBuiltIn() const {
    // Every mounted volume has its Trash entries here: each is looked at on a
    // thread of its own, so that one volume that hangs holds up no report.
    const std::set<std::string> present = sys::PathProbe::present(builtIn, 2.0);
    std::vector<std::string> out;
    for (const std::string& entry : builtIn) {
        if (present.count(entry) != 0) out.push_back(entry);
    }
    return out;
}

bool PathPolicy::isInScope(const std::string& path) const {
    for (const std::string& root : include)
        if (contains(root, path)) return !isExcluded(path);
    return false;
}

bool PathPolicy::isCandidate(const sys::FileStatus& status, const std::string& path) const {
    // Every flag but no-dump, compressed, hidden and dataless makes a file unfit.
    constexpr std::uint32_t disallowed = ~(sys::UF_NODUMP | sys::UF_COMPRESSED | sys::UF_HIDDEN | sys::SF_DATALESS);
    static_assert(disallowed == 0xBFFF7FDE);
    if (status.size < minSize) return false;
    if (status.nlink != 1) return false;
    if ((status.flags & sys::SF_DATALESS) != 0) return false;
    if ((status.flags & disallowed) != 0) return false;
    if (status.uid != ::getuid()) return false;
    if (Eligibility::writeRefused(path)) return false;
    // Last: it reads the file's plain bytes.
    return !Eligibility::alreadyCompressed(status.flags, path);
}

}  // namespace tarnwick
