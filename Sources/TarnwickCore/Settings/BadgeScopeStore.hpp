#pragma once

#include <optional>

#include "Platform/FileStatus.hpp"
#include "Settings/BadgeScope.hpp"

namespace tarnwick {

// Where the badge scope is kept. Used from any thread.
class BadgeScopeStore {
public:
    virtual ~BadgeScopeStore() = default;

    // None when absent or unreadable; never throws.
    virtual std::optional<BadgeScope> read() const = 0;
    // The modification date of the stored scope; none when it cannot be read.
    virtual std::optional<sys::Timespec> stamp() const = 0;
    // Throws on failure; the previous scope then stays.
    virtual void write(const BadgeScope& scope) = 0;
};

}  // namespace tarnwick
