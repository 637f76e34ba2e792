/*
 * Keeps the badge scope as a JSON file in a given folder; reading and stamping turn failures into
 * none, while write lets exceptions through.
 */
#include "Settings/BadgeScopeFile.hpp"

#include <span>

#include "Settings/FileContents.hpp"

namespace tarnwick {

// Both "/a" and "/a/" give "/a/scope.json".
BadgeScopeFile::BadgeScopeFile(const std::string& directory)
    : url_(!directory.empty() && directory.back() == '/' ? directory + "scope.json" : directory + "/scope.json") {}

std::optional<BadgeScope> BadgeScopeFile::read() const {
    try {
        return BadgeScope::decoded(FileContents::read(url_));
    } catch (const std::exception&) {
        // A failed read and content that does not decode look the same to the caller.
        return std::nullopt;
    }
}

std::optional<sys::Timespec> BadgeScopeFile::stamp() const {
    sys::FileStatus status;
    if (sys::stat(url_, &status) != 0) return std::nullopt;
    return status.modified;
}

void BadgeScopeFile::write(const BadgeScope& scope) {
    // The folder has to exist before the file can be written into it.
    FileContents::createFolders(FileContents::parentFolder(url_));
    std::string text = scope.encoded();
    FileContents::writeAtomically(url_, std::span<const std::uint8_t>(
                                            reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tarnwick
