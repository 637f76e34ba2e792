#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/FileStatus.hpp"
#include "Waste/WasteItem.hpp"
#include "Waste/WasteLinkMemory.hpp"
#include "Waste/WasteMatcher.hpp"

namespace tarnwick {

// Turns places that a cleanup entry claims into measured items: fed entry by
// entry by a scan, or measuring one place whole with a walk of its own.
// Decides whether a place is suggested whole, for its old files only, or not
// at all. A place inside an item that another entry claims is an item of its
// own, and its bytes count there only; the item around it states them apart,
// since moving it whole takes them along. No lock: one walk feeds it at a time.
class WasteCollector {
public:
    using Clock = std::function<std::int64_t()>;
    using OpenFiles = std::function<std::unordered_set<std::string>()>;
    using Excluded = std::function<bool(const std::string&)>;
    using ShouldStop = std::function<bool()>;

    // The link memory of the measurement this collector is part of; its own
    // when none is given.
    WasteCollector(WasteMatcher matcher, Clock now, OpenFiles openFiles, std::uint32_t uid,
                   std::shared_ptr<WasteLinkMemory> links = nullptr);

    // One entry of a scan, folders before their contents; st is its link status.
    void visit(const std::string& path, const std::string& name, const sys::FileStatus& st);
    // The scan has finished the contents of the folder at path.
    void leave(const std::string& path);
    // The scan met an unreadable folder or a walk error.
    void markUnreliable();
    // The scan left out an entry that a rule keeps: the items around it can
    // no longer go whole, only by their old files, which never include it.
    void keptInside();
    // The scan resumes below path after a restart: a claimed folder is
    // measured whole here, and the scan's own visits below it are ignored.
    void resumedInside(const std::string& path, const std::string& name, const Excluded& excluded);
    // Measures root whole as an item of entry, with the items inside it.
    // False when shouldStop stopped the walk (nothing recorded, the item
    // open before the call kept open).
    bool collectWhole(const std::string& root, const WasteEntry& entry, const Excluded& excluded,
                      const ShouldStop& shouldStop);
    // The finished items, in the order they finished; the list is emptied.
    std::vector<WasteItem> takeFinished();

    const WasteMatcher& matcher() const { return matcher_; }
    bool hasOpenItem() const { return !open_.empty(); }

    // The fields of a walk's status that the measuring uses.
    static sys::FileStatus status(const struct ::stat& st);

private:
    struct Open {
        WasteEntry entry;
        std::string root;
        sys::FileStatus rootStat;
        std::int64_t bytes = 0;
        std::int64_t files = 0;
        std::int64_t newest = 0;
        bool unreliable = false;
        WasteLinkMemory::Keys links;  // met in this measurement (the outermost item's)
        std::int64_t cutoff = 0;
        std::unordered_set<std::string> openPaths;
        bool openUnknown = false;  // the open files could not be listed
        std::int64_t oldBytes = 0;
        std::int64_t oldFiles = 0;
        std::int64_t oldNewest = 0;
        // The places of other entries inside it.
        std::int64_t innerBytes = 0;
        std::int64_t innerFiles = 0;
        std::string innerEntry;
        std::optional<WasteEntry::Risk> innerRisk;
        bool innerRefused = false;  // one of them (or a kept entry) may not go with it
        // Linked files it took from the memory, and whether each is old.
        std::vector<std::pair<WasteLinkMemory::Key, bool>> taken;
    };

    Open opening(const WasteEntry& entry, const std::string& root, const sys::FileStatus& st);
    // Opens an item for a place inside the open one that another entry claims.
    void nest(const std::string& path, const std::string& name, bool isDir, const sys::FileStatus& st);
    void add(const sys::FileStatus& st, bool isDir, const std::string& path);
    void close();
    // Gives back the linked files an item took but is not suggested with.
    void giveBack(const Open& item, bool keepOld);
    bool isOpen(const std::string& path);

    WasteMatcher matcher_;
    WasteMatcher inside_;
    Clock now_;
    OpenFiles openFiles_;
    std::uint32_t uid_;
    std::shared_ptr<WasteLinkMemory> links_;
    std::vector<Open> open_;  // the innermost item last
    std::vector<WasteItem> finished_;
    std::optional<std::string> suppressUnder_;
};

}  // namespace tarnwick
