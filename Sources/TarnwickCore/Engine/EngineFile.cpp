#include <cerrno>
#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "Engine/Engine.hpp"
#include "Foundation/FormatKnowledge.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Settings/Eligibility.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

constexpr std::int64_t minSavedBytes = Eligibility::minSavedBytes;
constexpr std::int64_t allocationUnit = 4096;

template <class Write>
void bestEffort(Write write) {
    try {
        write();
    } catch (const std::exception&) {
        // Store writes of one file are best effort; the file stays or goes as the store left it.
    }
}

}  // namespace

std::string Engine::skipText(const std::string& path, std::optional<SkipReason> reason) const {
    if (!reason) return "skipped";
    // A missing clone has a cause the user can act on: say which.
    if (*reason == SkipReason::noCloneSupport && ops_) {
        if (auto volume = Eligibility::volumeReason(path, ops_->journal().directory())) return toString(*volume);
    }
    return toString(*reason);
}

int Engine::openCandidate(const std::string& path) {
    // A named pipe or a device put in the file's place must not block the
    // engine queue in open or read, and a link must not lead elsewhere.
    const int fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    sys::FileStatus status;
    if (sys::fstat(fd, &status) != 0) {
        const int error = errno;
        sys::close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(status.mode)) {
        sys::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::optional<std::vector<std::uint8_t>> Engine::firstBytes(const std::string& path, std::size_t count) {
    sys::UniqueFd fd(openCandidate(path));
    if (!fd) return std::nullopt;
    std::vector<std::uint8_t> bytes(count);
    ssize_t got = -1;
    do {
        got = sys::pread(fd.get(), bytes.data(), bytes.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

std::optional<std::int64_t> Engine::ageDeferral(std::int64_t mtime, std::int64_t now, const Effective& rules) {
    const double seconds = std::trunc(rules.minAgeDays * 86400.0);
    if (!(seconds > 0)) return std::nullopt;
    std::int64_t ready = 0;
    const std::int64_t age =
        seconds >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(seconds);
    if (__builtin_add_overflow(mtime, age, &ready)) ready = std::numeric_limits<std::int64_t>::max();
    if (now < ready) return ready;
    return std::nullopt;
}

Engine::Result Engine::skip(const std::string& path, std::string why) {
    bestEffort([&] { store_->forget(path); });
    recentSkips_.note(path);
    return Result::skipped(std::move(why));
}

Engine::Result Engine::unreadable(const std::string& path, std::int64_t now) {
    try {
        if (store_->noteUnreadable(path, now, unreadableTries)) {
            log("skipped " + path + ": unreadable after " + std::to_string(unreadableTries) + " tries");
            return Result::skipped("unreadable");
        }
    } catch (const std::exception&) {
    }
    return Result::deferred();
}

Engine::Result Engine::handle(const std::string& path, const std::unordered_set<std::string>& open, bool dry,
                              const PathPolicy& policy, bool ruleCooldown) {
    const std::int64_t now = nowSeconds();

    FileFacts facts;
    try {
        facts = FileFacts::read(path);
    } catch (const std::exception&) {
        // Gone (or no longer reachable): no trace of it stays in the store.
        bestEffort([&] { store_->remove(path); });
        return Result::skipped("gone");
    }

    const Effective rules = policy.rules.effective(path, facts.size, facts.mode);
    if (rules.skip) return skip(path, "skip rule");
    if (auto reason = Eligibility{policy.minSize}.skipReason(facts, path)) return skip(path, toString(*reason));

    if (auto until = ageDeferral(facts.mtimeSec, now, rules)) {
        bestEffort([&] { store_->deferUntil(path, *until); });
        return Result::deferred();
    }

    if (ruleCooldown) {
        std::optional<HotState> row;
        try {
            std::lock_guard hold(store_->lock());
            row = store_->_hotRow(path);
        } catch (const std::exception&) {
        }
        const std::int64_t ready =
            rules.cooldownReadyAt(facts.mtimeSec, row ? std::optional<std::int64_t>(row->hotAt) : std::nullopt);
        if (now < ready) {
            bestEffort([&] { store_->hold(path, facts.mtimeSec, ready); });
            return Result::deferred();
        }
    }

    if (open.contains(path)) {
        bestEffort([&] { store_->retryLater(path, now); });
        return Result::deferred();
    }

    const auto first = firstBytes(path, formatBytes);
    if (!first) return unreadable(path, now);

    const double threshold = rules.ratioThreshold;
    const std::string key =
        FormatLearner::classKey(path, rules.ownThreshold ? std::optional<double>(threshold) : std::nullopt);

    if (FormatKnowledge::looksCompressed(path, *first)) {
        bestEffort([&] { learner_.record(key, 1.0, threshold); });
        return skip(path, toString(SkipReason::incompressible));
    }

    std::optional<FormatLearner::ClassStats> stats;
    try {
        stats = learner_.stats(key);
    } catch (const std::exception&) {
    }
    switch (learner_.verdictOf(stats, threshold)) {
        case FormatLearner::Verdict::compressible:
            if (dry) return estimate(path, facts, stats->meanRatio);
            return compress(path, facts, stats->meanRatio, policy, threshold, now);
        case FormatLearner::Verdict::incompressible: {
            bool sample = true;
            try {
                sample = learner_.shouldSample(key);
            } catch (const std::exception&) {
            }
            if (!sample) return skip(path, toString(SkipReason::incompressible));
            break;
        }
        case FormatLearner::Verdict::unknown:
            break;
    }

    std::optional<double> ratio;
    {
        sys::UniqueFd fd(openCandidate(path));
        if (!fd) return unreadable(path, now);
        try {
            ratio = ops_->sampleRatio(fd.get(), facts.size);
        } catch (const std::exception&) {
            ratio.reset();
        }
    }
    if (!ratio) return unreadable(path, now);

    bestEffort([&] { learner_.record(key, *ratio, threshold); });
    if (*ratio > threshold) return skip(path, toString(SkipReason::incompressible));
    if (dry) return estimate(path, facts, *ratio);
    return compress(path, facts, *ratio, policy, threshold, now);
}

Engine::Result Engine::estimate(const std::string& path, const FileFacts& facts, double ratio) {
    const double raw = std::trunc(ratio * static_cast<double>(facts.size));
    std::int64_t compressedSize = raw >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() - allocationUnit
                                                : static_cast<std::int64_t>(std::max(raw, 0.0));
    compressedSize = (compressedSize + allocationUnit - 1) / allocationUnit * allocationUnit;
    const std::int64_t saving = facts.reclaimableBytes() - compressedSize;
    bestEffort([&] { store_->forget(path); });
    if (saving < minSavedBytes) {
        recentSkips_.note(path);
        return Result::skipped(toString(SkipReason::notWorthIt));
    }
    return Result::estimated(EstimatedFile{facts.dev, facts.ino, facts.size,
                                           facts.mtimeSec * 1'000'000'000 + facts.mtimeNsec, saving, path});
}

Engine::Result Engine::compress(const std::string& path, const FileFacts& facts, double ratio,
                                const PathPolicy& policy, double threshold, std::int64_t now) {
    CompressOptions options;
    options.dryRun = false;
    options.maxSampleRatio = threshold;
    options.minSavedBytes = minSavedBytes;
    options.eligibility = Eligibility{policy.minSize};
    options.checkHeadroom = true;
    options.headroomMargin = headroomMargin();
    // Compressibility is decided already.
    options.skipSample = true;

    std::function<OperationOutcome(const std::string&, const CompressOptions&)> work;
    {
        std::lock_guard hold(stateLock_);
        work = fileWork_.compress;
    }

    try {
        // Takes the journal lock for this one call when the engine was never
        // started (the dry batch on a scratch copy).
        const OperationOutcome outcome = work(path, options);
        switch (outcome.kind()) {
            case OperationOutcome::Kind::compressed:
                journalErrors_ = 0;
                bestEffort([&] { store_->markCompressed(path, outcome.bytes()); });
                log("compressed " + path + " saved " + std::to_string(outcome.bytes()));
                return Result::compressed(outcome.bytes());
            case OperationOutcome::Kind::changedDuringOperation:
                bestEffort([&] { store_->retryLater(path, now); });
                return Result::deferred();
            case OperationOutcome::Kind::skipped:
                // A volume without transparent compression is only ever estimated.
                if (outcome.skipReason() == SkipReason::noTransparentCompression) return estimate(path, facts, ratio);
                // Both leave the file as it was: it is tried again later.
                if (outcome.skipReason() == SkipReason::lowDiskSpace ||
                    outcome.skipReason() == SkipReason::partlyRewritten) {
                    log("deferred " + path + ": " + toString(*outcome.skipReason()));
                    bestEffort([&] { store_->retryLater(path, now); });
                    return Result::deferred();
                }
                return skip(path, skipText(path, outcome.skipReason()));
            case OperationOutcome::Kind::rolledBack:
                log("rolled back " + path + ": " + outcome.text());
                return skip(path, "rolled back");
            default:
                return skip(path, "other outcome");
        }
    } catch (const FileOperations::RollbackFailed& error) {
        rollbackFailed(path, error.description());
        return skip(path, "rollback failed");
    } catch (const JournalUnavailable& error) {
        log("error " + path + ": " + error.what());
        ++journalErrors_;
        bestEffort([&] { store_->retryLater(path, now); });
        return Result::deferred();
    } catch (const std::exception& error) {
        log("error " + path + ": " + error.what());
        return skip(path, "error");
    }
}

}  // namespace tarnwick
