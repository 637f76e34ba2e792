#include "Settings/FileContents.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FolderEntries.hpp"
#include "Platform/Permissions.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Rename.hpp"

namespace tarnwick {

namespace {

std::string temporaryName(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t seed = std::random_device{}();
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::uint64_t n = seed ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
    return FileContents::parentFolder(path) + "/." + name + "." + std::to_string(n) + ".tmp";
}

// Where a write to the path lands: the file at the end of a chain of symbolic
// links, so that a link (as dotfile managers keep) stays a link.
std::string finalTarget(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::string link;
        if (sys::readLink(path, &link) != 0) break;
        path = link.starts_with('/') ? link : FileContents::parentFolder(path) + "/" + link;
    }
    return path;
}

}  // namespace

std::string FileContents::systemMessage(int code) {
    if (const char* text = ::strerrordesc_np(code)) return text;
    return "Unknown error " + std::to_string(code);
}

std::string FileContents::parentFolder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

FileContents::Refused::Refused(const std::string& path, int code, std::string reason)
    : PosixError("read " + path, code), reason_(std::move(reason)) {}

std::string FileContents::failureText(const PosixError& error) {
    if (const auto* refused = dynamic_cast<const Refused*>(&error)) return refused->reason();
    return systemMessage(error.code());
}

std::vector<std::uint8_t> FileContents::read(const std::string& path) {
    // Without O_NONBLOCK a named pipe put in the file's place would hold the
    // open until a writer comes.
    sys::UniqueFd fd(sys::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw PosixError("open " + path, errno);
    sys::FileStatus status;
    if (sys::fstat(fd.get(), &status) != 0) throw PosixError("fstat " + path, errno);
    if (S_ISDIR(status.mode)) throw PosixError("read " + path, EISDIR);
    // A device such as /dev/zero never ends.
    if (!S_ISREG(status.mode)) throw Refused(path, EINVAL, "not a regular file");
    const std::string tooLarge = "larger than " + std::to_string(maxSize / (1024 * 1024)) + " MiB";
    if (status.size > maxSize) throw Refused(path, EFBIG, tooLarge);
    std::vector<std::uint8_t> out;
    // One allocation for the size it has now: a large file is never held twice while the buffer grows.
    out.reserve(static_cast<std::size_t>(status.size));
    std::uint8_t buffer[65536];
    std::int64_t offset = 0;
    for (;;) {
        ssize_t n = sys::pread(fd.get(), buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PosixError("read " + path, errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(maxSize))
            throw Refused(path, EFBIG, tooLarge);  // grew while being read
        out.insert(out.end(), buffer, buffer + n);
        offset += n;
    }
    return out;
}

void FileContents::createFolders(const std::string& path) {
    if (path.empty() || path == "/" || path == ".") return;
    sys::FileStatus st;
    if (sys::stat(path, &st) == 0) {
        if (S_ISDIR(st.mode)) return;
        throw PosixError("create folder " + path, EEXIST);
    }
    auto parent = parentFolder(path);
    if (parent != path) createFolders(parent);
    if (sys::mkdir(path, 0777) != 0 && errno != EEXIST) {
        throw PosixError("create folder " + path, errno);
    }
}

void FileContents::writeAtomically(const std::string& link, std::span<const std::uint8_t> bytes,
                                   std::optional<std::uint32_t> mode) {
    const std::string path = finalTarget(link);
    // The new file keeps the old one's permission bits (a private 0600 stays
    // private) unless the caller names others; a new file gets the usual ones
    // under the umask.
    sys::FileStatus old;
    if (!mode && sys::stat(path, &old) == 0 && S_ISREG(old.mode)) mode = old.mode & 07777;
    std::string temp;
    sys::UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temp = temporaryName(path);
        // Private from its first byte: made with no bit the target lacks.
        fd.reset(sys::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? (*mode & 0777) : 0666));
        if (!fd && errno != EEXIST) throw PosixError("create temporary file " + temp, errno);
    }
    if (!fd) throw PosixError("create temporary file " + temp, EEXIST);
    try {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = sys::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<std::int64_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw PosixError("write " + temp, errno);
            }
            done += static_cast<std::size_t>(n);
        }
        // The content must be on disk before the name points at it, or a crash
        // right after the rename leaves an empty settings file.
        // The umask may have taken bits the target has; it never adds any.
        if (mode && sys::fchmod(fd.get(), *mode) != 0) throw PosixError("set the mode of " + temp, errno);
        if (sys::fullFsync(fd.get()) != 0) throw PosixError("flush " + temp, errno);
        if (sys::close(fd.release()) != 0) throw PosixError("close " + temp, errno);
        if (sys::rename(temp, path) != 0) throw PosixError("rename " + temp + " to " + path, errno);
    } catch (...) {
        sys::unlink(temp);
        throw;
    }
    // The new file is in place; a failed folder flush only weakens how well the
    // rename survives a crash, so it does not turn the save into a failure.
    (void)sys::syncDirectory(parentFolder(path));
}

}  // namespace tarnwick
