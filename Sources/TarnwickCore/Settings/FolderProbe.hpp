#pragma once

#include <functional>
#include <string>

namespace tarnwick {

// The two tests a default root must pass, injectable for tests. Both are
// called from any thread.
struct FolderProbe {
    // stat succeeds on the path (links followed), it is a folder, and the
    // process may write into it and search it.
    std::function<bool(const std::string&)> isWritableDirectory = standardIsWritableDirectory;
    // The volume holding the path supports transparent compression.
    std::function<bool(const std::string&)> supportsCompression = standardSupportsCompression;

    static bool standardIsWritableDirectory(const std::string& path);
    static bool standardSupportsCompression(const std::string& path);
};

}  // namespace tarnwick
