/*
 * Adds up what was moved and words the outcome as one sentence, plus a second when items were
 * skipped.
 */
#include "Waste/WasteMoveResult.hpp"

#include "Foundation/ByteCountFormatter.hpp"

namespace tarnwick {

std::int64_t WasteMoveResult::movedBytes() const {
    std::int64_t sum = 0;
    for (const auto& m : moved) sum += m.bytes;
    return sum;
}

std::string WasteMoveResult::summary() const {
    // Just a count of 1 drops the "s": nothing moved reads "Moved 0 items".
    std::string text = "Moved " + std::to_string(moved.size()) + " item" + (moved.size() == 1 ? "" : "s") +
                       " to the Trash (" + ByteCountFormatter::fileSize(movedBytes()) + ").";
    if (!skipped.empty()) text += " Skipped " + std::to_string(skipped.size()) + ".";
    return text;
}

}  // namespace tarnwick
