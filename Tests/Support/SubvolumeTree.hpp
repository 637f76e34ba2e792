#pragma once

#include <string>
#include <vector>

namespace tarnwick::test {

// Makes a btrfs subvolume at path (an ordinary user may): a folder with a
// device number of its own on the same file system. False when it cannot.
bool makeSubvolume(const std::string& path);

// A read-only snapshot of the subvolume `from` at `to`, as snapshot tools keep
// them; made writable again when the value goes, so that its folder can be
// removed. `made()` is false when a step failed.
class ReadOnlySnapshot {
public:
    ReadOnlySnapshot(const std::string& from, std::string to);
    ~ReadOnlySnapshot();
    ReadOnlySnapshot(const ReadOnlySnapshot&) = delete;
    ReadOnlySnapshot& operator=(const ReadOnlySnapshot&) = delete;
    bool made() const { return made_; }
    // Flips the snapshot read-only or writable, as `btrfs property set` does.
    bool setReadOnly(bool readOnly) const;

private:
    std::string path_;
    bool made_ = false;
};

// A tree on a btrfs volume for the tests of where walks and watches go:
// real/top.md, real/sub/a.txt with sub a subvolume, real/sub/nested/deep/b.log
// with nested a subvolume inside it; its files a month old. And three names
// of it as a root: the folder itself, a symbolic link to it, and its path
// through a symbolic link to the folder above it.
struct SubvolumeTree {
    std::string real;
    std::string link;       // a link to real
    std::string belowLink;  // real's path through a link to its parent
    std::vector<std::string> files;  // relative to a root, in walk order

    // Made in folder, a fresh folder on a btrfs volume; empty paths when a step fails.
    static SubvolumeTree make(const std::string& folder);
    // The root's names, as (what, root) pairs.
    std::vector<std::pair<std::string, std::string>> roots() const;
};

}  // namespace tarnwick::test
