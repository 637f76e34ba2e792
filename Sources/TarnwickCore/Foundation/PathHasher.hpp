#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

// The keyed 64-bit hash (SipHash-2-4) that keys file rows in the state
// database. The key is random per database and kept there as 32 hexadecimal
// digits: k0 then k1, 16 digits each.
struct PathHasher {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;

    bool operator==(const PathHasher&) const = default;

    // The hasher of a key text, or nothing when the text is not exactly 32
    // hexadecimal digits (either case; each half may start with "+").
    static std::optional<PathHasher> fromKey(std::string_view key);

    // A new key from the system's secure random source, in lower case.
    // Throws PosixError when the random source fails.
    static std::string newKey();

    // The hash of the path's bytes exactly as given, as the two's-complement
    // reading of the 64-bit result, so that it fits a signed column.
    std::int64_t hash(std::string_view path) const;

private:
    // SipHash-2-4 of the bytes with (k0, k1).
    std::uint64_t sip(std::span<const std::uint8_t> bytes) const;
};

}  // namespace tarnwick
