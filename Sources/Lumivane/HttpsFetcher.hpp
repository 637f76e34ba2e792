#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// Fetches one resource over HTTPS only: certificate and host verification
// always on, redirects followed only to HTTPS addresses, and never more bytes
// than the caller allows.
class HttpsFetcher {
public:
    class Error : public TarnwickError {
    public:
        using TarnwickError::TarnwickError;
    };

    struct Options {
        std::string caFile;          // extra trust anchors (PEM); empty: the system's
        std::uint64_t maximumBytes = 1 << 20;
        std::function<void(std::uint64_t received)> progress;  // from the fetching thread
        const std::atomic<bool>* cancelled = nullptr;
        long timeoutSeconds = 600;
    };

    static constexpr int maximumRedirects = 5;

    // The body of a 2xx answer; throws Error with a message for the user.
    static std::vector<std::uint8_t> fetch(const std::string& url, const Options& options);
};

}  // namespace tarnwick
