#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Dedup/DedupConfig.hpp"
#include "Dedup/DedupMapRow.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/TreeBoundary.hpp"

namespace tarnwick {

class StateStore;

namespace sys {
class DirectoryWalk;
}

// Fills the duplicate map: visits every entry under the include roots and the
// source folders in slices and records each large regular file with its
// device, inode, size and path. Reads directory entries and status only. At
// its end it deletes the rows of the walked devices that it did not see again.
class DedupWalk {
public:
    using Deadline = std::optional<std::chrono::system_clock::time_point>;

    static constexpr int checkEvery = 2000;
    static constexpr std::size_t flushRows = 500;

    DedupWalk(DedupConfig config, std::shared_ptr<StateStore> store, std::unordered_set<std::string> indexed);
    ~DedupWalk();
    DedupWalk(const DedupWalk&) = delete;
    DedupWalk& operator=(const DedupWalk&) = delete;

    // One slice; true when the walk is complete (rows written, stale rows
    // pruned), false when it stopped for the deadline or a pause.
    bool step(Deadline until, const std::function<void(std::int64_t)>& progress,
              const std::function<bool()>& shouldPause);

    std::int64_t startedAt() const { return startedAt_; }
    const DedupConfig& config() const { return config_; }
    std::int64_t visited() const { return visited_; }

    // The deadline's clock; tests move it.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

private:
    void openRoot();
    void closeWalk();
    void flush();
    void visit(sys::DirectoryWalk& entry);
    bool onRootVolume(const sys::FileStatus& status, const std::string& path);

    DedupConfig config_;
    std::shared_ptr<StateStore> store_;
    std::unordered_set<std::string> indexed_;
    std::int64_t startedAt_ = 0;
    std::int64_t visited_ = 0;
    std::vector<std::pair<std::string, bool>> roots_;  // (path, prune by the whole policy), first is next
    std::unique_ptr<sys::DirectoryWalk> walk_;
    bool prune_ = true;
    std::optional<sys::TreeBoundary> boundary_;  // of the root being walked
    std::vector<DedupMapRow> rows_;
    std::set<std::uint64_t> walkedDevices_;  // sys::volumeIdentity of each
};

}  // namespace tarnwick
