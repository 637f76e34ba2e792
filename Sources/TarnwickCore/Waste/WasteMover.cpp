/*
 * Moves chosen report items to the Trash, after checking on disk that each may still go. move()
 * takes one snapshot of open files, puts outer items before inner ones and asks refusal() about
 * each. An accepted item goes whole in one call to the Trash, unless it is marked oldFilesOnly:
 * then moveOldParts() lets oldPart() gather the largest pieces that are old enough and moves them
 * one by one. Refusals and Trash errors become skipped lines in the result and the log, and the
 * remaining items are still tried.
 */
#include "Waste/WasteMover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "Foundation/OpenFilesUnknown.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/DirectoryWalk.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FolderNames.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Trash.hpp"
#include "Settings/PathPolicy.hpp"
#include "Waste/WasteLimits.hpp"
#include "Waste/WasteSnapshot.hpp"

namespace tarnwick {

namespace {

constexpr const char* changed = "it changed after the scan";
constexpr const char* crossVolume = "its Trash lies on another subvolume, and nothing is copied to the Trash";

bool moverHoldsOpen(const std::unordered_set<std::string>& open, const std::string& path) {
    if (open.count(path)) return true;
    // The added slash keeps siblings apart: an open "/a/bc" does not hold "/a/b", an open "/a/b/c"
    // does.
    const std::string below = path + "/";
    return std::any_of(open.begin(), open.end(), [&](const std::string& p) { return p.compare(0, below.size(), below) == 0; });
}

std::string moverParent(const std::string& path) {
    const auto slash = path.rfind('/');
    // A bare name lies in the current folder; "." gives access() a real path to test.
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string shortDescription(const std::exception& error) {
    if (const auto* posix = dynamic_cast<const PosixError*>(&error)) return posix->description();
    return error.what();
}

bool isVanished(const std::exception& error) {
    const auto* posix = dynamic_cast<const PosixError*>(&error);
    return posix && posix->code() == ENOENT;
}

// The item and every Trash it may go to lie on different btrfs subvolumes:
// only a copy could take it there.
bool isOnAnotherSubvolume(const std::exception& error) {
    const auto* posix = dynamic_cast<const PosixError*>(&error);
    return posix && posix->code() == EXDEV;
}

// A link, or something else than a folder, now where a folder of the
// item's way was.
bool isChangedWay(const std::exception& error) {
    const auto* posix = dynamic_cast<const PosixError*>(&error);
    return posix && (posix->code() == ELOOP || posix->code() == ENOTDIR);
}

}  // namespace

WasteMover::WasteMover(std::shared_ptr<TrashPort> trash, std::shared_ptr<const OpenFileProbe> openFiles,
                       std::function<std::int64_t()> now, Log log, std::uint32_t uid,
                       std::function<bool(const std::string&)> excluded, WasteMatcher places,
                       std::function<bool(const std::string&)> inScope)
    : trash_(std::move(trash)),
      openFiles_(std::move(openFiles)),
      now_(std::move(now)),
      log_(std::move(log)),
      uid_(uid),
      excluded_(std::move(excluded)),
      places_(std::move(places)),
      inScope_(std::move(inScope)) {
    // An empty log is replaced here, so log_ is called without a test. An empty inScope means no
    // limit; now and excluded are called unchecked and must be set.
    if (!log_) log_ = [](const std::string& line) { TarnwickLog::shared().write(line); };
}

// Finds the latest change time in the item's tree, along with the first protected path and whether
// a high-risk entry lies inside. No value means that the tree could not be fully judged, and
// refusal() then keeps the item.
std::optional<WasteMover::Newest> WasteMover::newestChange(const std::string& path, std::int64_t own,
                                                           bool isDirectory) const {
    Newest newest{own, std::nullopt};
    if (!isDirectory) return newest;
    using Kind = sys::DirectoryWalk::Kind;
    sys::DirectoryWalk walk(path, sys::DirectoryWalk::Order::asListed);
    walk.enterEveryVolume();
    walk.refuseLongPaths();
    bool failed = false;
    while (walk.next()) {
        // Level 0 is the item itself: its time came in as own, and refusal() checks its owner and
        // its rules.
        if (walk.level() == 0 || walk.kind() == Kind::folderDone) continue;
        if (walk.kind() == Kind::unreadableFolder) {
            failed = true;  // remembered; the walk goes on
            continue;
        }
        const std::string& entry = walk.path();
        // One entry without a status or of another user settles the answer for the whole item, so
        // the walk ends here.
        if (walk.kind() == Kind::noStatus || walk.status().st_uid != uid_) return std::nullopt;
        // The first protected path is enough, as the reason names one; later entries skip the
        // test.
        if (!newest.protectedPath && (excluded_(entry) || sys::Trash::isTrashFolder(entry))) newest.protectedPath = entry;
        if (!newest.highRiskInside) {
            const auto claim = places_.match(entry, walk.name(), walk.kind() == Kind::folder);
            newest.highRiskInside = claim && claim->risk == WasteEntry::Risk::high;
        }
        newest.time = std::max<std::int64_t>(newest.time, walk.status().st_mtim.tv_sec);
    }
    if (failed) return std::nullopt;
    return newest;
}

// Returns the first reason against moving the item, or nothing if it may go. Checks that need a
// few calls come before newestChange(), which walks the whole tree. The order also decides which
// reason is reported when several apply.
std::optional<std::string> WasteMover::refusal(const WasteReportItem& item, bool highRiskConfirmed,
                                               const std::unordered_set<std::string>& open,
                                               const std::optional<std::string>& openUnknown) const {
    if (item.preferredTool) return "it is removed with its own tool";
    if (item.risk == WasteEntry::Risk::high && !highRiskConfirmed) return "high risk and not confirmed";
    if (inScope_ && !inScope_(item.path)) return outsideWatched;
    sys::FileStatus status;
    // A folder on the way replaced by a link leads somewhere never measured.
    if (sys::lstatWithoutLinks(item.path, &status) != 0) return errno == ELOOP ? changed : vanished;
    if (status.uid != uid_) return "it belongs to another user";
    // The folder itself stays in this mode, so the checks for moving it whole do not apply.
    // moveOldParts() and oldPart() test rules, age and open files piece by piece.
    if (item.oldFilesOnly) return std::nullopt;
    // Taking an entry out of a folder needs write and search permission on that folder, not on the
    // entry.
    if (sys::access(moverParent(item.path), W_OK | X_OK) != 0) return "its folder is not writable";
    if (excluded_(item.path)) return "a rule of yours protects it";
    const auto newest = newestChange(item.path, status.modified.sec, (status.mode & S_IFMT) == S_IFDIR);
    if (!newest) return "a folder inside could not be read";
    if (newest->protectedPath) return "a rule of yours protects " + *newest->protectedPath + " inside it";
    // The catalog now, not at the measurement: an entry made high risk since.
    const bool ownHighRisk = std::any_of(places_.entries.begin(), places_.entries.end(), [&](const WasteEntry& e) {
        return e.id == item.entry && e.risk == WasteEntry::Risk::high;
    });
    if ((ownHighRisk || newest->highRiskInside) && !highRiskConfirmed) return "high risk and not confirmed";
    // Something changed after the measurement, so its size and risk may no longer hold. An equal
    // time passes: with 1000 measured, 1000 goes on and 1001 is refused.
    if (newest->time > item.newest) return changed;
    // Even an unchanged item must have rested for the minimum age, counted from the newest change
    // anywhere inside it.
    if (now_() - newest->time < WasteLimits::minimumAgeOf(item.minAgeDays)) return "it changed too recently";
    if (openUnknown) return *openUnknown;
    if (moverHoldsOpen(open, item.path)) return "an app has it open";
    return std::nullopt;
}

// Returns bytes and file count if everything at path may go as one piece. Otherwise returns
// nothing, and parts has received the pieces below that may go. Take a root with an old folder "a"
// and a folder "b" holding old "x" and new "y": "b/x" is added first, then "a", while "b" and the
// root stay.
std::optional<std::pair<std::int64_t, std::int64_t>> WasteMover::oldPart(const std::string& path, bool isRoot,
                                                                         std::uint64_t dev, std::int64_t cutoff,
                                                                         const std::string& entry,
                                                                         const std::unordered_set<std::string>& open,
                                                                         std::vector<Part>& parts) const {
    if (excluded_(path) || sys::Trash::isTrashFolder(path)) return std::nullopt;
    sys::FileStatus status;
    // A different device means another volume, which stays. Testing the exact path for open files
    // is enough here, as the recursion tests each path below in turn.
    if (sys::lstat(path, &status) != 0 || status.uid != uid_ || status.dev != dev || open.count(path))
        return std::nullopt;
    const auto type = status.mode & S_IFMT;
    // Another entry's place stays, and with it every folder above it.
    if (!isRoot) {
        const auto claim = places_.match(path, path.substr(path.rfind('/') + 1), type == S_IFDIR);
        if (claim && claim->id != entry) return std::nullopt;
    }
    // Sockets, pipes and devices stay, and so do the folders that hold them.
    if (type != S_IFREG && type != S_IFLNK && type != S_IFDIR) return std::nullopt;
    // Blocks are units of 512 bytes, so this is the space taken on disk, not the file length: 8
    // blocks are 4096 bytes.
    const std::int64_t size = status.blocks * 512;
    if (type != S_IFDIR) {
        // A time equal to the cutoff is old enough.
        if (status.modified.sec > cutoff) return std::nullopt;
        return std::pair<std::int64_t, std::int64_t>{size, 1};
    }
    if (sys::access(path, W_OK | X_OK) != 0) return std::nullopt;
    const auto names = sys::folderNames(path);
    if (!names) return std::nullopt;
    // The root is not whole even if everything in it is old, so the item's own folder remains. Any
    // other folder must itself be old too.
    bool whole = !isRoot && status.modified.sec <= cutoff;
    std::vector<Part> children;
    for (const auto& name : *names) {
        const std::string child = path + "/" + name;
        if (auto value = oldPart(child, false, dev, cutoff, entry, open, parts)) {
            children.push_back({child, value->first, value->second});
        } else {
            // One child that stays keeps its folder, and through the missing return value each
            // folder above it.
            whole = false;
        }
    }
    if (whole) {
        // The folder's own blocks count, but it is no file: a folder of 4096 bytes with files of
        // 8192 and 4096 gives 16384 bytes and 2 files.
        std::int64_t bytes = size;
        std::int64_t files = 0;
        for (const auto& c : children) {
            bytes += c.bytes;
            files += c.files;
        }
        return std::pair<std::int64_t, std::int64_t>{bytes, files};
    }
    // This folder stays, so its movable children become separate parts. Children that returned
    // nothing have already added theirs.
    parts.insert(parts.end(), children.begin(), children.end());
    return std::nullopt;
}

void WasteMover::moveOldParts(const WasteReportItem& item, const std::unordered_set<std::string>& open,
                              const std::optional<std::string>& openUnknown, WasteMoveResult& result) {
    const std::int64_t cutoff = WasteLimits::cutoff(now_(), item.minAgeDays);
    // Keeps the result and the log in step. It returns nothing, so the early exits below can
    // return the call itself.
    const auto skip = [&](const std::string& path, const std::string& reason) {
        result.skipped.push_back({path, reason});
        log_("cleanup skipped " + path + ": " + reason);
    };
    sys::FileStatus status;
    // The status is read again for the device number, which oldPart() uses to stay on the item's
    // volume.
    if (sys::lstatWithoutLinks(item.path, &status) != 0) return skip(item.path, errno == ELOOP ? changed : vanished);
    if (openUnknown) return skip(item.path, *openUnknown);
    if (open.count(item.path)) return skip(item.path, "an app has it open");
    std::vector<Part> parts;
    // The return value is empty for a root, so parts alone carries the outcome.
    oldPart(item.path, true, status.dev, cutoff, item.entry, open, parts);
    if (parts.empty()) return skip(item.path, "no file in it is old enough now");
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    std::int64_t moved = 0;
    bool failed = false;
    for (const auto& part : parts) {
        // Each part has its own try, so one refusal does not hold up the others, and the sums
        // cover just what really moved.
        try {
            trash_->trash(part.path);
            bytes += part.bytes;
            files += part.files;
            ++moved;
            log_("cleanup moved to Trash: " + part.path + " (" + std::to_string(part.bytes) + " bytes, " + item.entry +
                 ", old part of " + item.path + ")");
        } catch (const std::exception& error) {
            failed = true;
            log_("cleanup skipped " + part.path + ": the Trash refused it: " + error.what());
        }
    }
    // The parts share one line under the item's path. If 1 of 3 parts is refused, the item is
    // listed as moved with the sums of the other 2 and also as skipped.
    if (moved > 0) result.moved.push_back({item.path, bytes, files});
    if (failed) skip(item.path, moved > 0 ? "the Trash refused some old files" : "the Trash refused its old files");
}

WasteMoveResult WasteMover::move(const std::vector<WasteReportItem>& items, bool highRiskConfirmed) {
    WasteMoveResult result;
    std::unordered_set<std::string> open;
    // No item goes whose use cannot be told: that is its reason, once the
    // reasons that come before an open file's are passed.
    std::optional<std::string> openUnknown;
    try {
        // One snapshot serves all items. If it fails, open stays empty, which must not be read as
        // nothing being open; openUnknown carries that difference into the checks.
        open = openFiles_->snapshotOfOtherProcesses();
    } catch (const OpenFilesUnknown& error) {
        openUnknown = error.what();
    }
    // Outer items first: an item inside a folder that went whole went with
    // it (moving it first would change the folder, which then stays).
    std::set<std::string> chosen;
    for (const auto& item : items) chosen.insert(item.path);
    std::vector<WasteReportItem> ordered = items;
    const auto enclosing = [&](const std::string& path) {
        return std::count_if(chosen.begin(), chosen.end(),
                             [&](const std::string& other) { return other != path && PathPolicy::contains(other, path); });
    };
    // Sorts by how many chosen paths enclose each one: "/a", "/a/b" and "/a/b/c" get 0, 1 and 2.
    // The stable sort keeps the caller's order among equals.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const WasteReportItem& a, const WasteReportItem& b) {
        return enclosing(a.path) < enclosing(b.path);
    });
    std::set<std::string> handled;
    std::set<std::string> wholeMoved;
    for (const auto& item : ordered) {
        // A path chosen twice is handled once; the repeat leaves no line in the result.
        if (!handled.insert(item.path).second) continue;
        if (item.path != "/" && WasteSnapshot::within(wholeMoved, item.path)) {
            // The folder's own line held its bytes already.
            result.moved.push_back({item.path, 0, 0});
            log_("cleanup moved to Trash with its folder: " + item.path + " (" + item.entry + ")");
            continue;
        }
        if (auto reason = refusal(item, highRiskConfirmed, open, openUnknown)) {
            result.skipped.push_back({item.path, *reason});
            log_("cleanup skipped " + item.path + ": " + *reason);
            continue;
        }
        if (item.oldFilesOnly) {
            // The path is not added to wholeMoved, because its folder stays and chosen items
            // inside it still need their own turn.
            moveOldParts(item, open, openUnknown, result);
            continue;
        }
        try {
            trash_->trash(item.path);
            // Recorded after the Trash call returns: if that throws, items inside this folder are
            // still checked and tried on their own.
            wholeMoved.insert(item.path);
            result.moved.push_back({item.path, item.bytes, item.files});
            log_("cleanup moved to Trash: " + item.path + " (" + std::to_string(item.bytes) + " bytes, " + item.entry + ")");
        } catch (const std::exception& error) {
            // Gone between the checks and the move: say so, not a Trash fault.
            if (isVanished(error) || isChangedWay(error)) {
                const char* reason = isVanished(error) ? vanished : changed;
                result.skipped.push_back({item.path, reason});
                log_("cleanup skipped " + item.path + ": " + reason);
                continue;
            }
            if (isOnAnotherSubvolume(error)) {
                result.skipped.push_back({item.path, crossVolume});
                log_("cleanup skipped " + item.path + ": " + crossVolume + " (" + error.what() + ")");
                continue;
            }
            // The result gets the short description, the log the full error text.
            result.skipped.push_back({item.path, "the Trash refused it: " + shortDescription(error)});
            log_("cleanup skipped " + item.path + ": the Trash refused it: " + error.what());
        }
    }
    return result;
}

}  // namespace tarnwick
