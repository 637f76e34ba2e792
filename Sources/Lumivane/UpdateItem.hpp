#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// One update offered by the feed.
struct UpdateItem {
    std::string version;       // shown to the user
    std::string buildVersion;  // compared with the installed build version
    std::string archiveURL;
    std::uint64_t archiveLength = 0;
    std::string signature;     // Base64 Ed25519 signature of the whole archive
    std::string notes;

    bool operator==(const UpdateItem&) const = default;
};

}  // namespace tarnwick
