/*
 * Answers badge questions from the decider's cache on the caller's thread and sends everything
 * slower through one serial worker. Questions, root refreshes and other jobs therefore run one at
 * a time in posting order, and their callbacks run on the worker too.
 */
#include "NautilusBadge.hpp"

#include <utility>

#include "Settings/BadgeScopeFile.hpp"
#include "Settings/FinderShare.hpp"
#include "Settings/StatCompressionFlag.hpp"

namespace tarnwick {

std::shared_ptr<BadgeDecider> NautilusBadge::makeDecider(BadgeDecider::Now now) {
    return std::make_shared<BadgeDecider>(std::make_shared<BadgeScopeFile>(FinderShare::directory()),
                                          std::make_shared<StatCompressionFlag>(), std::move(now));
}

NautilusBadge::NautilusBadge(std::shared_ptr<BadgeDecider> decider) : decider_(std::move(decider)) {}

std::optional<bool> NautilusBadge::cached(const std::string& path) { return decider_->cachedAnswer(path); }

void NautilusBadge::ask(std::string path, std::function<void(bool)> done) {
    worker_.post([this, path = std::move(path), done = std::move(done)] { done(decider_->shouldBadge(path)); });
}

void NautilusBadge::refresh(std::function<void(bool)> done) {
    worker_.post([this, done = std::move(done)] { done(refreshRoots()); });
}

void NautilusBadge::post(std::function<void()> job) { worker_.post(std::move(job)); }

// Compares with the list kept from the last call, order included. watched_ starts empty, so a
// first call that finds one root returns true and a second that finds the same root returns false.
bool NautilusBadge::refreshRoots() {
    std::vector<std::string> roots = decider_->roots();
    if (roots == watched_) return false;
    watched_ = std::move(roots);
    return true;
}

std::vector<std::string> NautilusBadge::watched() const { return watched_; }

}  // namespace tarnwick
