#include "Settings/WalkExclusions.hpp"

#include "Foundation/TimeMachine.hpp"
#include "Platform/Trash.hpp"

namespace tarnwick {

namespace {

bool walkIsAscii(const std::string& text) {
    for (const unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Whether an excluded place can hold something below folder. For an ASCII
// place containment is byte comparison, so a place that neither holds the
// folder nor lies inside it holds nothing below it; a place spelled with
// other characters compares in canonical form and is always kept.
bool mayHoldBelow(const std::string& place, const std::string& folder) {
    return !walkIsAscii(place) || PathPolicy::contains(place, folder) || PathPolicy::contains(folder, place);
}

}  // namespace

WalkExclusions::WalkExclusions(const PathPolicy& policy, const std::string& root) : policy_(policy) {
    Level top;
    for (const std::string& place : policy.exclude)
        if (mayHoldBelow(place, root)) top.places.push_back(&place);
    if (!policy.excludeGlobs.empty()) {
        // The parts of an entry's path: the root's (its trailing empty part
        // gives way to the entry's name, as the walk adds no second "/"), then
        // one part per level.
        Glob::Path parts(root);
        if (!root.empty() && root.back() == '/') parts.parts.pop_back();
        for (const Glob& glob : policy.excludeGlobs) {
            globs_.push_back(&glob);
            Glob::Position at = glob.start();
            if (!glob.basenameOnly)
                for (const auto& part : parts.parts) at = glob.advance(at, part);
            top.positions.push_back(std::move(at));
        }
    }
    levels_.push_back(std::move(top));
}

bool WalkExclusions::isExcludedEntry(const std::string& path, std::string_view name, int level, bool isFolder) {
    const auto parent = static_cast<std::size_t>(level - 1);
    if (level < 1 || parent >= levels_.size()) return policy_.isExcludedEntry(path);
    if (TimeMachine::isBackupName(name)) return true;
    if (policy_.backupVolumes && policy_.backupVolumes->isBackupVolume(path)) return true;
    for (const std::string* place : levels_[parent].places)
        if (PathPolicy::contains(*place, path)) return true;
    if (isFolder && sys::Trash::isVolumeFolder(path)) return true;
    if (!globs_.empty()) {
        Glob::scalars(name, name_);
        for (std::size_t g = 0; g < globs_.size(); ++g)
            if (globs_[g]->matchesEntryAfter(levels_[parent].positions[g], name_)) return true;
    }
    if (isFolder) {
        if (levels_.size() <= parent + 1) levels_.resize(parent + 2);
        // Not a reference kept across the resize above.
        const Level& from = levels_[parent];
        Level& own = levels_[parent + 1];
        own.places.clear();
        for (const std::string* place : from.places)
            if (mayHoldBelow(*place, path)) own.places.push_back(place);
        own.positions.resize(globs_.size());
        for (std::size_t g = 0; g < globs_.size(); ++g)
            if (!globs_[g]->basenameOnly) own.positions[g] = globs_[g]->advance(from.positions[g], name_);
    }
    return false;
}

}  // namespace tarnwick
