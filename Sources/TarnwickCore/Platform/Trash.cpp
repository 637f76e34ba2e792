#include "Platform/Trash.hpp"

#include <fcntl.h>
#include <limits.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/HomeFolder.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Rename.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Volume.hpp"

namespace tarnwick::sys {

namespace {

std::string trashParent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string trashBaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct stat statOrThrow(const std::string& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        throw PosixError("stat " + path, errno);
    return st;
}

// Creates a folder the user alone may use, or accepts an existing one that
// is a real folder of the user (never a link planted by someone else). A
// folder it made is noted, so that a move that fails can take it away again.
void ensurePrivateFolder(const std::string& path, std::vector<std::string>& made) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        made.push_back(path);
        return;
    }
    if (errno != EEXIST) throw PosixError("mkdir " + path, errno);
    const auto st = statOrThrow(path, false);
    if (!S_ISDIR(st.st_mode)) throw PosixError("trash folder " + path, ENOTDIR);
    if (st.st_uid != ::geteuid()) throw PosixError("trash folder " + path, EPERM);
}

void ensureFolders(const std::string& path) {
    std::string built;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        built += "/" + part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) throw PosixError("mkdir " + built, errno);
    }
}

// The $topdir of the item's folder: the mount point the mount table lists
// for it, where a file manager looks for a volume's Trash. A btrfs subvolume
// that is no mount point has no Trash of its own. Without a mount table, the
// highest folder above on the same device.
std::string volumeTop(const std::string& folder) {
    if (const auto mount = mountOf(folder)) {
        const std::string& top = mount->path;
        if (top == "/" || folder == top || folder.compare(0, top.size() + 1, top + "/") == 0) return top;
    }
    std::string top = folder;
    while (!Trash::isVolumeTop(top)) top = trashParent(top);
    return top;
}

bool onOneMount(const std::string& a, const std::string& b) {
    const auto first = mountOf(a);
    const auto second = mountOf(b);
    return first && second && first->id == second->id;
}

// Takes away, newest first, the folders a failed move made and left empty.
void removeMadeFolders(const std::vector<std::string>& made) {
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) ::rmdir(folder->c_str());
}

std::string deletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::int64_t diskUsage(const std::string& folder) {
    std::vector<char> text(folder.begin(), folder.end());
    text.push_back('\0');
    char* paths[] = {text.data(), nullptr};
    FTS* walk = ::fts_open(paths, FTS_NOCHDIR | FTS_PHYSICAL | FTS_XDEV, nullptr);
    if (!walk) return 0;
    std::int64_t bytes = 0;
    // A file linked several times holds its blocks once, as du counts it.
    std::set<std::pair<dev_t, ino_t>> linked;
    while (FTSENT* ent = ::fts_read(walk)) {
        if (ent->fts_info == FTS_DP || ent->fts_info == FTS_DNR || ent->fts_info == FTS_NS || ent->fts_info == FTS_ERR)
            continue;
        if (!ent->fts_statp) continue;
        const struct stat& st = *ent->fts_statp;
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !linked.insert({st.st_dev, st.st_ino}).second) continue;
        bytes += static_cast<std::int64_t>(st.st_blocks) * 512;
    }
    ::fts_close(walk);
    return bytes;
}

// One line "size mtime name" per trashed folder; rewritten whole through a
// temporary file so that a reader never sees half a cache.
void noteDirectorySize(const std::string& trash, const std::string& name, std::int64_t bytes, std::int64_t infoTime) {
    const std::string cache = trash + "/directorysizes";
    std::string content;
    {
        std::ifstream in(cache);
        std::stringstream buffer;
        buffer << in.rdbuf();
        content = buffer.str();
    }
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += std::to_string(bytes) + " " + std::to_string(infoTime) + " " + Trash::percentEncoded(name) + "\n";
    const std::string temporary = cache + ".tarnwick-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), cache.c_str()) != 0) ::unlink(temporary.c_str());
}

// The item's path with the folders above it resolved: a link on the way
// (a folder linked into the home from another volume) must not make its
// target's folder pass for the top of a volume.
std::string realItemPath(const std::string& path) {
    std::string folder;
    if (resolvedPath(trashParent(path), &folder) != 0) throw PosixError("trash " + path, errno);
    return (folder == "/" ? "" : folder) + "/" + trashBaseName(path);
}

}  // namespace

std::string Trash::percentEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool Trash::isVolumeTop(const std::string& folder) {
    if (folder == "/") return true;
    struct stat own {};
    if (::stat(folder.c_str(), &own) != 0) return false;
    struct stat above {};
    // A parent that cannot be looked at ends the climb, as no item could be
    // renamed past it either.
    return ::stat(trashParent(folder).c_str(), &above) != 0 || above.st_dev != own.st_dev;
}

std::optional<std::string> Trash::volumeFolderHolding(const std::string& path) {
    const std::string uid = std::to_string(::geteuid());
    const std::string forms[] = {"/.Trash-" + uid, "/.Trash/" + uid};
    for (std::size_t at = path.find("/.Trash"); at != std::string::npos; at = path.find("/.Trash", at + 1)) {
        for (const std::string& form : forms) {
            const std::size_t end = at + form.size();
            if (path.compare(at, form.size(), form) != 0 || (end < path.size() && path[end] != '/')) continue;
            if (isVolumeTop(at == 0 ? "/" : path.substr(0, at))) return path.substr(0, end);
        }
    }
    return std::nullopt;
}

bool Trash::isVolumeFolder(const std::string& path) {
    const std::string uid = std::to_string(::geteuid());
    for (const std::string& form : {"/.Trash-" + uid, "/.Trash/" + uid}) {
        if (path.size() < form.size() || path.compare(path.size() - form.size(), form.size(), form) != 0) continue;
        const std::size_t at = path.size() - form.size();
        return isVolumeTop(at == 0 ? "/" : path.substr(0, at));
    }
    return false;
}

std::string Trash::homeFolder() { return HomeFolder::dataFolder() + "/Trash"; }

bool Trash::isTrashFolder(const std::string& path) { return path == homeFolder() || isVolumeFolder(path); }

namespace {

// The home Trash where it really is: a link the user made in place of it
// (a dotfile manager's) leads to the user's own folder; anything else at
// that name stays for ensurePrivateFolder to refuse.
std::string realHomeTrash() {
    const std::string home = Trash::homeFolder();
    struct stat link {};
    struct stat target {};
    std::string real;
    if (::lstat(home.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != ::geteuid()) return home;
    if (::stat(home.c_str(), &target) != 0 || !S_ISDIR(target.st_mode) || target.st_uid != ::geteuid()) return home;
    return resolvedPath(home, &real) == 0 ? real : home;
}

// The Trash for an item in `folder` (a real path, on `device`): the home
// Trash when the folder lies on the home Trash's mount, else the Trash at
// the top of the folder's mount. The item's folder decides, not the item: a
// btrfs subvolume has a device of its own, yet moves as a name of its folder.
std::string trashFolderFor(const std::string& folder, std::uint64_t device, std::vector<std::string>& made) {
    const std::string home = realHomeTrash();
    const std::string homeBase = trashParent(home);
    ensureFolders(homeBase);
    if (statOrThrow(homeBase, true).st_dev == device || onOneMount(homeBase, folder)) {
        ensurePrivateFolder(home, made);
        return home;
    }
    const std::string top = volumeTop(folder);
    const std::string prefix = top == "/" ? "" : top;
    const std::string uid = std::to_string(::geteuid());
    struct stat shared {};
    // An administrator's shared .Trash counts only when it is a real folder
    // with the sticky bit; otherwise every user keeps .Trash-UID.
    if (::lstat((prefix + "/.Trash").c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)) {
        const std::string mine = prefix + "/.Trash/" + uid;
        try {
            ensurePrivateFolder(mine, made);
            return mine;
        } catch (const PosixError&) {
        }
    }
    const std::string own = prefix + "/.Trash-" + uid;
    ensurePrivateFolder(own, made);
    return own;
}

}  // namespace

namespace {

std::string trashItemInto(const UniqueFd& folder, const std::string& path, const struct stat& item,
                          const std::string& trash, std::vector<std::string>& made);

// The item's name in the Trash for an attempt: the stem, ".N" from the second
// on, the extension. A name that leaves no room for ".trashinfo" within the
// longest name a folder holds is cut short between characters (a long
// extension goes first); Path= keeps the whole name for Restore.
std::string trashName(const std::string& stem, const std::string& extension, int attempt) {
    const std::string number = attempt == 1 ? "" : "." + std::to_string(attempt);
    constexpr std::size_t room = NAME_MAX - std::char_traits<char>::length(".trashinfo");
    std::string suffix = number + extension;
    if (stem.size() + suffix.size() <= room) return stem + suffix;
    if (suffix.size() > room / 2) suffix = number;
    std::size_t keep = std::min(stem.size(), room - suffix.size());
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    return stem.substr(0, keep) + suffix;
}

// Moves the item named by the path's last part in the open folder.
std::string trashItemFrom(const UniqueFd& folder, const std::string& path) {
    const std::string base = trashBaseName(path);
    struct stat item {};
    if (::fstatat(folder.get(), base.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) throw PosixError("stat " + path, errno);
    struct stat place {};
    if (::fstat(folder.get(), &place) != 0) throw PosixError("stat " + trashParent(path), errno);
    std::vector<std::string> made;
    try {
        return trashItemInto(folder, path, item, trashFolderFor(trashParent(path), place.st_dev, made), made);
    } catch (...) {
        // Only the rename knows whether the Trash can take the item (btrfs
        // renames a subvolume, never a file, between subvolumes): a Trash
        // made for an item that stays is taken away again.
        removeMadeFolders(made);
        throw;
    }
}

std::string trashItemInto(const UniqueFd& folder, const std::string& path, const struct stat& item,
                          const std::string& trash, std::vector<std::string>& made) {
    const std::string base = trashBaseName(path);
    ensurePrivateFolder(trash + "/files", made);
    ensurePrivateFolder(trash + "/info", made);
    const UniqueFd files(::open((trash + "/files").c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!files) throw PosixError("open " + trash + "/files", errno);

    const bool home = trash == Trash::homeFolder() || trash == realHomeTrash();
    std::string recorded = path;
    if (!home) {
        // Per-volume Trashes record the path relative to the volume's top.
        const std::string top = trash.substr(0, trash.rfind("/.Trash"));
        recorded = path.substr(top.size() + 1);
    }
    const std::string info =
        "[Trash Info]\nPath=" + Trash::percentEncoded(recorded) + "\nDeletionDate=" + deletionDate() + "\n";
    const auto dot = base.find('.', 1);
    const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : base.substr(dot);
    for (int attempt = 1; attempt < 10000; ++attempt) {
        const std::string name = trashName(stem, extension, attempt);
        const std::string infoPath = trash + "/info/" + name + ".trashinfo";
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw PosixError("create " + infoPath, errno);
        }
        // The error that stops the write (on a full volume, ENOSPC) is the
        // reason to give; a short write goes on with the rest.
        int writeError = 0;
        for (std::size_t done = 0; done < info.size() && writeError == 0;) {
            const ssize_t n = ::write(fd, info.data() + done, info.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                writeError = n == 0 ? EIO : errno;
            }
        }
        if (writeError == 0 && fullFsync(fd) != 0) writeError = errno;
        ::close(fd);
        if (writeError != 0) {
            ::unlink(infoPath.c_str());
            throw PosixError("write " + infoPath, writeError);
        }
        const std::string target = trash + "/files/" + name;
        if (renamexAt(folder.get(), base, files.get(), name, RENAME_EXCL) != 0) {
            const int error = errno;
            ::unlink(infoPath.c_str());
            if (error == EEXIST) continue;
            throw PosixError("rename " + path, error);
        }
        if (S_ISDIR(item.st_mode)) {
            struct stat infoStatus {};
            ::stat(infoPath.c_str(), &infoStatus);
            noteDirectorySize(trash, name, diskUsage(target), infoStatus.st_mtime);
        }
        return target;
    }
    throw PosixError("trash " + path, EEXIST);
}

}  // namespace

std::string Trash::move(const std::string& named) {
    if (named.empty() || named.front() != '/') throw PosixError("trash " + named, EINVAL);
    const std::string path = realItemPath(named);
    const int folder = ::open(trashParent(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw PosixError("trash " + path, errno);
    return trashItemFrom(UniqueFd(folder), path);
}

std::string Trash::moveWithoutLinks(const std::string& path) {
    if (path.empty() || path.front() != '/') throw PosixError("trash " + path, EINVAL);
    const int folder = openFolderWithoutLinks(trashParent(path));
    if (folder < 0) throw PosixError("trash " + path, errno);
    return trashItemFrom(UniqueFd(folder), path);
}

}  // namespace tarnwick::sys
