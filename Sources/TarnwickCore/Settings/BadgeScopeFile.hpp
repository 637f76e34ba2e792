#pragma once

#include <string>

#include "Settings/BadgeScopeStore.hpp"

namespace tarnwick {

// "scope.json" in the shared folder: written by the application, read by
// the Finder extension. Replaced whole, so a reader never sees a part.
class BadgeScopeFile final : public BadgeScopeStore {
public:
    explicit BadgeScopeFile(const std::string& directory);

    const std::string& url() const { return url_; }

    std::optional<BadgeScope> read() const override;
    std::optional<sys::Timespec> stamp() const override;
    void write(const BadgeScope& scope) override;

private:
    std::string url_;
};

}  // namespace tarnwick
