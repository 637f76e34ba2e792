#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarnwick {

// The files with more than one name that one measurement has counted, each
// with the item that counted it, so that a file linked into several places
// counts once: in the item measured first. The collectors of one pass, walk
// or collection share it, on one thread or several.
class WasteLinkMemory {
public:
    using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::uint64_t>()(key.first * 0x9E3779B97F4A7C15ull ^ key.second);
        }
    };
    using Keys = std::unordered_set<Key, KeyHash>;

    WasteLinkMemory() = default;
    // Files that an earlier measurement counted: they count in no item here.
    explicit WasteLinkMemory(const Keys& countedBefore);

    // Whether the file counts in the item at root: when no other item took it
    // first. The item then takes it, while fewer than maxLinkMemory files are
    // remembered; beyond that every file counts.
    bool counts(const Key& key, const std::string& root);
    // Files an item took but was not suggested with, for the next item.
    void release(const std::vector<Key>& keys, const std::string& root);

    // The files the items took, as "dev:ino" separated by blanks, and back.
    std::string text() const;
    static Keys keys(const std::string& text);

private:
    static constexpr std::uint32_t before = UINT32_MAX;

    mutable std::mutex lock_;
    std::unordered_map<Key, std::uint32_t, KeyHash> owners_;  // index into roots_, or before
    std::vector<std::string> roots_;
    std::unordered_map<std::string, std::uint32_t> rootIndex_;
};

}  // namespace tarnwick
