#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// Executables that the system compressed at some time and that still carry
// the compressed flag: the candidates to hand to decompression. Read back
// from the log, where each compression left a line
// "<stamp> compressed <path> saved <bytes>". Never throws: unreadable logs,
// malformed lines and paths that cannot be examined are skipped.
class ExecutableRestore {
public:
    ExecutableRestore() = delete;

    // The rotated log ("<log>.1") first, then the log itself. Touches no file.
    static std::vector<std::string> logFiles(const std::string& log);

    // Every path the logs record as compressed, once, in order of first
    // appearance. The log writes line breaks inside a message as "\n" and
    // "\r"; they are turned back into the characters here, after the split
    // into lines, so a name can never start a line of its own.
    static std::vector<std::string> compressedPaths(const std::vector<std::string>& logs);

    // The paths of compressedPaths that are still compressed regular files and
    // look executable (an execute bit, inside an ".app" folder, or a binary's
    // magic number), in the same order.
    static std::vector<std::string> candidates(const std::vector<std::string>& logs);
};

}  // namespace tarnwick
