/*
 * Finds files by volume and inode, working outwards from their old folders. run() drains the names
 * of the open folder, then the queue, and asks nextStage() for more folders only when both are
 * empty. A match moves its key from wanted_ to found_, which found() reads. Progress lives in
 * members, so a halted run() resumes at the next name.
 */
#include "Dedup/DedupMoveSearch.hpp"

#include <sys/stat.h>

#include "Platform/FolderNames.hpp"
#include "Platform/Sys.hpp"
#include "Platform/Volume.hpp"

namespace tarnwick {

namespace {

// "/a/b" gives "/a", "/a" gives "/", and "b" gives "."; "/" and "." give themselves, which
// nextStage() uses to stop there.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

DedupMoveSearch::DedupMoveSearch(const std::vector<DedupMapRow>& rows) {
    for (const auto& row : rows) {
        if (row.path.empty()) continue;
        wanted_.insert({row.dev, row.ino});
        // places_ and keys_ must grow together, since nextStage() pairs them by index.
        places_.emplace_back(folderOf(row.path), row.dev);
        keys_.push_back({row.dev, row.ino});
    }
    // Rows without a path count too: 100 rows allow 20000 + 16 * 100 = 21600 names.
    budget_ = baseNames + namesPerRow * rows.size();
}

void DedupMoveSearch::queue(const std::string& folder) {
    if (listed_.insert(folder).second) queue_.push_back(folder);
}

void DedupMoveSearch::nextStage() {
    ++stage_;
    for (std::size_t i = 0; i < places_.size(); ++i) {
        const auto& [folder, dev] = places_[i];
        if (stage_ == 1) {
            queue(folder);
            continue;
        }
        if (!wanted_.contains(keys_[i])) continue;
        const std::string parent = folderOf(folder);
        if (parent == folder) continue;
        if (stage_ == 2) {
            queue(parent);
            continue;
        }
        // A renamed folder keeps its device: only those folders can hold it.
        for (const auto& [sub, subDev] : subfolders_[parent])
            if (subDev == dev) queue(sub);
    }
}

void DedupMoveSearch::openFolder() {
    folder_ = queue_.front();
    queue_.pop_front();
    // A folder that cannot be listed counts as empty.
    names_ = sys::folderNames(folder_).value_or(std::vector<std::string>{});
    position_ = 0;
}

bool DedupMoveSearch::run(const std::function<bool()>& halt) {
    // Starts at zero on each call, so even a halt that always answers true lets 2000 names through
    // first.
    std::size_t sinceCheck = 0;
    for (;;) {
        if (wanted_.empty() || exhausted_) return true;
        if (position_ < names_.size()) {
            if (sinceCheck >= checkEvery) {
                if (halt && halt()) return false;
                sinceCheck = 0;
            }
            // Tested only with a name left to read, so using up the budget on the very last name
            // is not exhaustion.
            if (budget_ == 0) {
                exhausted_ = true;
                return true;
            }
            --budget_;
            ++namesRead_;
            ++sinceCheck;
            const std::string path = (folder_ == "/" ? "" : folder_) + "/" + names_[position_++];
            sys::FileStatus status;
            if (sys::lstat(path, &status) != 0) continue;
            if (S_ISREG(status.mode)) {
                const FileKey key{sys::volumeIdentity(status, path), status.ino};
                // With hard links, the first path met wins.
                if (wanted_.erase(key) > 0) found_.emplace(key, Found{path, status});
            } else if (S_ISDIR(status.mode)) {
                subfolders_[folder_].emplace_back(path, sys::volumeIdentity(status, path));
            }
            continue;
        }
        if (!queue_.empty()) {
            openFolder();
            continue;
        }
        if (stage_ >= 3) return true;
        nextStage();
    }
}

std::optional<DedupMoveSearch::Found> DedupMoveSearch::found(std::uint64_t volume, std::uint64_t ino) const {
    const auto it = found_.find({volume, ino});
    if (it == found_.end()) return std::nullopt;
    return it->second;
}

}  // namespace tarnwick
