/*
 * Works out which folders hold the user's music, videos, pictures and cloud files. The cloud list
 * is fixed names plus the gvfs folder under the runtime directory, and is filled before any file
 * is read. The three media folders keep their initial values unless user-dirs.dirs supplies a
 * usable one, which is first unquoted and rewritten as a home-relative or absolute glob.
 */
#include "Settings/UserFolders.hpp"

#include <optional>
#include <string_view>

#include "Foundation/Glob.hpp"
#include "Foundation/StandardPath.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Platform/HomeFolder.hpp"
#include "Platform/PosixError.hpp"
#include "Settings/FileContents.hpp"

namespace tarnwick {

namespace {

// One value of user-dirs.dirs: "$HOME/<path>" or "/<path>", in double quotes,
// with backslash escapes. The home folder itself means the entry is off.
std::optional<std::string> folderGlob(std::string_view quoted, const std::string& home) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    std::string value;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        // A backslash is dropped and the next character taken literally. One directly before the
        // closing quote has nothing to escape and is kept.
        if (quoted[i] == '\\' && i + 2 < quoted.size()) ++i;
        value += quoted[i];
    }
    std::string glob;
    if (value.rfind("$HOME/", 0) == 0) {
        glob = "~/" + value.substr(6);
    } else if (!value.empty() && value.front() == '/') {
        glob = standardizedPath(value);
        // With home "/home/ana", "/home/ana/Music" becomes "~/Music". The slash added to home
        // keeps "/home/anabel/Music" from matching.
        if (!home.empty() && glob.rfind(home + "/", 0) == 0) glob = "~/" + glob.substr(home.size() + 1);
    } else {
        // Relative paths, the empty value and a bare "$HOME" without a slash end here.
        return std::nullopt;
    }
    while (glob.size() > 2 && glob.back() == '/') glob.pop_back();
    // The home folder itself, or a name the rules would read as a pattern.
    if (glob == "~/" || glob == home || Glob::isGlob(glob)) return std::nullopt;
    return glob;
}

}  // namespace

const std::vector<std::string>& UserFolders::cloudClientFolders() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& list = *new std::vector<std::string>{
        "~/Dropbox", "~/Nextcloud", "~/ownCloud", "~/OneDrive", "~/pCloudDrive", "~/MEGA", "~/Insync",
        "~/Google Drive"};
    return list;
}

UserFolders UserFolders::current() {
    const std::string home = TarnwickPaths::homeDirectory();
    return read(home, sys::HomeFolder::configFolder(), sys::HomeFolder::runtimeFolder());
}

UserFolders UserFolders::read(const std::string& home, const std::string& configHome, const std::string& runtimeDir) {
    UserFolders folders;
    folders.cloud = cloudClientFolders();
    folders.cloud.push_back(standardizedPath(runtimeDir + "/gvfs"));

    std::string text;
    try {
        const auto bytes = FileContents::read(configHome + "/user-dirs.dirs");
        text.assign(bytes.begin(), bytes.end());
    } catch (const PosixError&) {
        return folders;  // no file: the usual English names
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        // Steps past the newline; for a last line without one, start ends up beyond the size and
        // the loop stops.
        start = end + 1;
        const auto equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        // The closing quote must be the last character for folderGlob, so trailing blanks and the
        // carriage return of a CRLF line have to go first.
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r' || value.back() == '\t'))
            value.remove_suffix(1);
        std::string* slot = key == "XDG_MUSIC_DIR"      ? &folders.music
                            : key == "XDG_VIDEOS_DIR"   ? &folders.videos
                            : key == "XDG_PICTURES_DIR" ? &folders.pictures
                                                        : nullptr;
        if (slot == nullptr) continue;
        // A rejected value leaves the slot untouched, so of several lines for one key the last
        // usable one wins.
        if (auto glob = folderGlob(value, home)) *slot = *glob;
    }
    return folders;
}

}  // namespace tarnwick
