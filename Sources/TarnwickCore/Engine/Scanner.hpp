#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/TreeBoundary.hpp"
#include "Settings/PathPolicy.hpp"
#include "Store/StateStore.hpp"
#include "Waste/WasteCollector.hpp"
#include "Waste/WasteItem.hpp"

namespace tarnwick {

namespace sys {
class DirectoryWalk;
}

// Walks folders in budgeted slices and finds the files that may be
// compressed. The walk order (a folder before its contents, the entries of a
// folder by strcmp of their names) is stable, so a walk stopped anywhere
// resumes after a stored path.
class Scanner {
public:
    struct Recent {
        std::string path;
        std::int64_t mtime = 0;
        bool operator==(const Recent&) const = default;
    };

    struct Batch {
        std::vector<std::string> candidates;
        std::vector<Recent> recent;
        std::optional<std::string> resumeAfter;
        bool finished = false;
        std::int64_t visited = 0;
        std::vector<WasteItem> waste;  // cleanup items the collector finished in this slice
        std::vector<std::string> tooLong;  // passed by: longer than the system's limit for a path

        bool operator==(const Batch&) const = default;
    };

    // A collector, when given, is fed every entry the walk visits.
    Scanner(PathPolicy policy, std::shared_ptr<StateStore> store, std::optional<std::vector<std::string>> roots = {},
            std::optional<std::string> cursor = {}, std::shared_ptr<WasteCollector> waste = nullptr);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    Batch next(std::int64_t limit, std::int64_t maxVisited, std::optional<double> deadline, std::int64_t hotCutoff,
               std::int64_t now, bool filterStored);
    Batch next(std::int64_t limit, std::int64_t maxVisited, std::int64_t hotCutoff, std::int64_t now,
               bool filterStored) {
        return next(limit, maxVisited, std::nullopt, hotCutoff, now, filterStored);
    }

    // Ends the running slice after its current entry; later slices are empty.
    void cancel();

    // Walks to the end in slices; returns the number of candidates.
    std::int64_t run(const std::function<void(std::int64_t)>& progress = {});

    const std::vector<std::string>& roots() const { return roots_; }
    // The root the walk is in (empty before the first and after the last);
    // safe to ask while another thread walks.
    std::string walking() const;

    // The walk order of paths, component by component, bytes unsigned.
    static bool componentLess(const std::string& a, const std::string& b);
    // The roots without any root that another one contains and its walk
    // reaches (a root on another file system, or behind a symbolic link, is
    // one of its own), in order.
    static std::vector<std::string> disjoint(const std::vector<std::string>& roots);
    // What the log says of a root whose walk or look does not answer in time,
    // from the type of the file system that holds it, read without asking it:
    // a local one is only slow, and is not called a network or FUSE one.
    static std::string unansweredCause(const std::string& root);

    // When set, files whose status changed before this time (nanoseconds
    // since 1970) are passed by: a walk that follows a finished one. Not
    // below a folder (other than a watched root) whose status changed since:
    // moved in, its files keep their older times.
    std::optional<std::int64_t> changedSince;

    // The files a rescan examines: below root, with a status change time
    // (nanoseconds since 1970) from `from` (none: any) up to before `until`.
    struct Examined {
        std::string root;
        std::optional<std::int64_t> from;
        std::int64_t until = 0;
        bool operator==(const Examined&) const = default;
    };
    // From the next slice on, the files that rescan examines are passed by;
    // safe to call while another thread walks.
    void passBy(Examined examined);

    // Called once for every entry read; tests count with it.
    std::function<void()> onVisit;
    // The deadline's clock (seconds since 1970); tests move it.
    std::function<double()> clock;

private:
    bool openNextRoot();
    void closeWalk();
    bool stopped();
    void handleFile(const struct ::stat& st, const std::string& path, Batch& batch, std::int64_t hotCutoff,
                    std::int64_t now, bool filterStored);
    // Whether the file waits in the store: queued, or only in churn back-off.
    enum class Waiting { no, queued, backedOff };
    Waiting waiting(const std::string& path, std::int64_t now);
    void feed(const sys::DirectoryWalk& walk);
    // Entering and leaving a folder that may have been moved in.
    void noteMovedIn(const sys::DirectoryWalk& walk, const std::string& path);
    void leaveMovedIn(const std::string& path);
    // The path as the cleanup collector keeps it: below the root's real folder.
    const std::string& wastePath(const std::string& path);

    PathPolicy policy_;
    std::shared_ptr<StateStore> store_;
    std::shared_ptr<WasteCollector> waste_;
    std::vector<std::string> roots_;
    mutable std::mutex cancelFlag_;
    bool stop_ = false;
    std::string walking_;  // cancelFlag_
    std::vector<Examined> passBy_;       // cancelFlag_
    std::vector<Examined> passBySlice_;  // walkLock_: passBy_ as the slice began
    std::mutex walkLock_;
    std::optional<std::string> cursor_;
    std::size_t rootIndex_ = 0;
    std::unique_ptr<sys::DirectoryWalk> walk_;
    std::size_t rootLength_ = 0;                 // of the root being walked, as given
    std::optional<sys::TreeBoundary> boundary_;  // of the root being walked
    std::string realRoot_;                       // the root's real folder, when it is spelled otherwise
    std::string wastePath_;
    std::optional<std::pair<std::string, std::optional<std::int64_t>>> dirCache_;
    std::optional<std::string> lastFile_;
    std::string movedIn_;  // the folder below which every file is examined, whatever its time
    uid_t uid_ = 0;     // the process's user, read once a slice
};

}  // namespace tarnwick
