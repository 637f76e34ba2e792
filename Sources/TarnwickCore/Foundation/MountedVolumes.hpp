#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/MountEntry.hpp"
#include "Foundation/MountedVolume.hpp"

namespace tarnwick {

struct PathPolicy;

// The mounted file systems, and those of them that the system could work on.
class MountedVolumes {
public:
    MountedVolumes() = delete;

    using PathTest = std::function<bool(const std::string& path)>;

    // One entry per line of /proc/self/mountinfo; empty when it cannot be read.
    static std::vector<MountEntry> mountTable();

    // The entries of a mountinfo text, in its order. Octal escapes in the
    // mount point are decoded. Read-only (per mount or per file system) sets
    // readOnly, the mount point "/" sets rootFileSystem, and pseudo file
    // systems and the system's own trees set dontBrowse. Malformed lines are
    // left out.
    static std::vector<MountEntry> parseMountInfo(std::string_view text);

    // The volumes of the mount table that can be added to the watched
    // folders under the given policy, sorted by path.
    static std::vector<MountedVolume> addable(const PathPolicy& policy);

    // The entries with none of the three flags, not excluded, on a volume
    // that supports transparent compression; named by their last component
    // and sorted by path.
    static std::vector<MountedVolume> addable(const std::vector<MountEntry>& table, const PathTest& isExcluded,
                                              const PathTest& supportsCompression);
};

}  // namespace tarnwick
