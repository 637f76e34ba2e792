/*
 * Turns the state of one file into a verdict by a chain of checks, where the first that settles
 * the matter returns. Holds come first, before the file is touched; then its facts, the rules and
 * the gate; then age, cool-down and open state; and last its content. The verdict is filled in
 * along the way, so an early answer carries what was found up to then and later fields keep their
 * defaults. Stored state is reached through Facts, which also receives each ratio found.
 */
#include "Engine/FileDecision.hpp"

#include <cerrno>

#include "Engine/Engine.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/FormatKnowledge.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStamp.hpp"
#include "Platform/PosixError.hpp"
#include "Settings/Eligibility.hpp"

namespace tarnwick {

namespace {

using Verdict = FileDecision::Verdict;
using Kind = FileDecision::Kind;

// The verdict is taken by value and returned with what it already holds, so facts and rules read
// before the hold stay in the answer. The two functions below do the same.
Verdict heldVerdict(Verdict verdict, FileDecision::Hold hold, std::int64_t until) {
    verdict.kind = Kind::held;
    verdict.hold = hold;
    verdict.until = until;
    return verdict;
}

Verdict endedVerdict(Verdict verdict, Kind kind, std::string reason = {}) {
    verdict.kind = kind;
    verdict.reason = std::move(reason);
    return verdict;
}

Verdict compressVerdict(Verdict verdict, double ratio) {
    verdict.kind = Kind::compress;
    verdict.ratio = ratio;
    return verdict;
}

}  // namespace

std::optional<std::string> FileDecision::passingCondition(SkipReason reason, const std::string& path) {
    if (reason == SkipReason::lowDiskSpace || reason == SkipReason::partlyRewritten) return toString(reason);
    // A file that is not writable counts as a passing condition only when writeRefused() does not
    // blame the file itself; otherwise decide() makes it a skip.
    if (reason == SkipReason::notWritable && !Eligibility::writeRefused(path)) return "read-only volume";
    return std::nullopt;
}

FileDecision::Verdict FileDecision::decide(const std::string& path, std::int64_t now, const PathPolicy& policy,
                                           bool checkCooldown, const FormatLearner& learner, Facts& facts) {
    Verdict verdict;
    // A file in the hot queue waits for its row; one out of it, for its back-off.
    const std::int64_t backoff = facts.backoffUntil(path);
    // A hold ends at its time, not after it: with a back-off until 100 the file is held at 99 and
    // goes on at 100.
    if (backoff > now) return heldVerdict(verdict, Hold::backoff, backoff);
    const auto row = facts.hotRow(path);
    if (row && row->deferUntil > now) return heldVerdict(verdict, Hold::queue, row->deferUntil);
    const std::int64_t folderBackoff = facts.directoryBackoffUntil(path);
    if (folderBackoff > now) return heldVerdict(verdict, Hold::directoryBackoff, folderBackoff);

    // The rules and the settings are read anew for each file; the gate's
    // answer stands while the file keeps its stamp.
    const Eligibility gate{policy.minSize};
    // Facts handed over here have been through the gate, so neither reading them nor asking the
    // gate is repeated below.
    const std::optional<FileFacts> passed = facts.checkedAhead(path, gate);
    if (passed) {
        verdict.facts = *passed;
    } else {
        try {
            verdict.facts = FileFacts::read(path);
        } catch (const PosixError& error) {
            // No call can name such a file: it is passed by, and said so.
            if (error.code() == ENAMETOOLONG) return endedVerdict(verdict, Kind::skip, "pathTooLong");
            return endedVerdict(verdict, Kind::gone);
        } catch (const std::exception&) {
            return endedVerdict(verdict, Kind::gone);
        }
        // The earlier facts replace those just read, so the rules, the gate and the age check
        // judge the file as it was before the snapshot.
        if (auto earlier = facts.beforeSnapshot(path, verdict.facts)) verdict.facts = *earlier;
    }
    verdict.rules = policy.rules.effective(path, verdict.facts.size, verdict.facts.mode);
    // A skip rule is answered before the gate, so its reason wins when both would refuse the file.
    if (verdict.rules.skip) return endedVerdict(verdict, Kind::skip, "skip rule");
    if (auto reason = passed ? std::nullopt : gate.skipReason(verdict.facts, path)) {
        if (auto condition = passingCondition(*reason, path)) return endedVerdict(verdict, Kind::retry, *condition);
        return endedVerdict(verdict, Kind::skip, toString(*reason));
    }
    if (auto until = Engine::ageDeferral(verdict.facts.mtimeSec, now, verdict.rules)) {
        return heldVerdict(verdict, Hold::age, *until);
    }
    if (checkCooldown) {
        // The time the file became hot is passed on only if it has a row; otherwise the
        // modification time stands alone.
        const std::int64_t ready = verdict.rules.cooldownReadyAt(
            verdict.facts.mtimeSec, row ? std::optional<std::int64_t>(row->hotAt) : std::nullopt);
        if (now < ready) return heldVerdict(verdict, Hold::cooldown, ready);
    }
    if (facts.isOpen(path)) return endedVerdict(verdict, Kind::open);

    const auto first = Engine::firstBytes(path, Engine::formatBytes);
    if (!first) return endedVerdict(verdict, Kind::unreadable);
    verdict.threshold = verdict.rules.ratioThreshold;
    // The threshold goes into the key only when a rule sets its own, so what is learned under that
    // limit can be kept apart from the general one.
    verdict.classKey = FormatLearner::classKey(
        path, verdict.rules.ownThreshold ? std::optional<double>(verdict.threshold) : std::nullopt);
    if (FormatKnowledge::looksCompressed(path, *first)) {
        // A compressed format counts as a ratio of 1.0, no gain, without a sample being read.
        facts.learn(verdict.classKey, 1.0, verdict.threshold);
        return endedVerdict(verdict, Kind::skip, toString(SkipReason::incompressible));
    }

    verdict.learned = facts.classStats(verdict.classKey);
    switch (learner.verdictOf(verdict.learned, verdict.threshold)) {
        // A learned class is answered with its mean ratio and the file is not sampled. This relies
        // on verdictOf() giving compressible only when there are statistics.
        case FormatLearner::Verdict::compressible: return compressVerdict(verdict, verdict.learned->meanRatio);
        case FormatLearner::Verdict::incompressible:
            // A file chosen as a probe falls through to the sample, so a class judged
            // incompressible can still be measured anew.
            if (!facts.probes(verdict.classKey)) return endedVerdict(verdict, Kind::skip, toString(SkipReason::incompressible));
            break;
        case FormatLearner::Verdict::unknown: break;
    }

    std::optional<double> ratio;
    {
        sys::UniqueFd fd(Engine::openCandidate(path));
        if (!fd) return endedVerdict(verdict, Kind::unreadable);
        try {
            sys::FileStamp stamp;
            if (sys::fstamp(fd.get(), &stamp) != 0) throw PosixError("fstat", errno);
            // The stamp comes from the open descriptor, so an earlier sample is matched against
            // the very file that would be read now.
            verdict.sampled = facts.sampledAhead(path, stamp);
            ratio = verdict.sampled ? std::optional(verdict.sampled->ratio())
                                    : FileOperations::sampleRatio(fd.get(), stamp, &verdict.sampled);
        } catch (const std::exception&) {
            ratio.reset();
            // Both are cleared, so a failed reading leaves no sample without a ratio.
            verdict.sampled.reset();
        }
    }
    if (!ratio) return endedVerdict(verdict, Kind::unreadable);
    // Learned before the comparison, so refused files count towards the class as well as accepted
    // ones.
    facts.learn(verdict.classKey, *ratio, verdict.threshold);
    // The limit itself still passes: with a threshold of 0.9, a ratio of 0.95 is skipped and 0.9
    // is compressed.
    if (*ratio > verdict.threshold) return endedVerdict(verdict, Kind::skip, toString(SkipReason::incompressible));
    return compressVerdict(verdict, *ratio);
}

}  // namespace tarnwick
