#include "SupportFolder.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "Foundation/TarnwickPaths.hpp"
#include "Platform/FileFlags.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/TarnwickError.hpp"

namespace tarnwick::cli {

std::optional<std::string> SupportFolder::problem() {
    const std::string path = TarnwickPaths::supportDirectory();
    sys::FileStatus status;
    if (sys::stat(path, &status) == 0) {
        if (S_ISDIR(status.mode)) return std::nullopt;
        return "the support folder " + path + " is not a folder";
    }
    if (errno == ENOTDIR) return "the support folder " + path + " is not a folder (a file stands on its path)";
    return std::nullopt;
}

std::optional<std::string> SupportFolder::journalProblem() {
    const std::string journal = TarnwickPaths::journalDirectory();
    sys::FileStatus status;
    const std::string folder = sys::stat(journal, &status) == 0 ? journal : TarnwickPaths::supportDirectory();
    if (!sys::noCopyOnWrite(folder)) return std::nullopt;
    return folder + " is no-copy-on-write (chattr +C): no file can be cloned into the journal, so nothing is "
                    "compressed; clear it with chattr -C";
}

void SupportFolder::require() {
    if (auto text = problem()) throw TarnwickError(*text);
}

}  // namespace tarnwick::cli
