/*
 * Examines the path itself with lstat, so a symbolic link fails the regular-file test even when
 * its target is compressed.
 */
#include "Settings/StatCompressionFlag.hpp"

#include <sys/stat.h>

#include "Platform/FileStatus.hpp"
#include "Platform/SysConstants.hpp"

namespace tarnwick {

bool StatCompressionFlag::isCompressed(const std::string& path) const {
    sys::FileStatus status;
    if (sys::lstat(path, &status) != 0) return false;
    return S_ISREG(status.mode) && (status.flags & sys::UF_COMPRESSED) != 0;
}

}  // namespace tarnwick
