#include <set>
#include <string>
#include <vector>

#include "Engine/Engine.hpp"
#include "Engine/WorkGate.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Platform/TreeBoundary.hpp"
#include "Settings/PathPolicy.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

std::string caseName(DedupOutcome::Kind kind) {
    switch (kind) {
        case DedupOutcome::Kind::replaced: return "replaced";
        case DedupOutcome::Kind::skipped: return "skipped";
        case DedupOutcome::Kind::blocked: return "blocked";
        case DedupOutcome::Kind::changedDuringOperation: return "changedDuringOperation";
        case DedupOutcome::Kind::differs: return "differs";
    }
    return {};
}

// Whether a walk of the watched and source folders meets the file at `path`
// as it is now: no symbolic link below the innermost of them that holds it
// leads out of it, as one swapped in for a folder since the check would.
bool walkMeetsNow(const std::vector<std::string>& roots, const std::vector<std::string>& sources,
                  const std::string& path) {
    const std::string* holder = nullptr;
    for (const auto* list : {&roots, &sources}) {
        for (const auto& root : *list)
            if (PathPolicy::contains(root, path) && (!holder || root.size() > holder->size())) holder = &root;
    }
    const auto slash = path.rfind('/');
    if (!holder || slash == std::string::npos) return true;
    return sys::TreeBoundary::reaches(*holder, slash == 0 ? "/" : path.substr(0, slash));
}

std::string keptText(const DedupOutcome& outcome) {
    std::string text = caseName(outcome.kind);
    if (outcome.kind == DedupOutcome::Kind::skipped || outcome.kind == DedupOutcome::Kind::blocked) {
        text += "(\"" + outcome.reason + "\")";
    }
    return text;
}

}  // namespace

bool Engine::automaticDedupAllowed() {
    Settings current;
    {
        std::lock_guard hold(stateLock_);
        if (stopRequested_) return false;
        current = settings_;
    }
    if (current.paused || current.dryRun || current.dedupMode != DedupMode::automatic) return false;
    if (!inActiveHours(current.activeHours, clock_->now())) return false;
    return !closedGate(false);
}

std::vector<DedupResult> Engine::replaceDuplicates(const std::vector<DedupPair>& pairs, bool storeReport) {
    return replaceDuplicates(pairs, storeReport, false);
}

std::vector<DedupResult> Engine::replaceDuplicates(const std::vector<DedupPair>& pairs, bool storeReport,
                                                   bool automatic) {
    std::vector<DedupResult> results;
    queue_->sync([&] {
        const std::vector<std::string> sources = dedupSources();
        const std::unordered_set<std::string> open = openPaths();
        for (const auto& pair : pairs) {
            const PathPolicy current = policy();
            DedupOutcome outcome;
            bool inSource = false;
            for (const auto& folder : sources) inSource = inSource || PathPolicy::contains(folder, pair.copy);
            if (automatic && !automaticDedupAllowed()) {
                outcome = DedupOutcome::skipped("automatic replacements paused");
            } else if (inSource) {
                outcome = DedupOutcome::skipped("copy is in a source folder");
            } else if (!current.isInScope(pair.copy)) {
                outcome = DedupOutcome::skipped("copy is out of scope");
            } else if (!walkMeetsNow(current.include, sources, pair.copy) ||
                       !walkMeetsNow(current.include, sources, pair.source)) {
                outcome = DedupOutcome::skipped("a link on its path leads out of the watched folders");
            } else if (open.count(pair.copy)) {
                outcome = DedupOutcome::skipped("copy is open in an app");
            } else {
                try {
                    outcome = ops_->replaceWithClone(pair.copy, pair.source, &current.rules, ports_.openFiles.get());
                } catch (...) {
                    outcome = DedupOutcome::skipped(errorText(std::current_exception()));
                }
            }
            if (outcome.kind == DedupOutcome::Kind::replaced) addDedupSaved(outcome.savedBytes);
            // Each outcome reaches the stored report as it comes: a run cut
            // short leaves a report that offers only what is left.
            if (storeReport) storeOutcome(pair.copy, outcome);
            if (outcome.kind == DedupOutcome::Kind::replaced) {
                log("duplicates: replaced " + pair.copy + " with a clone of " + pair.source + " (" +
                    std::to_string(outcome.savedBytes) + " bytes)");
            } else {
                log("duplicates: kept " + pair.copy + ": " + keptText(outcome));
            }
            results.push_back({pair.copy, pair.source, std::move(outcome)});
        }
    });

    notifyDedupChange();
    return results;
}

void Engine::storeOutcome(const std::string& copy, const DedupOutcome& outcome) {
    auto report = dedupReport();
    if (!report) return;
    if (outcome.kind == DedupOutcome::Kind::blocked) {
        report->block(copy, outcome.reason);
    } else if (outcome.kind == DedupOutcome::Kind::replaced ||
               (outcome.kind == DedupOutcome::Kind::skipped && outcome.reason == FileOperations::alreadyCloneReason)) {
        // A copy that already shares every block with its kept file, as one
        // whose replacement a crash cut short after the swap, frees nothing.
        report->remove({copy});
    } else {
        return;
    }
    saveDedupReport(*report);
}

void Engine::addDedupSaved(std::int64_t bytes) {
    const auto [count, saved] = dedupSavedTotals();
    try {
        store_->setMeta("dedup_saved_count", std::to_string(count + 1));
    } catch (const std::exception&) {
    }
    try {
        store_->setMeta("dedup_saved_bytes", std::to_string(saved + bytes));
    } catch (const std::exception&) {
    }
}

}  // namespace tarnwick
