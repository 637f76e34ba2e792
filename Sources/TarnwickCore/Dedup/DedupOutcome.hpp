#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tarnwick {

// How the replacement of one copy by a clone of its source ended.
struct DedupOutcome {
    enum class Kind { replaced, skipped, blocked, changedDuringOperation, differs };

    Kind kind = Kind::skipped;
    std::int64_t savedBytes = 0;  // replaced: what the old copy occupied
    std::string reason;           // skipped, blocked

    static DedupOutcome replaced(std::int64_t savedBytes) { return {Kind::replaced, savedBytes, {}}; }
    static DedupOutcome skipped(std::string reason) { return {Kind::skipped, 0, std::move(reason)}; }
    static DedupOutcome blocked(std::string reason) { return {Kind::blocked, 0, std::move(reason)}; }
    static DedupOutcome changedDuringOperation() { return {Kind::changedDuringOperation, 0, {}}; }
    static DedupOutcome differs() { return {Kind::differs, 0, {}}; }

    bool operator==(const DedupOutcome&) const = default;
};

}  // namespace tarnwick
