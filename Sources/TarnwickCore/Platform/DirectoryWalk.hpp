#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::sys {

// A depth-first walk of one tree that reports what glibc fts reports with
// FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, in the same order (by name: the
// strcmp comparison; as listed: the order the folder gives), but reads each
// status relative to its open folder, so the kernel does not look the whole
// path up again for every entry. Symbolic links are never followed, folders
// are opened without following a link put in their place, and a folder on
// another volume than the root is reported without its contents.
//
// The current entry (path, name, status) stays valid until the next call of
// next(). Not for more than one thread at a time. The setters below take
// effect only before the first next().
class DirectoryWalk {
public:
    enum class Kind {
        folder,            // before its contents (FTS_D)
        folderDone,        // after its contents, or instead of them when skipped or on another volume (FTS_DP)
        unreadableFolder,  // its contents could not be listed (wholly or partly), instead of folderDone (FTS_DNR)
        file,              // a regular file (FTS_F)
        symlink,           // a symbolic link itself (FTS_SL)
        other,             // a device, pipe or socket (FTS_DEFAULT)
        cycle,             // a folder that is one of its own parents, not entered (FTS_DC)
        noStatus,          // its status could not be read (FTS_NS)
    };
    enum class Order { byName, asListed };

    DirectoryWalk(std::string root, Order order);
    ~DirectoryWalk();
    DirectoryWalk(const DirectoryWalk&) = delete;
    DirectoryWalk& operator=(const DirectoryWalk&) = delete;

    // Folders on another device than the root's that the walk enters all the
    // same (another subvolume of the root's btrfs file system); none unless set.
    void enterWhere(std::function<bool(std::uint64_t dev, const std::string& path)> enters) {
        enters_ = std::move(enters);
    }
    // Folders on every device are entered; the caller leaves out what it
    // will with skip() (what fts does without FTS_XDEV).
    void enterEveryVolume() {
        enters_ = [](std::uint64_t, const std::string&) { return true; };
    }
    // A root that is a symbolic link is walked through it; a dangling one is
    // reported as a symlink (what fts does with FTS_COMFOLLOW).
    void followLinkedRoot() { followRoot_ = true; }
    // An entry whose path is too long for a call by path is reported as
    // noStatus with ENAMETOOLONG, as a walk by whole paths reports it: what
    // is done with the entries afterwards names them by path.
    void refuseLongPaths() { refuseLongPaths_ = true; }

    // Moves to the next entry; false at the end.
    bool next();
    // Leaves out the contents of the folder just reported: next() reports it
    // as folderDone at once.
    void skip();

    Kind kind() const { return kind_; }
    // The root as given, and below it the folder's path, "/" and the name.
    const std::string& path() const { return path_; }
    // The last part of the path; for the root, what follows its last "/".
    const std::string& name() const { return name_; }
    int level() const { return level_; }
    // The link status; zeros for noStatus.
    const struct ::stat& status() const { return status_; }
    // The errno of noStatus and unreadableFolder; 0 otherwise.
    int error() const { return error_; }
    // The status of the folder that holds the current entry; the root's own
    // for the root.
    const struct ::stat& parentStatus() const { return level_ > 0 && depth_ > 0 ? frames_[depth_ - 1].status : status_; }

    // Folders deeper than this give their descriptor back once listed, so a
    // deep tree cannot exhaust the process's descriptors; their subfolders
    // are opened by whole path.
    static constexpr std::size_t heldFolders = 96;

private:
    struct Child {
        std::uint32_t nameStart = 0;
        std::uint32_t nameLength = 0;
        Kind kind = Kind::other;
        int error = 0;
        struct ::stat status {};
    };
    struct Frame {
        int fd = -1;
        std::size_t pathLength = 0;
        std::string name;
        struct ::stat status {};
        int level = 0;
        bool readError = false;
        int error = 0;
        std::string names;
        std::vector<Child> children;
        std::size_t nextChild = 0;
    };

    void startRoot();
    void enterFolder();
    void list(Frame& frame);
    void report(const Frame& frame, const Child& child);
    void finish();
    bool isAncestor(const struct ::stat& st) const;
    bool tooLong();

    std::string root_;
    Order order_;
    std::function<bool(std::uint64_t, const std::string&)> enters_;
    bool followRoot_ = false;
    bool refuseLongPaths_ = false;
    bool started_ = false;
    bool ended_ = false;
    bool descend_ = false;  // the current entry is a folder to enter next
    bool skipped_ = false;
    dev_t rootDevice_ = 0;
    std::vector<Frame> frames_;  // kept for reuse: depth_ of them are live
    std::size_t depth_ = 0;
    std::vector<char> buffer_;

    Kind kind_ = Kind::other;
    std::string path_;
    std::string name_;
    int level_ = 0;
    struct ::stat status_ {};
    int error_ = 0;
};

}  // namespace tarnwick::sys
