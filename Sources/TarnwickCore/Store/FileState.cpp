/*
 * Turns file states into words and back; both functions must use the same spelling.
 */
#include "Store/FileState.hpp"

namespace tarnwick {

std::string toString(FileState state) {
    switch (state) {
    case FileState::hot: return "hot";
    case FileState::queued: return "queued";
    case FileState::compressed: return "compressed";
    case FileState::skipped: return "skipped";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return "hot";
}

std::optional<FileState> fileStateFromString(std::string_view text) {
    if (text == "hot") return FileState::hot;
    if (text == "queued") return FileState::queued;
    if (text == "compressed") return FileState::compressed;
    if (text == "skipped") return FileState::skipped;
    return std::nullopt;
}

}  // namespace tarnwick
