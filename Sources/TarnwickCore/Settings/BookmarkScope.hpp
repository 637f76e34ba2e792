#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Settings/GrantStore.hpp"

namespace tarnwick {

// The include roots in force for a build that may touch only granted
// folders: the configured roots that lie in an active grant.
struct BookmarkScope {
    std::shared_ptr<GrantStore> store;

    bool operator==(const BookmarkScope&) const = default;

    explicit BookmarkScope(std::shared_ptr<GrantStore> grants) : store(std::move(grants)) {}

    std::vector<std::string> include(const std::vector<std::string>& configured) const;
    std::vector<std::string> defaultRoots() const { return {}; }
};

}  // namespace tarnwick
