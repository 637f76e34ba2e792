/*
 * Builds btrfs fixtures by running the btrfs command through the shell, with exit status zero
 * taken as success. The tree is made from the top down, as each subvolume or folder needs its
 * parent, and its paths are filled in after the last step that can end it early. A snapshot
 * remembers whether it was made, and later changes to its read-only property depend on that.
 */
#include "Support/SubvolumeTree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

bool makeSubvolume(const std::string& path) {
    const std::string command = "btrfs -q subvolume create '" + path + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

ReadOnlySnapshot::ReadOnlySnapshot(const std::string& from, std::string to) : path_(std::move(to)) {
    const std::string command = "btrfs -q subvolume snapshot -r '" + from + "' '" + path_ + "' >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0;
}

ReadOnlySnapshot::~ReadOnlySnapshot() {
    if (!made_) return;
    // Clears the property but leaves the snapshot in place: removing it is up to whoever owns the
    // folder around it.
    const std::string command = "btrfs -q property set '" + path_ + "' ro false >/dev/null 2>&1";
    (void)std::system(command.c_str());
}

bool ReadOnlySnapshot::setReadOnly(bool readOnly) const {
    const std::string command =
        "btrfs -q property set '" + path_ + "' ro " + (readOnly ? "true" : "false") + " >/dev/null 2>&1";
    return made_ && std::system(command.c_str()) == 0;
}

SubvolumeTree SubvolumeTree::make(const std::string& folder) {
    SubvolumeTree tree;
    const std::string real = folder + "/real";
    // The link "up" points at folder itself, so folder/up/real meets a link in the middle of the
    // path, while folder/link is one at its end.
    if (::mkdir(real.c_str(), 0755) != 0 || !makeSubvolume(real + "/sub") || !makeSubvolume(real + "/sub/nested") ||
        ::mkdir((real + "/sub/nested/deep").c_str(), 0755) != 0 ||
        ::symlink(real.c_str(), (folder + "/link").c_str()) != 0 ||
        ::symlink(folder.c_str(), (folder + "/up").c_str()) != 0) {
        return tree;
    }
    // One kind each, so that an estimate samples every one.
    tree.files = {"/sub/a.txt", "/sub/nested/deep/b.log", "/top.md"};
    // The line has 42 bytes, so the loop stops after 477 of them, at 20034 bytes.
    std::string text;
    while (text.size() < 20000) text += "a line of plain text that compresses well\n";
    // Set once the text is written, because writing would renew the modification time.
    const std::time_t old = std::time(nullptr) - 30 * 86400;
    for (const auto& file : tree.files) {
        const std::string path = real + file;
        const auto slash = path.rfind('/');
        makeFile(path.substr(0, slash), path.substr(slash + 1), text);
        struct timespec times[2] = {{old, 0}, {old, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    tree.real = real;
    tree.link = folder + "/link";
    tree.belowLink = folder + "/up/real";
    return tree;
}

std::vector<std::pair<std::string, std::string>> SubvolumeTree::roots() const {
    return {{"the folder", real}, {"a link to it", link}, {"its path through a linked parent", belowLink}};
}

}  // namespace tarnwick::test
