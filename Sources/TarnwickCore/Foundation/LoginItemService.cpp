/*
 * Turns start-at-login on and off by writing or deleting one desktop-entry file, and reads the
 * state back from that same file. Nothing is remembered between calls except the program path, so
 * an edit made by the user or a desktop shows in the next status(). Registering goes through the
 * policy check, then the quoting of the path, then the folder, then the file. The status depends
 * on whether the entry exists and is hidden, and otherwise on whether an entry could be written.
 */
#include "Foundation/LoginItemService.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Foundation/LoginItemPolicy.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FolderEntries.hpp"
#include "Platform/HomeFolder.hpp"
#include "Platform/PosixError.hpp"
#include "Settings/FileContents.hpp"
#include "Settings/UnicodeText.hpp"

namespace tarnwick {

namespace {

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// Hidden=true in the [Desktop Entry] group: the user (or a desktop) switched
// the entry off without deleting it.
bool isHidden(std::string_view text) {
    bool inEntryGroup = false;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a line feed ends at the text's size; start then passes the size and
        // the loop stops.
        const auto end = std::min(text.find('\n', start), text.size());
        const auto line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The whole header must match, so a Hidden key in another group, such as "[Desktop
            // Action New]", does not count.
            inEntryGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inEntryGroup || equals == std::string::npos) continue;
        // The first Hidden key in the group decides. Its value is compared exactly, so "True" or
        // "1" leaves the entry enabled.
        if (trimmed(std::string_view(line).substr(0, equals)) == "Hidden")
            return trimmed(std::string_view(line).substr(equals + 1)) == "true";
    }
    return false;
}

// The folder can be written, or made in a folder that can.
bool canWrite(std::string folder) {
    // Climbs to the nearest folder that exists. With ~/.config present and ~/.config/autostart
    // missing, the answer is whether ~/.config can be written and searched.
    for (;;) {
        sys::FileStatus status;
        if (sys::stat(folder, &status) == 0) {
            return (status.mode & S_IFMT) == S_IFDIR && sys::access(folder, W_OK | X_OK) == 0;
        }
        // Only a missing folder could still be made; with any other error, such as a file in the
        // middle of the path, climbing would prove nothing.
        if (errno != ENOENT) return false;
        const auto parent = FileContents::parentFolder(folder);
        // Ends the climb where there is no further parent, which would otherwise loop forever.
        if (parent == folder || parent == ".") return false;
        folder = parent;
    }
}

}  // namespace

LoginItemService::LoginItemService(std::string programPath) : programPath_(std::move(programPath)) {}

std::string LoginItemService::autostartFolder() {
    return sys::HomeFolder::configFolder() + "/autostart";
}

std::string LoginItemService::entryPath() { return autostartFolder() + "/" + entryName; }

LoginItemStatus LoginItemService::status() const {
    const auto path = entryPath();
    try {
        const auto bytes = FileContents::read(path);
        if (!isHidden(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
            return LoginItemStatus::enabled;
    } catch (const PosixError& error) {
        // There, but unreadable: it still starts the program at login.
        if (error.code() != ENOENT && error.code() != ENOTDIR) return LoginItemStatus::enabled;
    }
    // Reached for a missing entry and for a hidden one, so a hidden entry in a folder that cannot
    // be written reports notFound.
    return canWrite(autostartFolder()) ? LoginItemStatus::notRegistered : LoginItemStatus::notFound;
}

std::optional<std::string> LoginItemService::entryText(const std::string& programPath) {
    if (!UnicodeText::isValidUTF8(programPath)) return std::nullopt;
    // First the command-line quoting of one argument, then the escapes of a
    // desktop-entry string value; a path can then never add an argument, a
    // field code or a line of its own.
    std::string quoted = "\"";
    // Example: the path /a$b becomes "/a\$b" here, and the next loop doubles the backslash to give
    // "/a\\$b". A reader undoes the two layers in reverse, so the order of the loops matters. A
    // percent sign is doubled because a single one would start a field code.
    for (const char c : programPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string exec;
    for (const char c : quoted) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') exec += "\\\\";
        else if (c == '\n') exec += "\\n";
        else if (c == '\r') exec += "\\r";
        else if (c == '\t') exec += "\\t";
        else if (byte < 0x20 || byte == 0x7F) return std::nullopt;
        else exec += c;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarnwick\n"
           "Exec=" + exec + "\n"
           "Terminal=false\n";
}

void LoginItemService::registerItem() const {
    const auto path = entryPath();
    // Both refusals come before createFolders, so a program that cannot register leaves no new
    // folder behind.
    if (!LoginItemPolicy::canRegister(programPath_)) throw PosixError("register login item " + programPath_, ENOTSUP);
    const auto text = entryText(programPath_);
    if (!text) throw PosixError("register login item " + programPath_, EINVAL);
    FileContents::createFolders(autostartFolder());
    // The text has no Hidden key, so registering over a hidden entry enables it again.
    FileContents::writeAtomically(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

void LoginItemService::unregisterItem() const {
    const auto path = entryPath();
    // A missing file or folder already is the wanted result, so calling this twice succeeds.
    if (sys::unlink(path) != 0 && errno != ENOENT && errno != ENOTDIR)
        throw PosixError("unregister login item " + path, errno);
}

}  // namespace tarnwick
