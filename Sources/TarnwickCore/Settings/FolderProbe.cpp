/*
 * Tells whether a folder can be written to and whether its volume compresses, using stat, access
 * and VolumeFacts.
 */
#include "Settings/FolderProbe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/FileStatus.hpp"
#include "Settings/VolumeFacts.hpp"

namespace tarnwick {

bool FolderProbe::standardIsWritableDirectory(const std::string& path) {
    sys::FileStatus status;
    if (sys::stat(path, &status) != 0 || !S_ISDIR(status.mode)) return false;
    // Creating an entry in a folder needs both write and search permission.
    return sys::access(path, W_OK | X_OK) == 0;
}

bool FolderProbe::standardSupportsCompression(const std::string& path) {
    return VolumeFacts::supportsCompression(path);
}

}  // namespace tarnwick
