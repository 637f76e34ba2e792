#pragma once

#include <vector>

#include "Waste/WasteEntry.hpp"

namespace tarnwick {

// Where the entries of the cleanup catalog come from. entries() may throw;
// the engine then goes on with the user's own patterns only.
class WasteCatalogSource {
public:
    virtual ~WasteCatalogSource() = default;
    virtual std::vector<WasteEntry> entries() const = 0;
};

}  // namespace tarnwick
