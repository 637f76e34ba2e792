#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// The checks a downloaded archive passes before anything is unpacked: the
// announced length, then the Ed25519 signature over every byte.
class ArchiveVerifier {
public:
    class Error : public TarnwickError {
    public:
        using TarnwickError::TarnwickError;
    };

    // Throws Error with a message for the user when a check fails.
    static void verify(std::span<const std::uint8_t> archive, std::uint64_t announcedLength,
                       const std::string& signatureBase64, const std::string& publicKeyBase64);
};

}  // namespace tarnwick
