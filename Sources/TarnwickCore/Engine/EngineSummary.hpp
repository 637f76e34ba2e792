#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick {

// What duplicate replacement and the cleanup suggestions could free, beside
// the compression totals.
struct EngineSummary {
    std::optional<std::int64_t> dedupBytes;    // none without a duplicate report
    std::optional<std::int64_t> wasteMovable;  // none while nothing was measured
    std::int64_t wasteTool = 0;                // freed by the tools' own clean commands

    bool operator==(const EngineSummary&) const = default;

    // The measured bytes of one cleanup category and the part of them that
    // only its tool's clean command frees.
    struct Category {
        std::int64_t bytes = 0;
        std::int64_t toolBytes = 0;
    };

    // From the duplicate report's bytes and the cleanup report's categories;
    // measured is false while the cleanup report has neither a scan nor a
    // targeted-walk time.
    static EngineSummary make(std::optional<std::int64_t> dedupBytes, bool measured,
                              std::span<const Category> categories);
};

}  // namespace tarnwick
