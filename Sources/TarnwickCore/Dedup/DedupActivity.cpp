/*
 * Turns the kind of activity into display text or a fixed name; only the fields belonging to that
 * kind are read.
 */
#include "Dedup/DedupActivity.hpp"

#include "Foundation/CountFormatter.hpp"

namespace tarnwick {

std::string DedupActivity::displayText() const {
    switch (kind) {
    case Kind::walking:
        return "Mapping files… · " + CountFormatter::grouped(visited) + " checked";
    case Kind::checking:
        // Minutes are never grouped: 1500 stays 1500.
        if (!minutesLeft) return "Comparing files…";
        return "Comparing files… · About " + std::to_string(*minutesLeft) + " min left";
    case Kind::waiting:
        return reason;
    }
    // Reached only when kind holds none of the enumerators, since each case above returns; the
    // text is then empty.
    return {};
}

std::string DedupActivity::kindName(Kind kind) {
    switch (kind) {
    case Kind::walking: return "walking";
    case Kind::checking: return "checking";
    case Kind::waiting: return "waiting";
    }
    return {};
}

}  // namespace tarnwick
