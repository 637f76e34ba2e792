#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/PosixError.hpp"

namespace tarnwick {

// Whole-file reads and writes of the program's own small files (settings.json
// and its backup). Failures are PosixError with the step and path.
class FileContents {
public:
    FileContents() = delete;

    // The largest file read accepts.
    static constexpr std::int64_t maxSize = 16 * 1024 * 1024;

    // A file that read will not take in: not a regular file, or larger than
    // maxSize. reason() says which.
    class Refused : public PosixError {
    public:
        Refused(const std::string& path, int code, std::string reason);
        const std::string& reason() const { return reason_; }

    private:
        std::string reason_;
    };

    // Reads a regular file of at most maxSize bytes; a named pipe or a device
    // is refused without blocking and without reading it.
    static std::vector<std::uint8_t> read(const std::string& path);

    // What went wrong in a read, for "cannot read <path>: " messages.
    static std::string failureText(const PosixError& error);

    // Writes to a temporary file beside the target, flushes it and renames it
    // over the target, so a reader sees the old file or the new one. A path
    // that is a symbolic link is written through: the file it leads to is
    // replaced in its own folder and the link stays. The file gets the given
    // permission bits, else keeps its own; the temporary file is made with
    // them, so the content is never readable by more users than that. The
    // temporary file is removed on any failure.
    static void writeAtomically(const std::string& path, std::span<const std::uint8_t> bytes,
                                std::optional<std::uint32_t> mode = std::nullopt);

    // Creates the folder and every missing parent; an existing folder is fine.
    static void createFolders(const std::string& path);

    // The system's description of an error number, without the number;
    // independent of the locale.
    static std::string systemMessage(int code);

    // The folder part of a path ("." for a bare name).
    static std::string parentFolder(const std::string& path);
};

}  // namespace tarnwick
