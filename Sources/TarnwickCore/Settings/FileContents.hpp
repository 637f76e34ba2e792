#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

// Whole-file reads and writes of the program's own small files (settings.json
// and its backup). Failures are PosixError with the step and path.
class FileContents {
public:
    FileContents() = delete;

    static std::vector<std::uint8_t> read(const std::string& path);

    // Writes to a temporary file beside the target, flushes it and renames it
    // over the target, so a reader sees the old file or the new one. The
    // temporary file is removed on any failure.
    static void writeAtomically(const std::string& path, std::span<const std::uint8_t> bytes);

    // Creates the folder and every missing parent; an existing folder is fine.
    static void createFolders(const std::string& path);

    // The system's description of an error number, without the number;
    // independent of the locale.
    static std::string systemMessage(int code);

    // The folder part of a path ("." for a bare name).
    static std::string parentFolder(const std::string& path);
};

}  // namespace tarnwick
