#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Settings/WastePatternSetting.hpp"

namespace tarnwick {

struct WasteEntry;

// The active cleanup entries compiled into lookup tables, and the validation
// of the user's own cleanup patterns.
struct WasteMatcher {
    struct GlobShape;
    struct FolderShape;

    std::map<std::string, std::vector<WasteEntry>> exact;
    std::map<std::string, std::vector<WasteEntry>> children;
    std::map<std::int64_t, std::vector<GlobShape>> globs;
    std::map<std::string, std::vector<FolderShape>> folders;
    std::vector<WasteEntry> targeted;
    std::vector<WasteEntry> toolOnly;
    std::vector<WasteEntry> entries;

    // The problems of one user pattern, each the prefix followed by its text;
    // empty when the pattern is sound. Never fails.
    static std::vector<std::string> problems(const WastePatternSetting& pattern, const std::string& prefix);
};

}  // namespace tarnwick
