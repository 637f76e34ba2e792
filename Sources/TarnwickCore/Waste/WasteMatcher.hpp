#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Glob.hpp"
#include "Settings/WastePatternSetting.hpp"
#include "Waste/WasteEntry.hpp"

namespace tarnwick {

class PathPolicy;

// The active cleanup entries compiled into lookup tables, and the validation
// of the user's own cleanup patterns. Built once, then only read.
struct WasteMatcher {
    // A glob entry: its literal base, its pieces and their compiled wildcards.
    struct GlobShape {
        WasteEntry entry;
        std::string base;
        std::vector<std::string> segments;
        std::vector<std::optional<Glob>> wild;
        bool operator==(const GlobShape&) const = default;
    };
    // A folder-name entry and the files of which one must lie beside it.
    struct FolderShape {
        WasteEntry entry;
        std::vector<std::string> markers;
        bool operator==(const FolderShape&) const = default;
    };
    // The folder-name form of a pattern.
    struct Folder {
        std::string name;
        std::vector<std::string> markers;
        bool operator==(const Folder&) const = default;
    };

    std::map<std::string, std::vector<WasteEntry>> exact;
    std::map<std::string, std::vector<WasteEntry>> children;
    std::map<std::int64_t, std::vector<GlobShape>> globs;
    std::map<std::string, std::vector<FolderShape>> folders;
    std::vector<WasteEntry> targeted;
    std::vector<WasteEntry> toolOnly;
    std::vector<WasteEntry> entries;

    WasteMatcher() = default;
    // The policy decides which places the scans reach; it is not kept.
    WasteMatcher(std::vector<WasteEntry> entries, const PathPolicy& policy);
    // Every entry's place in the tables, reached by the scans or not: finds
    // the items that lie inside an item being measured.
    static WasteMatcher everywhere(std::vector<WasteEntry> entries);

    // The best entry claiming an absolute path (no trailing "/") whose last
    // component is name; none when no entry claims it. Touches the file
    // system only for folder-name entries with markers.
    std::optional<WasteEntry> match(const std::string& path, const std::string& name, bool isDirectory) const;

    // The problems of one user pattern, each the prefix followed by its text;
    // empty when the pattern is sound. Never fails.
    static std::vector<std::string> problems(const WastePatternSetting& pattern, const std::string& prefix);

    // "name" or "name (folder next to A or B)"; none for any other text.
    static std::optional<Folder> folder(const std::string& pattern);
    // Whether the folder holds one of the markers (always, for none).
    static bool markerPresent(const std::string& folder, const std::vector<std::string>& markers);
    // Whether the pieces of a path fit the shape, piece by piece.
    static bool matches(const GlobShape& shape, const std::vector<std::string>& pieces);

    // "~/" read as the home folder; anything else as written.
    static std::string expand(const std::string& pattern);
    // An entry's place: as expand() reads its pattern, except that the
    // catalog's places in "~/.cache" lie in the user cache, wherever
    // $XDG_CACHE_HOME puts it. A user's own pattern means what it says.
    static std::string expand(const WasteEntry& entry);
    // A path split at every "/", empty pieces kept.
    static std::vector<std::string> pieces(const std::string& path);

private:
    WasteMatcher(std::vector<WasteEntry> entries, const PathPolicy* scope);
};

}  // namespace tarnwick
