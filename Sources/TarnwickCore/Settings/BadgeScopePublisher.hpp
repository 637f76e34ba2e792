#pragma once

#include <memory>

#include "Settings/BadgeScopeStore.hpp"

namespace tarnwick {

struct PathPolicy;

// Publishes the badge scope for the Finder extension, writing only when the
// content changed: the file's date is what the extension watches.
class BadgeScopePublisher {
public:
    explicit BadgeScopePublisher(std::shared_ptr<BadgeScopeStore> store);

    // True when it wrote, false when the stored scope was already equal.
    // Write failures are thrown.
    bool publish(const PathPolicy& policy);

    const std::shared_ptr<BadgeScopeStore>& store() const { return store_; }

private:
    std::shared_ptr<BadgeScopeStore> store_;
};

}  // namespace tarnwick
