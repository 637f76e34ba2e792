/*
 * Walks a directory tree without recursion, handing out one entry per call of next(). A stack of
 * frames holds the folders being walked, each with its listing and the position of its next child.
 * A folder is reported first and opened only by the following next(), which gives the caller the
 * chance to call skip() in between. enterFolder then pushes a frame and lists it whole, report
 * turns its children into the current entry, and finish pops the frame and reports the folder a
 * second time.
 */
#include "Platform/DirectoryWalk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tarnwick::sys {

namespace {

constexpr std::size_t walkListingBuffer = 64 * 1024;

DirectoryWalk::Kind kindOfMode(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return DirectoryWalk::Kind::folder;
        case S_IFREG: return DirectoryWalk::Kind::file;
        case S_IFLNK: return DirectoryWalk::Kind::symlink;
        default: return DirectoryWalk::Kind::other;
    }
}

int openFolderAt(int at, const char* name, bool follow = false) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    int fd = -1;
    do {
        fd = ::openat(at, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

DirectoryWalk::DirectoryWalk(std::string root, Order order) : root_(std::move(root)), order_(order) {}

DirectoryWalk::~DirectoryWalk() {
    for (std::size_t i = 0; i < depth_; ++i)
        if (frames_[i].fd >= 0) ::close(frames_[i].fd);
}

// Counts only while a reported folder waits to be entered; after any other entry it does nothing.
void DirectoryWalk::skip() {
    if (descend_) skipped_ = true;
}

void DirectoryWalk::startRoot() {
    if (root_.empty()) {
        ended_ = true;
        return;
    }
    path_ = root_;
    // As fts names a root: what follows its last "/", unless that slash is
    // the whole of "/".
    const auto slash = root_.rfind('/');
    // "/a/b" gives "b" and "/" gives "/", while "a/" gives an empty name.
    if (slash != std::string::npos && (slash != 0 || slash + 1 < root_.size())) {
        name_ = root_.substr(slash + 1);
    } else {
        name_ = root_;
    }
    level_ = 0;
    error_ = 0;
    if (tooLong()) return;
    int got = -1;
    if (followRoot_) {
        got = ::fstatat(AT_FDCWD, root_.c_str(), &status_, 0);
        // A linked root whose link leads nowhere is the link itself.
        if (got != 0 && errno == ENOENT) got = ::fstatat(AT_FDCWD, root_.c_str(), &status_, AT_SYMLINK_NOFOLLOW);
    } else {
        got = ::fstatat(AT_FDCWD, root_.c_str(), &status_, AT_SYMLINK_NOFOLLOW);
    }
    if (got != 0) {
        error_ = errno;
        status_ = {};
        kind_ = Kind::noStatus;
        return;
    }
    kind_ = kindOfMode(status_.st_mode);
    if (kind_ == Kind::folder) {
        rootDevice_ = status_.st_dev;
        descend_ = true;
    }
}

// Each call first settles the folder reported last, then takes the next child of the innermost
// frame, or closes that frame when no child is left. An empty folder therefore goes straight from
// folder to folderDone.
bool DirectoryWalk::next() {
    if (ended_) return false;
    if (!started_) {
        started_ = true;
        startRoot();
        return !ended_;
    }
    if (descend_) {
        descend_ = false;
        const bool skipped = skipped_;
        skipped_ = false;
        // enters_ is asked only about folders on another device than the root's. A folder left out
        // here never gets a frame, so path, name and status still describe it and only the kind
        // changes.
        const bool elsewhere = status_.st_dev != rootDevice_ && !(enters_ && enters_(status_.st_dev, path_));
        if (skipped || elsewhere) {
            kind_ = Kind::folderDone;
            return true;
        }
        enterFolder();
        if (kind_ == Kind::unreadableFolder) return true;
    }
    if (depth_ == 0) {
        ended_ = true;
        return false;
    }
    // Taken only after enterFolder, which may grow frames_ and so move the frames.
    Frame& top = frames_[depth_ - 1];
    if (top.nextChild < top.children.size()) {
        report(top, top.children[top.nextChild++]);
        return true;
    }
    finish();
    return true;
}

void DirectoryWalk::enterFolder() {
    int at = AT_FDCWD;
    const char* name = path_.c_str();
    // The parent has no descriptor if there is no parent or if it lay too deep to keep one; then
    // the whole path is opened.
    if (depth_ > 0 && frames_[depth_ - 1].fd >= 0) {
        at = frames_[depth_ - 1].fd;
        name = name_.c_str();
    }
    const int fd = openFolderAt(at, name, depth_ == 0 && followRoot_);
    if (fd < 0) {
        kind_ = Kind::unreadableFolder;
        error_ = errno;
        return;
    }
    // Frames past depth_ are left from finished folders. Reusing them keeps their allocated
    // memory, so each field must be set anew below.
    if (frames_.size() <= depth_) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.fd = fd;
    frame.pathLength = path_.size();
    frame.name = name_;
    frame.status = status_;
    frame.level = level_;
    frame.readError = false;
    frame.error = 0;
    frame.names.clear();
    frame.children.clear();
    frame.nextChild = 0;
    list(frame);
    // The 97th nested folder and deeper ones close here, after list, which still needs the
    // descriptor for reading statuses.
    if (depth_ > heldFolders) {
        ::close(frame.fd);
        frame.fd = -1;
    }
}

void DirectoryWalk::list(Frame& frame) {
    if (buffer_.size() < walkListingBuffer) buffer_.resize(walkListingBuffer);
    for (;;) {
        const ssize_t got = ::getdents64(frame.fd, buffer_.data(), buffer_.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            // What was listed is reported; the folder ends as unreadable.
            frame.readError = true;
            frame.error = errno;
            break;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct ::dirent64*>(buffer_.data() + at);
            // Moved on before the checks, so that the `continue` for "." and ".." cannot stay on
            // the same record.
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            Child child;
            // An offset and not a pointer, because names may move in memory as it grows.
            child.nameStart = static_cast<std::uint32_t>(frame.names.size());
            child.nameLength = static_cast<std::uint32_t>(std::strlen(name));
            frame.names.append(name, child.nameLength);
            if (::fstatat(frame.fd, name, &child.status, AT_SYMLINK_NOFOLLOW) == 0) {
                child.kind = kindOfMode(child.status.st_mode);
            } else {
                child.kind = Kind::noStatus;
                child.error = errno;
                child.status = {};
            }
            frame.children.push_back(child);
        }
    }
    if (order_ == Order::byName) {
        const std::string& names = frame.names;
        std::sort(frame.children.begin(), frame.children.end(), [&names](const Child& a, const Child& b) {
            // Byte by byte as unsigned values, as strcmp compares.
            return std::string_view(names).substr(a.nameStart, a.nameLength) <
                   std::string_view(names).substr(b.nameStart, b.nameLength);
        });
    }
}

// path_ always begins with the frame's own path, as deeper entries only append to it. With "/a/b"
// as the frame and "/a/b/x/y" as path_, cutting to 4 characters and adding "z" gives "/a/b/z". A
// root of "/" gets no second slash.
void DirectoryWalk::report(const Frame& frame, const Child& child) {
    path_.resize(frame.pathLength);
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    path_.append(frame.names, child.nameStart, child.nameLength);
    name_.assign(frame.names, child.nameStart, child.nameLength);
    level_ = frame.level + 1;
    status_ = child.status;
    error_ = child.error;
    kind_ = child.kind;
    if (tooLong()) return;
    if (kind_ == Kind::folder) {
        // Entering it would never end; a bind mount of a parent folder can cause this.
        if (isAncestor(status_)) {
            kind_ = Kind::cycle;
        } else {
            descend_ = true;
        }
    }
}

// Restores the folder's own path, name, level and status from its frame. Once depth_ drops, the
// top frame is the one that holds this folder, as parentStatus expects.
void DirectoryWalk::finish() {
    Frame& frame = frames_[depth_ - 1];
    path_.resize(frame.pathLength);
    name_ = frame.name;
    level_ = frame.level;
    status_ = frame.status;
    kind_ = frame.readError ? Kind::unreadableFolder : Kind::folderDone;
    error_ = frame.error;
    if (frame.fd >= 0) ::close(frame.fd);
    frame.fd = -1;
    --depth_;
}

// With Linux's PATH_MAX of 4096, a path of 4095 bytes passes and one of 4096 is refused. A refused
// folder is not entered, since both callers return before setting descend_.
bool DirectoryWalk::tooLong() {
    // PATH_MAX counts the path's closing NUL.
    if (!refuseLongPaths_ || path_.size() < PATH_MAX) return false;
    kind_ = Kind::noStatus;
    error_ = ENAMETOOLONG;
    status_ = {};
    return true;
}

// The live frames are exactly the folders above the entry. Device and inode must both match, since
// inode numbers repeat across devices.
bool DirectoryWalk::isAncestor(const struct ::stat& st) const {
    for (std::size_t i = 0; i < depth_; ++i)
        if (frames_[i].status.st_ino == st.st_ino && frames_[i].status.st_dev == st.st_dev) return true;
    return false;
}

}  // namespace tarnwick::sys
