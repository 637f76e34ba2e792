#include "Support/TestMounts.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

namespace tarnwick::test {

namespace {

// Runs a command; what it printed is shown when it fails, so that a failed
// mount in a busy test run says why.
bool mountCommandSucceeds(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return false;
    std::string output;
    char chunk[512];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    const int status = ::pclose(pipe);
    if (status == 0) return true;
    std::cerr << command << ": " << (output.empty() ? "failed\n" : output);
    return false;
}

}  // namespace

TestMounts::~TestMounts() {
    while (!mounted_.empty()) {
        const std::string folder = mounted_.back();
        if (!unmount(folder)) {
            mountCommandSucceeds("umount -l '" + folder + "'");
            mounted_.pop_back();
        }
    }
}

std::optional<std::string> TestMounts::image(const std::string& mkfs, int megabytes) {
    if (!place_) place_.emplace("/var/tmp");
    const std::string path = *place_ / ("volume-" + std::to_string(++images_) + ".img");
    if (!mountCommandSucceeds("truncate -s " + std::to_string(megabytes) + "M '" + path + "'")) return std::nullopt;
    if (!mountCommandSucceeds(mkfs + " '" + path + "'")) return std::nullopt;
    return path;
}

bool TestMounts::mount(const std::string& image, const std::string& folder) {
    if (!mountCommandSucceeds("mount -o loop '" + image + "' '" + folder + "'")) return false;
    mounted_.push_back(folder);
    // The engine's tests run parts as another user: the top is open to all, like /tmp.
    return mountCommandSucceeds("chmod 1777 '" + folder + "'");
}

bool TestMounts::mountTmpfs(const std::string& folder) {
    if (!mountCommandSucceeds("mount -t tmpfs -o size=1m tarnwick-test '" + folder + "'")) return false;
    mounted_.push_back(folder);
    return true;
}

bool TestMounts::unmount(const std::string& folder) {
    const auto at = std::find(mounted_.rbegin(), mounted_.rend(), folder);
    if (at == mounted_.rend()) return false;
    // A program under test may still be walking the volume (a busy machine
    // slows its first scan): busy is waited out, as a user tries again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20 * patience());
    while (::umount2(folder.c_str(), 0) != 0) {
        if (errno != EBUSY || std::chrono::steady_clock::now() >= until) {
            std::cerr << "unmount of " << folder << " failed: " << std::strerror(errno) << "\n";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    mounted_.erase(std::next(at).base());
    return true;
}

bool TestMounts::remountUnderAnotherDevice(const std::string& image, const std::string& folder,
                                           const std::string& spare) {
    struct stat before {};
    if (::stat(folder.c_str(), &before) != 0) return false;
    for (int round = 0; round < 8; ++round) {
        if (!unmount(folder)) return false;
        const std::string placeholder = spare + "/placeholder-" + std::to_string(round);
        const std::string loopPlaceholder = placeholder + "-loop";
        std::error_code error;
        std::filesystem::create_directories(placeholder, error);
        if (!error) std::filesystem::create_directories(loopPlaceholder, error);
        // A file system that names its volume by its block device (XFS, ext4)
        // comes back under another number only on another loop device.
        const auto loopImage = error ? std::nullopt : this->image("mkfs.ext4 -q -F", 8);
        if (error || !mountTmpfs(placeholder) || !loopImage || !mount(*loopImage, loopPlaceholder) ||
            !mount(image, folder)) {
            std::cerr << "remount of " << folder << " failed in round " << round << "\n";
            return false;
        }
        struct stat after {};
        if (::stat(folder.c_str(), &after) != 0) return false;
        if (after.st_dev != before.st_dev) return true;
    }
    std::cerr << "remount of " << folder << " came back under the same device number 8 times\n";
    return false;
}

}  // namespace tarnwick::test
