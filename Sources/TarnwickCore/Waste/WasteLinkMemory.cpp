/*
 * Records which item counted a file that has several names, so that other items sharing the memory
 * leave it out. Roots are stored once and owners refer to them by index. An item claims files
 * through counts and may hand them back through release; text and keys carry the claimed files
 * over to a later measurement, which takes them in its constructor.
 */
#include "Waste/WasteLinkMemory.hpp"

#include <sstream>

#include "Waste/WasteLimits.hpp"

namespace tarnwick {

WasteLinkMemory::WasteLinkMemory(const Keys& countedBefore) {
    // The marker equals no root's index, so these files are refused to each item, never released
    // and left out of text.
    for (const auto& key : countedBefore) owners_.emplace(key, before);
}

bool WasteLinkMemory::counts(const Key& key, const std::string& root) {
    std::lock_guard hold(lock_);
    auto index = rootIndex_.find(root);
    const auto found = owners_.find(key);
    // The owner gets true again for another name of the same file, so the caller has to skip
    // repeats itself.
    if (found != owners_.end()) return index != rootIndex_.end() && found->second == index->second;
    // When full, a new file counts but is not remembered; files already remembered keep their
    // owner.
    if (owners_.size() >= WasteLimits::maxLinkMemory) return true;
    if (index == rootIndex_.end()) {
        index = rootIndex_.emplace(root, static_cast<std::uint32_t>(roots_.size())).first;
        roots_.push_back(root);
    }
    owners_.emplace(key, index->second);
    return true;
}

void WasteLinkMemory::release(const std::vector<Key>& keys, const std::string& root) {
    std::lock_guard hold(lock_);
    const auto index = rootIndex_.find(root);
    if (index == rootIndex_.end()) return;
    for (const auto& key : keys) {
        const auto found = owners_.find(key);
        // Keys that another item owns stay untouched.
        if (found != owners_.end() && found->second == index->second) owners_.erase(found);
    }
}

std::string WasteLinkMemory::text() const {
    std::lock_guard hold(lock_);
    std::string out;
    for (const auto& [key, owner] : owners_) {
        if (owner == before) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(key.first) + ":" + std::to_string(key.second);
    }
    return out;
}

WasteLinkMemory::Keys WasteLinkMemory::keys(const std::string& text) {
    Keys out;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        const auto colon = word.find(':');
        if (colon == std::string::npos) continue;
        try {
            std::size_t used = 0;
            const auto dev = std::stoull(word.substr(0, colon), &used);
            // Both numbers must use up their whole part: "12x:5" stops after 2 of 3 characters and
            // is skipped.
            if (used != colon) continue;
            const auto ino = std::stoull(word.substr(colon + 1), &used);
            if (used != word.size() - colon - 1) continue;
            out.emplace(dev, ino);
        } catch (const std::exception&) {
            // A word that is no key: left out.
        }
    }
    return out;
}

}  // namespace tarnwick
