#include "UpdateInstaller.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <vector>
#include <sys/stat.h>

#include "Platform/PosixError.hpp"
#include "Platform/TarnwickError.hpp"
#include "Platform/Sys.hpp"
#include "UpdateArchive.hpp"
#include "UpdateConfiguration.hpp"
#include "UpdateFiles.hpp"

namespace tarnwick {

namespace {

constexpr const char* partialMarker = ".update-partial-";
constexpr const char* stagedMarker = ".update-staged";

// The paths the manifest lists, and every folder above them.
struct ManifestPaths {
    std::set<std::string> files;
    std::set<std::string> folders;
};

std::optional<ManifestPaths> readManifest(const std::string& path) {
    auto text = readSmallFile(path, 1 << 20);
    if (!text) return std::nullopt;
    ManifestPaths listed;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // Absolute lines name what the install put outside the prefix.
        if (line.empty() || line.front() == '/') continue;
        bool folder = line.back() == '/';
        if (folder) line.pop_back();
        if (!line.empty()) (folder ? listed.folders : listed.files).insert(line);
        for (auto slash = line.rfind('/'); slash != std::string::npos && slash > 0; slash = line.rfind('/', slash - 1))
            listed.folders.insert(line.substr(0, slash));
    }
    return listed;
}

}  // namespace

void UpdateInstaller::requireOwnPrefix() const {
    auto listed = readManifest(bundle_.prefix + "/" + AppBundle::installManifestPath);
    if (!listed) throw TarnwickError(sharedPrefixMessage);
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(bundle_.prefix, error), end;
    for (; !error && it != end; it.increment(error)) {
        auto relative = it->path().lexically_relative(bundle_.prefix).string();
        bool folder = it->is_directory(error) && !it->is_symlink(error);
        if (!(folder ? listed->folders : listed->files).contains(relative)) throw TarnwickError(sharedPrefixMessage);
    }
    // A folder that cannot be read may hold anything.
    if (error) throw TarnwickError(sharedPrefixMessage);
}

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
    requireOwnPrefix();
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
