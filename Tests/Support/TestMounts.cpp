#include "Support/TestMounts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tarnwick::test {

namespace {

bool mountCommandSucceeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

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
    if (at == mounted_.rend() || !mountCommandSucceeds("umount '" + folder + "'")) return false;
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
        std::error_code error;
        std::filesystem::create_directories(placeholder, error);
        if (error || !mountTmpfs(placeholder) || !mount(image, folder)) return false;
        struct stat after {};
        if (::stat(folder.c_str(), &after) != 0) return false;
        if (after.st_dev != before.st_dev) return true;
    }
    return false;
}

}  // namespace tarnwick::test
