/*
 * Makes a file system inside an image file and loop-mounts it with shell tools, giving up at the
 * first step that fails. The LoopVolume owns both temporary folders, and its destructor body
 * unmounts before these members are destroyed.
 */
#include "Support/LoopVolume.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwick::test {

namespace {

bool succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::optional<std::string> LoopVolume::mount(LoopVolume& volume, const std::string& mkfs, int megabytes) {
    if (::geteuid() != 0) return std::nullopt;
    volume.place_.emplace("/var/tmp");
    volume.mountPlace_.emplace("/tmp");
    const std::string image = *volume.place_ / "volume.img";
    const std::string mountPoint = *volume.mountPlace_ / "mnt";
    if (::mkdir(mountPoint.c_str(), 0755) != 0) return std::nullopt;
    if (!succeeds("truncate -s " + std::to_string(megabytes) + "M '" + image + "'")) return std::nullopt;
    if (!succeeds(mkfs + " '" + image + "'")) return std::nullopt;
    if (!succeeds("mount -o loop '" + image + "' '" + mountPoint + "'")) return std::nullopt;
    // Set only after the mount succeeded: an empty mountPoint_ tells the destructor that there is
    // nothing to unmount.
    volume.mountPoint_ = mountPoint;
    // Tests run parts as another user: the top is open to all, like /tmp.
    ::chmod(mountPoint.c_str(), 01777);
    return mountPoint;
}

LoopVolume::~LoopVolume() {
    // A plain unmount fails while a file on the volume is open; the lazy one then detaches it from
    // the folder tree anyway.
    if (!mountPoint_.empty() && !succeeds("umount '" + mountPoint_ + "'")) succeeds("umount -l '" + mountPoint_ + "'");
}

}  // namespace tarnwick::test
