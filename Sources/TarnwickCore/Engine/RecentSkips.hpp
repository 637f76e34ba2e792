#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick {

// Files the engine itself decided to leave alone or just counted as
// compressed, with the modification time they had then (to the nanosecond:
// a write in the same second is a change), so that the events of a file
// nobody changed since can be ignored. Bounded: the oldest notes go first.
class RecentSkips {
public:
    static constexpr std::size_t defaultCapacity = 4096;

    explicit RecentSkips(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}

    // Notes the path with its current modification time; a path that cannot
    // be examined is not noted.
    void note(const std::string& path);

    // True when the path was noted with a modification time (nanoseconds
    // since the epoch) at or after modifiedNs. A note older than that is
    // dropped: the file changed since.
    bool isOwnEvent(const std::string& path, std::int64_t modifiedNs);

    std::size_t size() const;
    // Length of the noting order still kept, stale places included.
    std::size_t orderLength() const;
    std::size_t capacity() const { return capacity_; }

private:
    struct Entry {
        std::int64_t modifiedNs = 0;
        std::uint64_t seq = 0;
    };

    void compactOrderLocked();

    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
    std::vector<std::pair<std::string, std::uint64_t>> order_;
    std::size_t head_ = 0;
    std::uint64_t seq_ = 0;
    const std::size_t capacity_;
};

}  // namespace tarnwick
