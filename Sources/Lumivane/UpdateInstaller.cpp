/*
 * Unpacks an update beside the prefix, checks it there and later swaps it with the prefix. stage()
 * works under a random partial name and moves the folder to the one fixed staged name only after
 * its checks, and install() exchanges that name with the prefix, so stage() has to have succeeded
 * before. Both names lie in the prefix's parent folder, which keeps each rename within one
 * directory. The install manifest decides whether the prefix may be replaced at all.
 */
#include "UpdateInstaller.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <vector>
#include <sys/stat.h>

#include "Platform/DirectoryWalk.hpp"
#include "Platform/FolderNames.hpp"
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

// A line "share/app/icon.png" adds that file and the folders "share/app" and "share"; a line
// "lib/x/" adds the folders "lib/x" and "lib". A manifest that is absent or larger than 1 MiB
// gives nothing, which requireOwnPrefix treats as a shared prefix.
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
        // Climbs one slash at a time; the test for slash > 0 also keeps slash - 1 from wrapping
        // around.
        for (auto slash = line.rfind('/'); slash != std::string::npos && slash > 0; slash = line.rfind('/', slash - 1))
            listed.folders.insert(line.substr(0, slash));
    }
    return listed;
}

}  // namespace

void UpdateInstaller::requireOwnPrefix() const {
    auto listed = readManifest(bundle_.prefix + "/" + AppBundle::installManifestPath);
    if (!listed) throw TarnwickError(sharedPrefixMessage);
    using Walk = sys::DirectoryWalk;
    Walk walk(bundle_.prefix, Walk::Order::asListed);
    walk.enterEveryVolume();
    while (walk.next()) {
        // A folder that cannot be read may hold anything.
        if (walk.kind() == Walk::Kind::unreadableFolder || walk.kind() == Walk::Kind::noStatus)
            throw TarnwickError(sharedPrefixMessage);
        // At level 0 the relative path would be empty, a name readManifest never lists.
        if (walk.level() == 0 || walk.kind() == Walk::Kind::folderDone) continue;
        auto relative = walk.path().substr(bundle_.prefix.size());
        relative.erase(0, relative.find_first_not_of('/'));
        const bool folder = walk.kind() == Walk::Kind::folder;
        if (!(folder ? listed->folders : listed->files).contains(relative)) throw TarnwickError(sharedPrefixMessage);
    }
}

// For the prefix /opt/app this is /opt/.app.update-staged.
std::string UpdateInstaller::stagedPath() const {
    return parentFolder(bundle_.prefix) + "/." + lastName(bundle_.prefix) + stagedMarker;
}

std::string UpdateInstaller::partialPattern() const {
    return parentFolder(bundle_.prefix) + "/." + lastName(bundle_.prefix) + partialMarker;
}

void UpdateInstaller::stage(std::span<const std::uint8_t> archive, const std::string& expectedBuildVersion) {
    // The exclusive rename at the end fails while an older staged version still holds the name.
    discardStaged();
    const std::string pattern = partialPattern() + "XXXXXX";
    std::string partial = pattern;
    if (sys::mkdtemp(&partial) != 0) throw PosixError("mkdtemp " + pattern, errno);
    try {
        // mkdtemp makes the folder with mode 0700, but it becomes the prefix itself, which other
        // users may need to enter.
        if (sys::lchmod(partial, 0755) != 0) throw PosixError("chmod " + partial, errno);
        step("unpacking");
        UpdateArchive::unpack(archive, partial);
        step("unpacked");

        AppBundle staged{partial, bundle_.program};
        sys::FileStatus status;
        if (sys::stat(staged.programPath(), &status) != 0 || (status.mode & S_IFMT) != S_IFREG || !(status.mode & 0100))
            throw TarnwickError("The update archive does not contain the program " + bundle_.program + ".");
        // The build version inside the archive must equal the one the feed announced, so a
        // different build cannot be staged under this offer.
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
    // Entries may have been added to the prefix since an earlier check, and the swap would carry
    // them off with the old version.
    requireOwnPrefix();
    std::string staged = stagedPath();
    step("swapping");
    if (sys::renamex(staged, bundle_.prefix, sys::RENAME_SWAP) != 0) throw PosixError("exchange " + staged, errno);
    // The exchange has to be on disk before the old tree is deleted; otherwise a crash could bring
    // back the old names with a half-removed version under the prefix.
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
    // The end of a partial name is random, so leftovers are found by their common beginning. A
    // parent folder that cannot be listed counts as empty.
    std::string prefix = "." + lastName(bundle_.prefix) + partialMarker;
    for (const auto& name : sys::folderNames(parent).value_or(std::vector<std::string>{})) {
        if (name.rfind(prefix, 0) == 0) removeTree(parent + "/" + name);
    }
}

}  // namespace tarnwick
