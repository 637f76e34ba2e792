/*
 * Turns a path into a 64-bit number with SipHash-2-4 under a 128-bit key. The key travels as 32
 * hex digits: newKey() draws and prints one, and fromKey() parses it into the two halves that
 * hash() uses. The same key and path give the same number, so hashes can be compared only when
 * they were made under one key.
 */
#include "Foundation/PathHasher.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstddef>

#include "Platform/PosixError.hpp"

namespace tarnwick {
namespace {

std::optional<std::uint64_t> parseHalf(std::string_view text) {
    // A leading plus takes up one of the 16 characters, leaving 15 digits; a plus alone is refused
    // by the next test.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = (value << 4) | digit;  // at most 16 digits: never overflows
    }
    return value;
}

void appendHex(std::string& out, std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    // Highest digit first and zeros kept, so the result has exactly 16 digits, in the order
    // parseHalf() reads them.
    for (int shift = 60; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// count must be at most 8, since a larger one would shift by 64 bits or more; 0 gives 0.
std::uint64_t readLittleEndian(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    // The additions are meant to wrap modulo 2^64, and each step uses the results of those before
    // it, so none can be moved.
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t block) {
        // The block enters v3 before the two rounds and v0 after them; any other order gives
        // different hashes.
        v3 ^= block;
        round();
        round();
        v0 ^= block;
    }
};

}  // namespace

std::optional<PathHasher> PathHasher::fromKey(std::string_view key) {
    // The exact length gives each half 16 characters, which is what keeps parseHalf() from
    // overflowing.
    if (key.size() != 32) return std::nullopt;
    auto k0 = parseHalf(key.substr(0, 16));
    auto k1 = parseHalf(key.substr(16, 16));
    if (!k0 || !k1) return std::nullopt;
    return PathHasher{*k0, *k1};
}

std::string PathHasher::newKey() {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until all 16 are there.
        ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw PosixError("getrandom", errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    std::string key;
    key.reserve(32);
    appendHex(key, readLittleEndian(bytes, 8));
    appendHex(key, readLittleEndian(bytes + 8, 8));
    return key;
}

std::int64_t PathHasher::hash(std::string_view path) const {
    // The cast keeps all 64 bits, so a hash with its top bit set comes out negative.
    return static_cast<std::int64_t>(
        sip(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size())));
}

std::uint64_t PathHasher::sip(std::span<const std::uint8_t> bytes) const {
    SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                   k1 ^ 0x7465646279746573ULL};
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) state.absorb(readLittleEndian(bytes.data() + i, 8));
    // The last block holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte.
    // For 11 bytes, whole is 8, three bytes fill the low end and the top byte is 11. An empty path
    // still absorbs this one block.
    std::uint64_t last = readLittleEndian(bytes.data() + whole, bytes.size() - whole) |
                         (static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56);
    state.absorb(last);
    // Marks the end of the input before the four closing rounds, so it must come after the last
    // absorb().
    state.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace tarnwick
