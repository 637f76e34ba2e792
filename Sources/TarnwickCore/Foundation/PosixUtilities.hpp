#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "Platform/PosixError.hpp"

namespace tarnwick {

// The kind of flush: barrier only orders the writes before it against those
// after it; full asks the drive to put its cache on the medium.
enum class SyncMode { barrier, full };

// Flushes the descriptor; fails with PosixError(step, errno). No retry.
void syncFile(int fd, SyncMode mode, const std::string& step);

// True when both descriptors hold the same bytes and end at the same length.
// `onA`, when given, sees every chunk read from A up to the point where the
// comparison ended. Reads are positional (through the platform layer, so a
// compressed file compares as its plain bytes). Fails with PosixError("pread").
bool contentsEqual(int a, int b, std::size_t chunk,
                   const std::function<void(std::span<const std::uint8_t>)>& onA = {});

// True when file A begins with every byte of file B (A may go on after B's
// end), compared in chunks of `chunk` bytes; fails with PosixError("pread").
bool startsWithContents(int a, int b, std::size_t chunk);

struct ContentsDigest {
    std::array<std::uint8_t, 32> digest{};  // SHA-256 of the whole file
    std::int64_t size = 0;                   // bytes read
    bool operator==(const ContentsDigest&) const = default;
};

// SHA-256 of the file from offset 0 to its end; `onChunk`, when given, sees
// every chunk read. Fails with PosixError("pread").
ContentsDigest contentsDigest(int fd, std::size_t chunk,
                              const std::function<void(std::span<const std::uint8_t>)>& onChunk = {});

// Removes the attribute, the compression attributes of a compressed file
// included; an absent attribute is no failure. Fails with
// PosixError("fremovexattr " + name, errno).
void removeXattr(int fd, const std::string& name);

// The identity of the file's volume as 32 lower-case hex digits; nothing when
// the system reports none.
std::optional<std::string> volumeUUID(int fd);

// Whether both open files lie on the same volume.
bool sameVolume(int a, int b);

}  // namespace tarnwick
