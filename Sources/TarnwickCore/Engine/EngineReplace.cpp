/*
 * Replaces duplicate copies with clones of their sources and keeps the stored totals and report in
 * step, even across a stop. replaceDuplicates works on queue_: it settles the note a stopped run
 * left, then checks each pair, writes a note under replacingKey and calls fileWork_.replace.
 * recordOutcome then removes the note in the same write that stores the result. There is one key
 * for the note, so an old one must be settled before the next replacement overwrites it.
 * dedupReportAsReplaced applies a leftover note to a loaded report without writing anything.
 */
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine/Engine.hpp"
#include "Engine/WorkGate.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Foundation/OpenFilesUnknown.hpp"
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
    // The longest folder that contains the path wins: with /a and /a/b listed, /a/b/c/f is judged
    // from /a/b.
    const std::string* holder = nullptr;
    for (const auto* list : {&roots, &sources}) {
        for (const auto& root : *list)
            if (PathPolicy::contains(root, path) && (!holder || root.size() > holder->size())) holder = &root;
    }
    const auto slash = path.rfind('/');
    // A path that no listed folder holds passes, as there is no boundary to test it against.
    if (!holder || slash == std::string::npos) return true;
    // The parent folder is tested, not the file itself; a file directly under the root has "/" as
    // its parent.
    return sys::TreeBoundary::reaches(*holder, slash == 0 ? "/" : path.substr(0, slash));
}

// Only skipped and blocked carry a reason, as in skipped("copy is open in an app"); other kinds
// give the bare name.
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
    // Asked last, because closedGate also stores its reason and may log a pause or resume. The
    // lock above is released by then, as closedGate takes it too.
    return !closedGate(false);
}

std::vector<DedupResult> Engine::replaceDuplicates(const std::vector<DedupPair>& pairs, bool storeReport) {
    return replaceDuplicates(pairs, storeReport, false, nullptr);
}

std::vector<DedupResult> Engine::replaceDuplicates(const std::vector<DedupPair>& pairs, bool storeReport,
                                                   bool automatic, DedupReport* working) {
    std::vector<DedupResult> results;
    // The work fills results by reference, so the call has to wait for it to end.
    queue_->sync([&] {
        const std::optional<SettledReplacement> settled = settleInterruptedReplacement();
        const std::vector<std::string> sources = dedupSources();
        std::unordered_set<std::string> open;
        std::optional<std::string> openUnknown;
        try {
            open = openPaths();
        } catch (const OpenFilesUnknown& error) {
            // Without a list of open files no copy can be shown to be closed, so each pair that
            // gets as far as that check is skipped with this text.
            openUnknown = error.what();
        }
        for (const auto& pair : pairs) {
            if (settled && settled->copy == pair.copy && settled->source == pair.source) {
                // Replaced by the run that stopped; counted as it was settled.
                DedupOutcome outcome = DedupOutcome::replaced(settled->bytes);
                // Settling changed the stored report and totals; the caller's working report is a
                // separate object and needs the copy taken out here.
                if (working) takeOutcome(*working, pair.copy, outcome, true);
                results.push_back({pair.copy, pair.source, std::move(outcome)});
                continue;
            }
            // Policy and permission are asked again for each pair, so a pause or a changed setting
            // takes effect within a batch. The sources and open files are read once per batch.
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
            } else if (openUnknown) {
                outcome = DedupOutcome::skipped(*openUnknown);
            } else if (open.count(pair.copy)) {
                outcome = DedupOutcome::skipped("copy is open in an app");
            } else {
                // Has to come before the replacement: after a stop this note is what tells the
                // next run which pair to examine.
                noteReplacing(pair, automatic);
                try {
                    // The function is copied under the lock and called outside it, so stateLock_
                    // is not held during the file work.
                    const auto replace = [this] {
                        std::lock_guard hold(stateLock_);
                        return fileWork_.replace;
                    }();
                    outcome = replace(pair.copy, pair.source, &current.rules, ports_.openFiles.get());
                } catch (...) {
                    // A failure becomes a skip of this pair, and the batch goes on.
                    outcome = DedupOutcome::skipped(errorText(std::current_exception()));
                }
            }
            recordOutcome(pair.copy, outcome, storeReport, working);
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

// Returns whether the report changed and so needs storing. A blocked copy is marked with its
// reason, a replaced one or an existing clone leaves the list, and other outcomes change nothing.
// With counts set, replacements of 4096 and 8192 bytes add 2 to replacedCount and 12288 to
// replacedBytes.
bool Engine::takeOutcome(DedupReport& report, const std::string& copy, const DedupOutcome& outcome, bool counts) {
    if (outcome.kind == DedupOutcome::Kind::blocked) {
        report.block(copy, outcome.reason);
        return true;
    }
    if (outcome.kind == DedupOutcome::Kind::replaced ||
        (outcome.kind == DedupOutcome::Kind::skipped && outcome.reason == FileOperations::alreadyCloneReason)) {
        // A copy that already shares every block with its kept file frees nothing.
        if (counts && outcome.kind == DedupOutcome::Kind::replaced) {
            report.replacedCount += 1;
            report.replacedBytes += outcome.savedBytes;
        }
        report.remove({copy});
        return true;
    }
    return false;
}

void Engine::noteReplacing(const DedupPair& pair, bool automatic) {
    std::int64_t bytes = 0;
    try {
        // Read before the copy is replaced, as settling counts this figure after a stop.
        // Unreadable facts leave 0: the replacement is then counted with no bytes.
        bytes = FileFacts::read(pair.copy).reclaimableBytes();
    } catch (const std::exception&) {
    }
    const nlohmann::json note = {{"copy", pair.copy}, {"source", pair.source}, {"bytes", bytes}, {"automatic", automatic}};
    try {
        store_->setMeta(replacingKey, note.dump());
    } catch (const std::exception&) {
    }
}

// Adds to the change but writes nothing. With 3 replacements and 1000 bytes stored, 500 more gives
// 4 and 1500. The totals come from the store, so a second call on the same change would start from
// 3 again.
void Engine::countReplacement(MetaChange& change, std::int64_t bytes) {
    const auto [count, saved] = dedupSavedTotals();
    change.upserts.push_back({"dedup_saved_count", std::to_string(count + 1)});
    change.upserts.push_back({"dedup_saved_bytes", std::to_string(saved + bytes)});
}

void Engine::recordOutcome(const std::string& copy, const DedupOutcome& outcome, bool storeReport,
                           DedupReport* working) {
    // The totals, the report and the end of the replacement's note go in one
    // write: a stop leaves all of them or none, and the note then tells the
    // next run what became of the copy.
    MetaChange change;
    change.deletes.push_back(replacingKey);
    if (outcome.kind == DedupOutcome::Kind::replaced) {
        countReplacement(change, outcome.savedBytes);
    }
    // A working report takes precedence over storeReport and is the one whose replaced counters
    // grow; the stored report only has the copy removed or marked.
    if (working) {
        if (takeOutcome(*working, copy, outcome, true)) change.upserts.push_back({"dedup_report", working->stored().json()});
    } else if (storeReport) {
        auto report = dedupReport();
        if (report && takeOutcome(*report, copy, outcome, false))
            change.upserts.push_back({"dedup_report", report->stored().json()});
    }
    try {
        store_->applyMeta(change);
    } catch (const std::exception&) {
    }
}

// Returns nullopt when there is no note, it cannot be loaded, or the journal still holds the
// operation. Otherwise completed tells whether the files show that the replacement took place.
std::optional<Engine::InterruptedReplacement> Engine::interruptedReplacement() {
    std::optional<std::string> text;
    try {
        text = store_->meta(replacingKey);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    InterruptedReplacement found;
    try {
        const auto json = nlohmann::json::parse(*text);
        found.note = {json.at("copy").get<std::string>(), json.at("source").get<std::string>(),
                      json.at("bytes").get<std::int64_t>()};
        found.automatic = json.at("automatic").get<bool>();
    } catch (const std::exception&) {
        // Drops half-read fields. The empty copy skips the checks below, and the result still lets
        // settling delete the unreadable note.
        found = {};
    }
    const SettledReplacement& note = found.note;
    if (!note.copy.empty()) {
        // A replacement the journal still holds is the recovery's to settle
        // first: until then the files are not what they will be.
        const auto pending = [this] {
            std::lock_guard hold(stateLock_);
            return fileWork_.pending;
        }();
        for (const auto& entry : pending())
            if (entry.kind == JournalEntry::Kind::dedup && entry.path == note.copy) return std::nullopt;
    }
    try {
        if (!note.copy.empty()) {
            const FileFacts copy = FileFacts::read(note.copy);
            const FileFacts source = FileFacts::read(note.source);
            // Different inodes rule out two names of one file. Equal sizes, one shared nonzero
            // clone ID and shared blocks together mark the copy as a clone of the source.
            found.completed = copy.ino != source.ino && copy.size == source.size && copy.cloneID != 0 &&
                              copy.cloneID == source.cloneID && copy.sharesBlocks();
        }
    } catch (const std::exception&) {
    }
    return found;
}

std::optional<DedupReport> Engine::dedupReportAsReplaced() {
    // The report before the note: a run writing its outcome in between then
    // leaves the copy listed, never taken out twice.
    auto report = dedupReport();
    if (!report) return report;
    const auto interrupted = interruptedReplacement();
    if (interrupted && interrupted->completed)
        takeOutcome(*report, interrupted->note.copy, DedupOutcome::replaced(interrupted->note.bytes),
                    interrupted->automatic);
    return report;
}

// Returns the note only if the replacement was completed and its count was stored; the caller then
// reports that pair as replaced without doing it again. An uncompleted one just loses its note,
// and its pair is handled like any other.
std::optional<Engine::SettledReplacement> Engine::settleInterruptedReplacement() {
    const auto interrupted = interruptedReplacement();
    if (!interrupted) return std::nullopt;
    const SettledReplacement& note = interrupted->note;
    MetaChange change;
    change.deletes.push_back(replacingKey);
    if (interrupted->completed) {
        // Totals, report and note removal share one write, so a stop here cannot make the next run
        // count the same replacement twice.
        countReplacement(change, note.bytes);
        auto report = dedupReport();
        if (report && takeOutcome(*report, note.copy, DedupOutcome::replaced(note.bytes), interrupted->automatic))
            change.upserts.push_back({"dedup_report", report->stored().json()});
    }
    try {
        store_->applyMeta(change);
    } catch (const std::exception&) {
        // Nothing was counted, so the pair must not be reported as settled.
        return std::nullopt;
    }
    if (!interrupted->completed) return std::nullopt;
    log("duplicates: replaced " + note.copy + " with a clone of " + note.source + " (" + std::to_string(note.bytes) +
        " bytes) before the last run stopped");
    return note;
}

}  // namespace tarnwick
