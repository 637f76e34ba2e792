/*
 * Runs a sampled estimate in the background while dry run is on and keeps its progress in the
 * store's meta. maybeStepQuickEstimate claims the busy flag and queues a loop of timed steps;
 * saveQuickEstimate stores each step's report, and quickEstimate checks a stored one before
 * returning it. The scope built from the policy ties them together: a report for another scope is
 * neither saved nor returned. EstimateRun::run stands apart and drives a whole engine over a
 * scratch copy of the state.
 */
#include <chrono>

#include "Engine/Engine.hpp"
#include "Engine/QuickEstimateRun.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

constexpr double stepSeconds = 20;
const char* const reportKey = "quick_estimate";
// When the stored estimate finished; the report's own keys stay as they are.
const char* const finishedKey = "quick_estimate_done_at";

double systemNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<QuickEstimateReport> Engine::quickEstimate(const QuickEstimateScope& scope) {
    const auto text = store_->meta(reportKey);
    if (!text) return std::nullopt;
    auto report = QuickEstimateReport::decode(*text);
    if (!report || report->version != QuickEstimateReport::currentVersion) return std::nullopt;
    // A report without a scope cannot be matched to the policy, so it counts as absent.
    if (!report->scope || !(*report->scope == scope)) return std::nullopt;
    std::optional<std::int64_t> finishedAt;
    if (report->done) {
        if (auto stamp = store_->meta(finishedKey)) {
            try {
                // A stamp that does not parse leaves finishedAt empty, and isCurrent decides
                // without it.
                finishedAt = std::stoll(*stamp);
            } catch (const std::exception&) {
            }
        }
    }
    if (!report->isCurrent(finishedAt, nowSeconds())) return std::nullopt;
    return report;
}

std::optional<QuickEstimateReport> Engine::quickEstimate() { return quickEstimate(QuickEstimateScope(policy())); }

void Engine::saveQuickEstimate(const QuickEstimateReport& report) {
    // A run started under an older policy may still report; its result must not replace the one
    // for the current policy.
    if (!report.scope || !(*report.scope == QuickEstimateScope(policy()))) return;
    try {
        MetaChange change;
        change.upserts.emplace_back(reportKey, report.encode());
        if (report.done) {
            // The first save of a finished report fixes its finish time.
            const auto stored = store_->meta(reportKey);
            const auto before = stored ? QuickEstimateReport::decode(*stored) : std::nullopt;
            // Started at 100 and first saved as done at 500, a report saved again at 900 keeps
            // 500; one started at 600 gets a new stamp.
            if (!before || !before->done || before->startedAt != report.startedAt || !store_->meta(finishedKey)) {
                change.upserts.emplace_back(finishedKey, std::to_string(nowSeconds()));
            }
        } else {
            // An unfinished report must not inherit the finish time of an earlier one.
            change.deletes.push_back(finishedKey);
        }
        store_->applyMeta(change);
    } catch (const std::exception&) {
    }
}

bool Engine::quickEstimatePaused(const QuickEstimateScope& scope) {
    {
        std::lock_guard hold(stateLock_);
        if (stopRequested_ || settings_.paused || !settings_.dryRun) return true;
    }
    if (closedGate(true)) return true;
    // A changed policy pauses the old run, and a later maybeStepQuickEstimate replaces it.
    return !(QuickEstimateScope(policy()) == scope);
}

void Engine::maybeStepQuickEstimate() {
    {
        std::lock_guard hold(stateLock_);
        if (!settings_.dryRun) return;
    }
    std::shared_ptr<QuickEstimate> run;
    QuickEstimateScope scope;
    {
        // Held from the busy check until busy is set, so two callers cannot both queue a run.
        std::lock_guard hold(quick_.lock);
        const PathPolicy current = policy();
        scope = QuickEstimateScope(current);
        if (quick_.busy) return;
        if (auto stored = quickEstimate(scope); stored && stored->done) return;
        quick_.busy = true;
        // A run paused under the same scope is taken up where it stopped; a different scope starts
        // afresh.
        if (!(quick_.run && quick_.run->report().scope && *quick_.run->report().scope == scope)) {
            quick_.run = std::make_shared<QuickEstimate>(current, nowSeconds());
            log("quick estimate started");
        }
        run = quick_.run;
    }
    run->onProgress = [this](const QuickEstimateReport& report) { saveQuickEstimate(report); };
    // The lambda holds a bare this, so the engine must outlive the queued work.
    estimateQueue_->async([this, run, scope] {
        const auto pause = [this, &scope] { return quickEstimatePaused(scope); };
        bool done = false;
        for (;;) {
            // The deadline is an absolute time: a step begun at 1000.5 gets 1020.5.
            done = run->step(systemNow() + stepSeconds, pause);
            saveQuickEstimate(run->report());
            if (done || pause()) break;
        }
        {
            std::lock_guard hold(quick_.lock);
            // An unfinished run stays in place for the next call to resume.
            if (done && quick_.run == run) quick_.run.reset();
            quick_.busy = false;
        }
        if (done) {
            const auto& report = run->report();
            log("quick estimate done: " + std::to_string(report.files) + " files, " +
                std::to_string(report.samples) + " samples, " + ByteCountFormatter::fileSize(report.bytes) + " (" +
                std::to_string(report.bytes) + " bytes)");
        }
    });
}

bool Engine::quickEstimateBusy() {
    std::lock_guard hold(quick_.lock);
    return quick_.busy;
}

BatchSummary EstimateRun::run(const Settings& settings, const std::string& statePath,
                              std::shared_ptr<FileOperations> ops, std::int64_t limit, std::int64_t cooldownSeconds) {
    ScratchCopy scratch = StateStore::scratchCopy(statePath);
    BatchSummary summary;
    try {
        Engine engine(settings, scratch.store, std::move(ops), PlatformPorts::standard());
        engine.activateScan(true);
        summary = engine.processDue(limit, cooldownSeconds, true, false);
        engine.shutdown();
    } catch (...) {
        // Unwinding has already destroyed the engine here, so the store is let go before its files
        // are removed.
        scratch.store.reset();
        scratch.remove();
        throw;
    }
    scratch.store.reset();
    scratch.remove();
    return summary;
}

}  // namespace tarnwick
