/*
 * Examines the support and journal folders with stat and access calls, and returns each finding as
 * text instead of creating or changing anything. The checks are independent, and each leaves to
 * the others what it does not cover. Only require turns a finding, that of problem, into an
 * exception.
 */
#include "SupportFolder.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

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
    // ENOTDIR means a parent on the path is a file. Other errors, such as a folder that does not
    // exist yet, are no problem here.
    if (errno == ENOTDIR) return "the support folder " + path + " is not a folder (a file stands on its path)";
    return std::nullopt;
}

std::optional<std::string> SupportFolder::accessProblem() {
    const std::string path = TarnwickPaths::supportDirectory();
    sys::FileStatus status;
    if (sys::stat(path, &status) == 0) {
        // A path that is not a folder is left to problem(). A folder needs both rights, as making
        // a file in it takes write and search permission.
        if (!S_ISDIR(status.mode) || sys::access(path, W_OK | X_OK) == 0) return std::nullopt;
        return "the support folder " + path + " cannot be written by this user";
    }
    if (errno != ENOENT) return std::nullopt;
    // It is made at the first start, with the folders missing above it.
    std::string above = path;
    // Climbs to the nearest folder that exists: for /a/b/c with only /a present it tries /a/b,
    // then stops at /a.
    for (;;) {
        const auto slash = above.find_last_of('/');
        if (slash == std::string::npos) return std::nullopt;
        // For /nope the slash is at 0, and cutting there would leave an empty path instead of the
        // root.
        above = slash == 0 ? "/" : above.substr(0, slash);
        if (sys::stat(above, &status) == 0) break;
        if (errno != ENOENT || above == "/") return std::nullopt;
    }
    if (S_ISDIR(status.mode) && sys::access(above, W_OK | X_OK) == 0) return std::nullopt;
    return "the support folder " + path + " cannot be made: " + above + " cannot be written by this user";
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
