/*
 * Remembers file identities in two maps, each paired with a queue that holds the same keys in
 * order of first insertion and decides which to drop.
 */
#include "Engine/CompressedNames.hpp"

#include <algorithm>

namespace tarnwick {

template <class Map>
void CompressedNames::trim(Map& map, std::deque<Identity>& order) {
    while (order.size() > capacity) {
        map.erase(order.front());
        order.pop_front();
    }
}

void CompressedNames::noteOtherName(const Identity& identity, const std::string& path) {
    // Noting a known identity again replaces its path but keeps its age, so the queue never holds
    // a key twice.
    if (otherNames_.insert_or_assign(identity, path).second) otherOrder_.push_back(identity);
    trim(otherNames_, otherOrder_);
}

std::optional<std::string> CompressedNames::otherName(const Identity& identity) const {
    const auto it = otherNames_.find(identity);
    if (it == otherNames_.end()) return std::nullopt;
    return it->second;
}

void CompressedNames::noteGone(const Identity& identity) {
    if (gone_.insert_or_assign(identity, true).second) goneOrder_.push_back(identity);
    trim(gone_, goneOrder_);
}

bool CompressedNames::takeGone(const Identity& identity) {
    if (gone_.erase(identity) == 0) return false;
    // A key left behind here would later evict a fresh entry too early.
    std::erase(goneOrder_, identity);
    return true;
}

}  // namespace tarnwick
