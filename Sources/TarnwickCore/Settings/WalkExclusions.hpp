#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Glob.hpp"
#include "Settings/PathPolicy.hpp"

namespace tarnwick {

// PathPolicy::isExcludedEntry for the entries of one walk below a root, with
// the same answers at a fraction of the work. Each folder the walk enters
// keeps the excluded places that can still hold something below it, and where
// each pattern stands after its path, so an entry is compared with a few
// places at most and costs one step of each pattern instead of its whole
// path. The policy must outlive this.
class WalkExclusions {
public:
    WalkExclusions(const PathPolicy& policy, const std::string& root);

    // For an entry at level 1 or deeper (the root's level is 0) whose folder
    // the walk entered; name is the path's last part. A folder found not
    // excluded is taken as the folder of the entries that follow one level
    // deeper.
    bool isExcludedEntry(const std::string& path, std::string_view name, int level, bool isFolder);

private:
    struct Level {
        std::vector<const std::string*> places;
        std::vector<Glob::Position> positions;  // one per pattern
    };

    const PathPolicy& policy_;
    std::vector<const Glob*> globs_;
    std::vector<Level> levels_;
    Glob::Scalars name_;
};

}  // namespace tarnwick
