/*
 * Recognises backup trees by name and finds the volume that holds a path, working on text alone
 * without looking at the disk. isBackupPath cuts the path into components and passes them to
 * isBackupName, which tries the fixed names first and then the stamped bundle form.
 */
#include "Foundation/TimeMachine.hpp"

namespace tarnwick {

const std::vector<std::string>& TimeMachine::fixedNames() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& names = *new std::vector<std::string>{"Backups.backupdb", ".MobileBackups",
                                                             "com.apple.TimeMachine.localsnapshots", ".timemachine"};
    return names;
}

const std::vector<std::string>& TimeMachine::bundleSuffixes() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& suffixes = *new std::vector<std::string>{"backup", "previous", "inProgress"};
    return suffixes;
}

bool TimeMachine::isBackupPath(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Empty components, from a leading or doubled slash, are skipped.
        if (end > start && isBackupName(path.substr(start, end - start))) return true;
        // After the last component this is one past the size, which ends the loop.
        start = end + 1;
    }
    return false;
}

bool TimeMachine::isBackupName(std::string_view name) {
    for (const auto& fixed : fixedNames()) {
        if (name == fixed) return true;
    }
    return isBundleName(name);
}

bool TimeMachine::isBundleName(std::string_view name) {
    constexpr std::size_t stampLength = 17;
    // Room for the stamp, the dot and at least one character of suffix; the indexing below relies
    // on it.
    if (name.size() < stampLength + 2) return false;
    const auto dot = name.find('.');
    // "2024-01-15-123456" has 17 characters, so the first dot must be at index 17.
    if (dot != stampLength) return false;
    const auto suffix = name.substr(dot + 1);
    bool known = false;
    for (const auto& candidate : bundleSuffixes()) {
        if (suffix == candidate) known = true;
    }
    if (!known) return false;
    for (std::size_t j = 0; j < stampLength; ++j) {
        const char c = name[j];
        // The dashes after year, month and day; the other places must be digits, and only this
        // shape is checked, not the calendar.
        if (j == 4 || j == 7 || j == 10) {
            if (c != '-') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::optional<std::string> TimeMachine::volumeRoot(std::string_view path, const std::vector<std::string>& mountPoints) {
    const std::string* best = nullptr;
    for (const auto& point : mountPoints) {
        if (point.empty() || point == "/" || !path.starts_with(point)) continue;
        // The match must end at a component border, so "/mnt/a" does not hold "/mnt/ab".
        if (path.size() != point.size() && path[point.size()] != '/') continue;
        // With "/mnt" and "/mnt/disk" both given, "/mnt/disk/x" belongs to the longer one.
        if (!best || point.size() > best->size()) best = &point;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace tarnwick
