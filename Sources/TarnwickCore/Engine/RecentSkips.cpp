#include "Engine/RecentSkips.hpp"

#include "Platform/FileStatus.hpp"

namespace tarnwick {

void RecentSkips::note(const std::string& path) {
    sys::FileStatus status;
    if (sys::lstat(path, &status) != 0) return;
    const std::int64_t modifiedNs = status.modified.sec * 1'000'000'000 + status.modified.nsec;

    std::lock_guard hold(lock_);
    auto found = entries_.find(path);
    if (found != entries_.end()) {
        // A fresh time, but the old place in the order: noting again does not
        // make a path newer.
        found->second.modifiedNs = modifiedNs;
    } else {
        ++seq_;
        entries_.emplace(path, Entry{modifiedNs, seq_});
        order_.emplace_back(path, seq_);
    }
    while (entries_.size() > capacity_ && head_ < order_.size()) {
        const auto& [oldest, seq] = order_[head_++];
        auto entry = entries_.find(oldest);
        if (entry != entries_.end() && entry->second.seq == seq) entries_.erase(entry);
    }
    if (head_ > capacity_) {
        order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    // Paths dropped by isOwnEvent leave stale places behind without moving
    // head; a path that keeps changing and being skipped would grow the order
    // without end.
    if (order_.size() - head_ > 2 * capacity_) compactOrderLocked();
}

void RecentSkips::compactOrderLocked() {
    std::vector<std::pair<std::string, std::uint64_t>> live;
    live.reserve(entries_.size());
    for (std::size_t i = head_; i < order_.size(); ++i) {
        auto entry = entries_.find(order_[i].first);
        if (entry != entries_.end() && entry->second.seq == order_[i].second) live.push_back(std::move(order_[i]));
    }
    order_ = std::move(live);
    head_ = 0;
}

bool RecentSkips::isOwnEvent(const std::string& path, std::int64_t modifiedNs) {
    std::lock_guard hold(lock_);
    auto found = entries_.find(path);
    if (found == entries_.end()) return false;
    if (found->second.modifiedNs >= modifiedNs) return true;
    entries_.erase(found);
    return false;
}

std::size_t RecentSkips::size() const {
    std::lock_guard hold(lock_);
    return entries_.size();
}

std::size_t RecentSkips::orderLength() const {
    std::lock_guard hold(lock_);
    return order_.size() - head_;
}

}  // namespace tarnwick
