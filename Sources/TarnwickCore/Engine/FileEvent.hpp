#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// One changed, removed or moved file (or moved folder) from the event stream. An empty path marks a
// batch without file events; its identifier still says how far the stream
// was consumed.
struct FileEvent {
    std::string path;
    bool removed = false;
    std::uint64_t eventID = 0;
    // A file or folder moved inside the watched trees: where it was before.
    std::string renamedFrom{};

    bool operator==(const FileEvent&) const = default;
};

}  // namespace tarnwick
