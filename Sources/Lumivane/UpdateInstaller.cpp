#include "UpdateInstaller.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <sys/stat.h>

#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"
#include "UpdateArchive.hpp"
#include "UpdateConfiguration.hpp"
#include "UpdateFiles.hpp"

namespace tarnwick {

namespace {

constexpr const char* partialMarker = ".update-partial-";
constexpr const char* stagedMarker = ".update-staged";

}  // namespace

std::string UpdateInstaller::stagedPath() const {
    return parentFolder(bundle_.prefix) + "/." + lastName(bundle_.prefix) + stagedMarker;
}

std::string UpdateInstaller::partialPattern() const {
    return parentFolder(bundle_.prefix) + "/." + lastName(bundle_.prefix) + partialMarker;
}

void UpdateInstaller::stage(std::span<const std::uint8_t> archive, const std::string& expectedBuildVersion) {
    discardStaged();
    std::string pattern = partialPattern() + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw PosixError("mkdtemp " + pattern, errno);
    std::string partial(name.data());
    try {
        if (::chmod(partial.c_str(), 0755) != 0) throw PosixError("chmod " + partial, errno);
        step("unpacking");
        UpdateArchive::unpack(archive, partial);
        step("unpacked");

        AppBundle staged{partial, bundle_.program};
        sys::FileStatus status;
        if (sys::stat(staged.programPath(), &status) != 0 || (status.mode & S_IFMT) != S_IFREG || !(status.mode & 0100))
            throw TarnwickError("The update archive does not contain the program " + bundle_.program + ".");
        auto info = staged.infoDictionary();
        auto build = info.find(UpdateConfiguration::buildVersionKey);
        if (build == info.end() || !build->is_string() || build->get<std::string>() != expectedBuildVersion)
            throw TarnwickError("The update archive's build version does not match the update feed.");

        // Exclusive: a staged version is never replaced unseen.
        if (sys::renamex(partial, stagedPath(), sys::RENAME_EXCL) != 0) throw PosixError("rename " + partial, errno);
        sys::syncDirectory(parentFolder(bundle_.prefix));
        step("staged");
    } catch (...) {
        removeTree(partial);
        throw;
    }
}

void UpdateInstaller::install() {
    std::string staged = stagedPath();
    step("swapping");
    if (sys::renamex(staged, bundle_.prefix, sys::RENAME_SWAP) != 0) throw PosixError("exchange " + staged, errno);
    if (sys::syncDirectory(parentFolder(bundle_.prefix)) != 0) throw PosixError("fsync " + parentFolder(bundle_.prefix), errno);
    step("swapped");
    // The staged name now holds the old version.
    removeTree(staged);
    step("installed");
}

void UpdateInstaller::discardStaged() { removeTree(stagedPath()); }

void UpdateInstaller::removeLeftovers() {
    discardStaged();
    std::string parent = parentFolder(bundle_.prefix);
    std::string prefix = "." + lastName(bundle_.prefix) + partialMarker;
    std::error_code error;
    std::vector<std::string> doomed;
    for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0) doomed.push_back(parent + "/" + name);
    }
    for (const auto& path : doomed) removeTree(path);
}

}  // namespace tarnwick
