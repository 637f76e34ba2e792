#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// One changed or removed file from the event stream. An empty path marks a
// batch without file events; its identifier still says how far the stream
// was consumed.
struct FileEvent {
    std::string path;
    bool removed = false;
    std::uint64_t eventID = 0;

    bool operator==(const FileEvent&) const = default;
};

}  // namespace tarnwick
