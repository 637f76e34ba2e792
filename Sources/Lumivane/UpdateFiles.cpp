/*
 * Reads small files whole and replaces files in one rename, with two helpers that split a path at
 * its last slash. Reading reports every failure as an empty optional, while writing throws
 * PosixError. A write goes to a sibling named with .new, is flushed and renamed over the target,
 * and then the folder from parentFolder is synced so that the new name is kept too.
 */
#include "UpdateFiles.hpp"

#include <cerrno>
#include <unistd.h>

#include "Foundation/PosixUtilities.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick {

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    sys::UniqueFd fd(sys::open(path, O_RDONLY | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    sys::FileStatus status;
    // Asks the open descriptor rather than the path, so type and size belong to the very file that
    // is read below.
    if (sys::fstat(fd.get(), &status) != 0 || (status.mode & S_IFMT) != S_IFREG) return std::nullopt;
    if (status.size < 0 || static_cast<std::uint64_t>(status.size) > limit) return std::nullopt;
    std::string text(static_cast<std::size_t>(status.size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        auto got = sys::pread(fd.get(), text.data() + done, text.size() - done, static_cast<std::int64_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // A 0 here means the file became shorter after fstat; a partly filled text is not handed
        // out.
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return text;
}

void writeFileDurably(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode) {
    std::string temporary = path + ".new";
    // O_EXCL below refuses an existing name, so the leftover of an interrupted write has to go
    // first.
    sys::unlink(temporary);
    sys::UniqueFd fd(sys::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    if (!fd) throw PosixError("open " + temporary, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto put = sys::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<std::int64_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw PosixError("write " + temporary, put < 0 ? errno : EIO);
        done += static_cast<std::size_t>(put);
    }
    syncFile(fd.get(), SyncMode::full, "fsync " + temporary);
    fd.reset();
    if (sys::rename(temporary, path) != 0) throw PosixError("rename " + temporary, errno);
    sys::syncDirectory(parentFolder(path));
}

void removeTree(const std::string& path) { (void)sys::removeTree(path); }

std::string parentFolder(const std::string& path) {
    auto slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tarnwick
