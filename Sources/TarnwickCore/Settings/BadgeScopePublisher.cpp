/*
 * Derives the badge scope from a policy and stores it unless an equal one is there.
 */
#include "Settings/BadgeScopePublisher.hpp"

#include "Settings/PathPolicy.hpp"

namespace tarnwick {

BadgeScopePublisher::BadgeScopePublisher(std::shared_ptr<BadgeScopeStore> store) : store_(std::move(store)) {}

bool BadgeScopePublisher::publish(const PathPolicy& policy) {
    BadgeScope scope(policy);
    // A stored scope that cannot be read counts as different.
    if (std::optional<BadgeScope> stored = store_->read(); stored && *stored == scope) return false;
    store_->write(scope);
    return true;
}

}  // namespace tarnwick
