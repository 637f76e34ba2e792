/*
 * Adds up the cleanup categories into the tools' share and the movable rest, and passes the
 * duplicate bytes through.
 */
#include "Engine/EngineSummary.hpp"

namespace tarnwick {

EngineSummary EngineSummary::make(std::optional<std::int64_t> dedupBytes, bool measured,
                                  std::span<const Category> categories) {
    EngineSummary summary;
    summary.dedupBytes = dedupBytes;
    std::int64_t total = 0;
    for (const auto& category : categories) {
        summary.wasteTool += category.toolBytes;
        total += category.bytes;
    }
    // Categories of 100 bytes (30 the tool's) and 50 (none) leave 120.
    if (measured) summary.wasteMovable = total - summary.wasteTool;
    return summary;
}

}  // namespace tarnwick
