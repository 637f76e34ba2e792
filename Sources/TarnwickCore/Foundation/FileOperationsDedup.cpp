#include <unistd.h>

#include "Foundation/FileOperations.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick {

std::optional<std::string> FileOperations::dedupSkipReason(const FileFacts& copy, const FileFacts& source,
                                                           const std::string& path) {
    if (!copy.isRegular() || !source.isRegular()) return "not a regular file";
    if (copy.dev != source.dev) return "source on another volume";
    if (copy.ino == source.ino) return "same file";
    if (copy.size != source.size) return "sizes differ";
    if (copy.isDataless() || source.isDataless()) return "not downloaded";
    if (copy.nlink >= 2) return "copy has hard links";
    if (copy.uid != ::getuid()) return "copy belongs to another user";
    if (((copy.flags | source.flags) & dedupFlagsMask) != 0) return "special flags";
    if (copy.cloneID != 0 && copy.cloneID == source.cloneID && copy.sharesBlocks()) {
        return "already a clone of the source";
    }
    if (copy.flags & sys::UF_COMPRESSED) return std::nullopt;
    if (sys::getxattr(path, sys::resourceForkXattrName, nullptr, 0, 0, sys::xattrNoFollow) >= 0) {
        return "copy has a resource fork";
    }
    return std::nullopt;
}

}  // namespace tarnwick
