#pragma once

#include <string>

namespace tarnwick {

// A watched or source folder whose volume cannot clone, and the kind of
// that volume as the mount table names it: its duplicates are not looked
// for, and every view says so in the same words.
struct DedupVolumeNote {
    std::string folder;
    std::string volumeKind;

    bool operator==(const DedupVolumeNote&) const = default;

    // The sentence, with the folder as the view shows it.
    std::string text(const std::string& shownFolder) const;
};

}  // namespace tarnwick
