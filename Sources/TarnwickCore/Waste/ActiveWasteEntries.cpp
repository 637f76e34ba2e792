/*
 * Builds the list of entries a cleanup works with: the catalog's, then one converted entry per
 * user pattern, both filtered by the same set of disabled ids. A catalog that throws leaves its
 * message in catalogError and no entries of its own, so the user's patterns still take effect.
 */
#include "Waste/ActiveWasteEntries.hpp"

#include <set>

#include "Settings/Settings.hpp"
#include "Waste/WasteCatalogSource.hpp"

namespace tarnwick {

WasteEntry ActiveWasteEntries::userEntry(const WastePatternSetting& pattern) {
    WasteEntry entry;
    // This id is what wasteDisabled must hold to switch the pattern off: "*.tmp" becomes
    // "user:*.tmp".
    entry.id = "user:" + pattern.pattern;
    entry.category = pattern.category.value_or("user");
    // A kind other than "path" or "name" is taken as a glob.
    entry.kind = pattern.kind == "path"   ? WasteEntry::Kind::path
                 : pattern.kind == "name" ? WasteEntry::Kind::name
                                          : WasteEntry::Kind::glob;
    entry.pattern = pattern.pattern;
    entry.minAgeDays = pattern.minAgeDays.value_or(30);
    entry.risk = WasteEntry::Risk::medium;
    entry.reason = "A pattern you added.";
    entry.loss = "Whatever the pattern matches.";
    entry.source = WasteEntry::userSource;
    return entry;
}

ActiveWasteEntries Settings::activeWasteEntries(const WasteCatalogSource& catalog) const {
    ActiveWasteEntries active;
    std::vector<WasteEntry> fromCatalog;
    try {
        fromCatalog = catalog.entries();
    } catch (const std::exception& error) {
        active.catalogError = error.what();
    }
    const std::set<std::string> disabled(wasteDisabled.begin(), wasteDisabled.end());
    for (auto& entry : fromCatalog) {
        if (!disabled.count(entry.id)) active.entries.push_back(std::move(entry));
    }
    for (const auto& pattern : wastePatterns) {
        auto entry = ActiveWasteEntries::userEntry(pattern);
        if (!disabled.count(entry.id)) active.entries.push_back(std::move(entry));
    }
    return active;
}

}  // namespace tarnwick
