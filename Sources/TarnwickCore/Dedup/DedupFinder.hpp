#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "Dedup/DedupComparisonEstimate.hpp"
#include "Dedup/DedupConfig.hpp"
#include "Dedup/DedupDigestRow.hpp"
#include "Dedup/DedupMapRow.hpp"
#include "Dedup/DedupReport.hpp"
#include "Platform/FileStatus.hpp"

namespace tarnwick {

class StateStore;

// One duplicate check: collects the files that share volume and size with
// another, narrows each size group by an edge digest and then a cached digest
// of the whole content, picks the source and the copies, and builds the
// report. Runs in slices, the collection too; a size group is either compared
// whole in one slice or again from its start in the next.
class DedupFinder {
public:
    using Config = DedupConfig;
    using Deadline = std::optional<std::chrono::system_clock::time_point>;
    using Digest = std::array<std::uint8_t, 32>;

    static constexpr std::int64_t edgeBytes = 65536;
    static constexpr std::size_t fullChunk = 1048576;

    struct Entry {
        std::string path;
        std::uint64_t dev = 0;
        std::uint64_t volume = 0;  // sys::volumeIdentity: what the map and the cache key by
        std::uint64_t ino = 0;
        std::int64_t size = 0;
        std::int64_t mtime = 0;
        std::int64_t mtimeNs = 0;
        std::int64_t birth = 0;
        bool inSource = false;
        bool canBeCopy = false;
        bool operator==(const Entry&) const = default;
    };

    DedupFinder(Config config, std::shared_ptr<StateStore> store, std::unordered_set<std::string> indexed,
                std::int64_t lastCheck);
    ~DedupFinder();
    DedupFinder(const DedupFinder&) = delete;
    DedupFinder& operator=(const DedupFinder&) = delete;

    // One slice: the finished report, or nothing when the deadline passed, the
    // work must pause first, or the check wants a map walk first (wantsWalk).
    // `progress` gets the minutes left whenever they change.
    std::optional<DedupReport> step(Deadline until, const std::function<void(std::optional<int>)>& progress,
                                     const std::function<bool()>& shouldPause);

    // The candidate for a path and its status, or nothing.
    std::optional<Entry> entry(const std::string& path, const sys::FileStatus& status) const;

    // SHA-256 of the size (8 bytes, little-endian) and the first and, above
    // 64 KiB, the last 64 KiB of the file; nothing when it cannot be read.
    static std::optional<Digest> edgeDigest(const std::string& path, std::int64_t size);

    // True when mapped files were renamed beyond what the search for them may
    // read: the map needs a walk before this check can be trusted. Asked only
    // when a check was made since the last walk (`lastCheck` above 0), or
    // when `mayAskForWalk` is set.
    bool wantsWalk() const { return wantsWalk_; }
    // Lets the check ask for a walk also when none was made since the last
    // walk: files may have moved after a walk made long before the check.
    // Left unset for a check after a walk made at a check's asking, which
    // saw every file there was to see.
    bool mayAskForWalk = false;

    const DedupComparisonEstimate& comparison() const { return comparison_; }
    // Size groups still to compare; nothing before the first slice.
    const std::optional<std::vector<std::vector<Entry>>>& pending() const { return pending_; }

    // The deadline's clock; tests move it.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

    // Files read at once; by default one on a spinning disk or where the
    // device does not say, four elsewhere. Tests set it.
    std::optional<unsigned> readers;

private:
    // Map rows verified between two tests of the deadline.
    static constexpr std::size_t checkEvery = 2000;

    struct Collecting;

    std::optional<bool> inScope(const std::string& path) const;
    void startCollecting();
    // The size groups, or nothing when `halt` stopped the collection (the
    // next call goes on) or it wants a walk.
    std::optional<std::vector<std::vector<Entry>>> collect(const std::function<bool()>& halt);
    // Compares the size groups, read together, and adds their groups to
    // `groups`: how many size groups from the first were compared whole before
    // `halt` stopped the work (the whole digests read are noted for the cache).
    std::size_t narrow(std::span<const std::vector<Entry>> sizeGroups, const std::function<bool()>& halt,
                       std::vector<DedupGroup>& groups);
    // How many size groups from the front of the pending ones are read together.
    std::size_t batchSize() const;
    unsigned readersFor(std::span<const std::vector<Entry>> sizeGroups);
    void saveDigests();
    void saveDigestsIfMany();
    std::optional<DedupGroup> group(const std::vector<const Entry*>& entries, const Digest& digest);
    void groupsOf(const std::vector<std::pair<Digest, std::vector<const Entry*>>>& same,
                  std::vector<DedupGroup>& groups);
    bool folderWritable(const std::string& path);
    DedupReport finish();

    Config config_;
    std::shared_ptr<StateStore> store_;
    std::unordered_set<std::string> indexed_;
    std::int64_t lastCheck_ = 0;
    std::unique_ptr<Collecting> collecting_;
    bool wantsWalk_ = false;
    std::optional<std::vector<std::vector<Entry>>> pending_;
    DedupComparisonEstimate comparison_;
    std::vector<DedupGroup> found_;
    std::vector<DedupBlocked> blocked_;
    std::map<std::string, bool> writableDirs_;
    std::map<std::uint64_t, unsigned> readersOf_;  // by file system
    // Digest-cache writes waiting to be made together.
    std::vector<DedupDigestRow> freshDigests_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> usedDigests_;
    std::int64_t unsavedBytes_ = 0;
    std::uint32_t uid_ = 0;
};

}  // namespace tarnwick
