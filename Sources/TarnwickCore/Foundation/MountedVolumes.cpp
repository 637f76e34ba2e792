/*
 * Reads the kernel's mount table and narrows it to the volumes a user may add. Parsing turns each
 * usable line into an entry and records every general reason against it as a flag bit. The filter
 * then needs only those bits and two tests passed in by the caller, so it can run on a made-up
 * table. The overload that takes a policy supplies the real table and the real tests.
 */
#include "Foundation/MountedVolumes.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "Platform/Volume.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/VolumeFacts.hpp"

namespace tarnwick {

namespace {

// File systems without a disk of their own: never a volume to add.
constexpr std::array<std::string_view, 24> pseudoTypes{
    "proc",      "sysfs",   "devtmpfs",  "devpts",      "tmpfs",    "ramfs",      "cgroup",     "cgroup2",
    "securityfs", "debugfs", "tracefs",   "pstore",      "bpf",      "mqueue",     "hugetlbfs",  "configfs",
    "fusectl",   "autofs",  "binfmt_misc", "efivarfs",  "nsfs",     "rpc_pipefs", "selinuxfs",  "squashfs"};

// Trees that belong to the system; removable media below /run/media are the
// user's.
constexpr std::array<std::string_view, 6> systemTrees{"/proc", "/sys", "/dev", "/boot", "/efi", "/snap"};

bool under(std::string_view path, std::string_view root) {
    // The prefix must end at a component boundary: "/dev/shm" is under "/dev", but "/development"
    // is not, as the character after the prefix is "e".
    return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

bool isSystemTree(std::string_view mountPoint) {
    for (auto tree : systemTrees) {
        if (under(mountPoint, tree)) return true;
    }
    // "/run/user/1000" is a system tree, while "/run/media/ann/disk" is not.
    return under(mountPoint, "/run") && !under(mountPoint, "/run/media");
}

// mountinfo writes blank, tab, line feed and backslash as "\" and three octal digits.
std::string decodeOctal(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash; one that starts no valid escape is copied as
        // it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // A first digit of at most 3 keeps the value within one byte: \377 is 192 + 56 + 7 =
            // 255. For \040 the sum is 0 + 32 + 0, a blank.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        // Blanks at the end of the line must not add an empty field.
        if (i == line.size()) break;
        const auto end = std::min(line.find(' ', i), line.size());
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

bool hasOption(std::string_view options, std::string_view option) {
    std::size_t start = 0;
    while (start <= options.size()) {
        const auto end = std::min(options.find(',', start), options.size());
        // Whole options are compared, so "rw,errors=remount-ro" does not have the option "ro".
        if (options.substr(start, end - start) == option) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::vector<MountEntry> MountedVolumes::mountTable() { return parseMountInfo(sys::mountInfoText()); }

std::vector<MountEntry> MountedVolumes::parseMountInfo(std::string_view text) {
    std::vector<MountEntry> table;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const auto parts = fields(text.substr(start, end - start));
        start = end + 1;
        // id, parent, device, root, mount point, mount options, optional
        // fields, "-", type, source, file-system options.
        if (parts.size() < 9) continue;
        // The number of optional fields varies, so the type can be found only from the "-". In "40
        // 28 8:17 / /mnt/data rw shared:5 - ext4 /dev/sdb1 rw" it stands at index 7 and the type
        // follows at 8. The size test above keeps begin() + 6 and the fixed indexes in range.
        const auto separator = std::find(parts.begin() + 6, parts.end(), std::string_view("-"));
        // The distance is 0 when there is no "-", and at least 3 when a type and a source follow
        // it.
        if (parts.end() - separator < 3) continue;
        MountEntry entry;
        entry.path = decodeOctal(parts[4]);
        entry.fstype = decodeOctal(separator[1]);
        // The file-system options may be missing, so the distance is tested before separator[3] is
        // read.
        const bool superReadOnly = parts.end() - separator >= 4 && hasOption(separator[3], "ro");
        if (hasOption(parts[5], "ro") || superReadOnly) entry.flags |= MountEntry::readOnly;
        if (entry.path == "/") entry.flags |= MountEntry::rootFileSystem;
        const bool pseudo = std::find(pseudoTypes.begin(), pseudoTypes.end(), entry.fstype) != pseudoTypes.end();
        if (pseudo || isSystemTree(entry.path)) entry.flags |= MountEntry::dontBrowse;
        table.push_back(std::move(entry));
    }
    return table;
}

std::vector<MountedVolume> MountedVolumes::addable(const PathPolicy& policy) {
    // The lambda holds the policy by reference, which is enough because the tests run only during
    // this call.
    return addable(
        mountTable(), [&policy](const std::string& path) { return policy.isExcluded(path); },
        [](const std::string& path) { return VolumeFacts::supportsCompression(path); });
}

std::vector<MountedVolume> MountedVolumes::addable(const std::vector<MountEntry>& table, const PathTest& isExcluded,
                                                   const PathTest& supportsCompression) {
    constexpr auto mask = MountEntry::readOnly | MountEntry::rootFileSystem | MountEntry::dontBrowse;
    std::vector<MountedVolume> volumes;
    for (const auto& entry : table) {
        // The flags are tested first, so neither test is called for a pseudo file system or a
        // system tree; the compression test runs last, on what remains.
        if ((entry.flags & mask) != 0) continue;
        if (isExcluded(entry.path)) continue;
        if (!supportsCompression(entry.path)) continue;
        const auto slash = entry.path.rfind('/');
        // "/media/ann/Disk" is named "Disk"; a path without a slash is its own name.
        volumes.push_back({entry.path, slash == std::string::npos ? entry.path : entry.path.substr(slash + 1)});
    }
    // Entries with equal paths also have equal names, so it does not matter that the sort is not
    // stable.
    std::sort(volumes.begin(), volumes.end(),
              [](const MountedVolume& a, const MountedVolume& b) { return a.path < b.path; });
    return volumes;
}

}  // namespace tarnwick
