#pragma once

#include <vector>

#include "Waste/WasteCatalogSource.hpp"

namespace tarnwick {

// A fixed list of catalog entries, returned unchanged.
class StaticWasteCatalog final : public WasteCatalogSource {
public:
    explicit StaticWasteCatalog(std::vector<WasteEntry> entries_) : list(std::move(entries_)) {}

    std::vector<WasteEntry> entries() const override { return list; }

    std::vector<WasteEntry> list;
};

}  // namespace tarnwick
