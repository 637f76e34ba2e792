#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Dedup/DedupMapRow.hpp"
#include "Platform/FileStatus.hpp"

namespace tarnwick {

// Where mapped files went whose last known paths name them no more, when each
// was renamed in its folder or its folder in the parent. One search serves
// every such row of a check: each folder is listed once and each name's
// status read once, however many rows look there, and the names read are
// bounded by the number of rows looked for. Runs in slices.
class DedupMoveSearch {
public:
    static constexpr std::size_t baseNames = 20000;
    static constexpr std::size_t namesPerRow = 16;
    // Names read between two tests of the halt callback.
    static constexpr std::size_t checkEvery = 2000;

    struct Found {
        std::string path;
        sys::FileStatus status;
    };

    explicit DedupMoveSearch(const std::vector<DedupMapRow>& rows);

    // Looks on until every row is found or every place is seen or the bound
    // is reached (true), or until `halt` answers true (false; the next call
    // goes on from there).
    bool run(const std::function<bool()>& halt);

    // Where the mapped file is now, with its status then; none when the
    // search did not meet it.
    std::optional<Found> found(std::uint64_t volume, std::uint64_t ino) const;

    // True when the bound stopped the search before it had looked everywhere:
    // a row not found may still be a file renamed there.
    bool exhausted() const { return exhausted_; }

    // Names whose status was read so far.
    std::size_t namesRead() const { return namesRead_; }

private:
    using FileKey = std::pair<std::uint64_t, std::uint64_t>;

    void queue(const std::string& folder);
    void nextStage();
    void openFolder();

    // Stage 1 lists the rows' old folders, 2 their parents, 3 the parents'
    // folders on the device of a row still missing.
    int stage_ = 0;
    std::vector<std::pair<std::string, std::uint64_t>> places_;  // (old folder, volume) of each row
    std::vector<FileKey> keys_;                                  // (volume, inode) of each row
    std::deque<std::string> queue_;
    std::set<std::string> listed_;
    std::string folder_;
    std::vector<std::string> names_;
    std::size_t position_ = 0;
    std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>> subfolders_;  // folder -> (folder, volume)
    std::map<FileKey, Found> found_;
    std::set<FileKey> wanted_;
    std::size_t budget_ = 0;
    std::size_t namesRead_ = 0;
    bool exhausted_ = false;
};

}  // namespace tarnwick
