#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnwick {

// The whole file when it exists, is a regular file and holds at most `limit`
// bytes; nothing otherwise.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

// Writes the bytes under a temporary name beside the file, flushes them and
// renames the result over the path, so a crash leaves the old or the new
// file. Throws PosixError.
void writeFileDurably(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode);

// Removes the path and, for a folder, everything in it, never following a
// symbolic link. An absent path is no failure.
void removeTree(const std::string& path);

// The folder part and the last name of a path without a trailing slash.
std::string parentFolder(const std::string& path);
std::string lastName(const std::string& path);

}  // namespace tarnwick
