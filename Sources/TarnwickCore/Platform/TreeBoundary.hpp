#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::sys {

// Where the tree of one root ends, decided here for every walk and watch of a
// root (the scan, the quick estimate, the duplicate map, the file events): a
// folder on the root's device, or on another subvolume of the root's btrfs
// file system (each has a device number of its own, and files clone between
// them), belongs to the tree, but for a read-only subvolume (a kept snapshot,
// whose files never change in place); a folder of another mounted file system
// does not, and is walked only as a root of its own. Used by one thread at a time.
class TreeBoundary {
public:
    // The boundary of the tree whose top is `root`; a root that is a symbolic
    // link to a folder stands for that folder. Nothing when root is no folder.
    static std::optional<TreeBoundary> of(const std::string& root);

    // Whether the entry at `path`, on device `dev`, belongs to the tree.
    bool contains(std::uint64_t dev, const std::string& path) const;

    // Whether a walk of `outer` reaches `inner`, a root inside it: inner's
    // folder lies in outer's folder, every folder on the way down belongs to
    // outer's tree, and no symbolic link leads elsewhere. A root that is not
    // reached is a root of its own. True when either cannot be read, so that
    // a root made later inside another one is walked as part of it.
    static bool reaches(const std::string& outer, const std::string& inner);

    // Whether both are there and a walk of `outer` reaches `inner`'s folder,
    // whatever their spellings: one folder named twice, a folder of the tree
    // named through a symbolic link above it, or either shown elsewhere by a
    // bind mount (a folder is known by its file system, subvolume and inode).
    static bool holds(const std::string& outer, const std::string& inner);

    // The read-only btrfs subvolume (by its real path) that a walk of `outer`
    // meets on the way down to `inner`, and so leaves out; nothing when none.
    static std::optional<std::string> readOnlySubvolumeBetween(const std::string& outer, const std::string& inner);

    // The tops of the subvolumes of the root's file system met so far whose
    // read-only state changed since (`btrfs property set ... ro`), each with
    // its state now, which the boundary follows from here on.
    std::vector<std::pair<std::string, bool>> flippedSubvolumes() const;

    std::uint64_t device() const { return dev_; }

private:
    TreeBoundary(std::uint64_t dev, std::optional<std::array<std::uint8_t, 16>> btrfs)
        : dev_(dev), btrfs_(btrfs) {}

    // What is known of another device: whether it is a subvolume of the
    // root's file system, whether it was read-only, and the folder first met
    // on it (the subvolume's top in a walk from above).
    struct Device {
        bool sameFileSystem = false;
        bool readOnly = false;
        std::string top;
    };

    std::uint64_t dev_ = 0;
    std::optional<std::array<std::uint8_t, 16>> btrfs_;  // the root's btrfs file system
    mutable std::map<std::uint64_t, Device> devices_;
};

}  // namespace tarnwick::sys
