#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Foundation/ScopeProvider.hpp"
#include "Settings/GrantStore.hpp"

namespace tarnwick {

// The include roots in force for a build that may touch only granted
// folders: the configured roots that lie in an active grant. Keeps the
// interface's default roots (none).
class BookmarkScope final : public ScopeProvider {
public:
    explicit BookmarkScope(std::shared_ptr<GrantStore> grants) : store(std::move(grants)) {}

    std::vector<std::string> include(const std::vector<std::string>& configured) const override;

    std::shared_ptr<GrantStore> store;
};

}  // namespace tarnwick
