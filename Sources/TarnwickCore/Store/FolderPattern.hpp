#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Folder patterns of the churn back-off: numbered folders of one tree
// (log/2024-05-01, run1, run22) share one pattern and collect strikes together.
class FolderPattern {
public:
    // Every maximal run of number characters (decimal digits and the other
    // Unicode numbers) becomes one "#".
    static std::string collapse(std::string_view text);
    // The collapsed parent folder of a path.
    static std::string of(std::string_view path);
};

}  // namespace tarnwick
