// Stand-ins until the engine's replacement and cleanup work land; each is
// removed by the change that builds the real call.
#include "Engine/Engine.hpp"

namespace tarnwick {

std::vector<DedupResult> Engine::replaceDuplicates(const std::vector<DedupPair>& pairs, bool) {
    std::vector<DedupResult> results;
    for (const auto& pair : pairs)
        results.push_back({pair.copy, pair.source, DedupOutcome::skipped("replacement is not available")});
    return results;
}

}  // namespace tarnwick
