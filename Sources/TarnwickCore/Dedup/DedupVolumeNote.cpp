/*
 * Builds the notice from the volume kind and the caller's spelling of the folder, not the stored
 * one.
 */
#include "Dedup/DedupVolumeNote.hpp"

namespace tarnwick {

std::string DedupVolumeNote::text(const std::string& shownFolder) const {
    return "Duplicates are not looked for in " + shownFolder + ": its volume (" + volumeKind +
           ") cannot share copies, as it has no copy-on-write clones.";
}

}  // namespace tarnwick
