#pragma once

#include <string>

#include "Platform/TarnwickError.hpp"
#include "UpdateItem.hpp"

namespace tarnwick {

// The feed document: a JSON object with "version", "buildVersion", "url",
// "length", "signature" (Base64 Ed25519 of the whole archive) and "notes".
class UpdateFeed {
public:
    class Error : public TarnwickError {
    public:
        using TarnwickError::TarnwickError;
    };

    static constexpr std::uint64_t maximumArchiveLength = std::uint64_t(1) << 30;

    // The offered update; throws Error when the document is not a valid feed
    // (an archive address that is not HTTPS among them).
    static UpdateItem parse(const std::string& text);

    // Compares two numeric build versions group by group (missing groups
    // count as 0): negative, zero or positive.
    static int compareBuildVersions(const std::string& a, const std::string& b);
};

}  // namespace tarnwick
