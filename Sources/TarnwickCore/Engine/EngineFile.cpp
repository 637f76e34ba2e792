#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "Engine/Engine.hpp"
#include "Engine/FileDecision.hpp"
#include "Foundation/FormatKnowledge.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStamp.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/Volume.hpp"
#include "Settings/Eligibility.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

constexpr std::int64_t minSavedBytes = Eligibility::minSavedBytes;
constexpr std::int64_t allocationUnit = 4096;
// How long a file whose compression was rolled back waits before the next try.
constexpr std::int64_t rollbackDelay = 86400;

template <class Write>
void bestEffort(Write write) {
    try {
        write();
    } catch (const std::exception&) {
        // Store writes of one file are best effort; the file stays or goes as the store left it.
    }
}

}  // namespace

std::int64_t Engine::savedNow(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
    sys::UniqueFd fd(openCandidate(path));
    if (!fd) return 0;
    try {
        const FileFacts now = FileFacts::read(fd.get());
        if (now.dev != dev || now.ino != ino) return 0;
        return FileOperations::savedBytes(fd.get(), now);
    } catch (const std::exception&) {
        return 0;
    }
}

void Engine::logTooLong(const std::string& path) {
    log("passed by " + path + ": its path is longer than the system allows (" + std::to_string(PATH_MAX) +
        " bytes), so no file operation can name it");
}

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
    // Only its type is asked: one status call.
    sys::FileStamp status;
    if (sys::fstamp(fd, &status) != 0) {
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

namespace {

// The engine's side of a decision: its store, its learner and the files open
// at the start of the batch; what it learns is recorded.
class EngineFacts final : public FileDecision::Facts {
public:
    EngineFacts(StateStore& store, FormatLearner& learner, const std::unordered_set<std::string>& open,
                FileOperations* ops)
        : store_(store), learner_(learner), open_(open), ops_(ops) {}

    std::optional<HotState> hotRow(const std::string& path) override {
        try {
            std::lock_guard hold(store_.lock());
            return store_._hotRow(path);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::int64_t backoffUntil(const std::string& path) override {
        std::lock_guard hold(store_.lock());
        return store_.backoffUntil(store_.hasher().hash(path));
    }
    std::int64_t directoryBackoffUntil(const std::string& path) override { return store_.directoryBackoffUntil(path); }
    std::optional<FormatLearner::ClassStats> classStats(const std::string& key) override {
        try {
            return learner_.stats(key);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    bool probes(const std::string& key) override {
        try {
            return learner_.shouldSample(key);
        } catch (const std::exception&) {
            return true;
        }
    }
    bool isOpen(const std::string& path) override { return open_.contains(path); }
    void learn(const std::string& key, double ratio, double threshold) override {
        bestEffort([&] { learner_.record(key, ratio, threshold); });
    }
    // A clone made ahead for the batch shares the file's blocks; the file
    // did not share them before it.
    std::optional<FileFacts> beforeSnapshot(const std::string& path, const FileFacts& now) override {
        return ops_ ? ops_->preparedFacts(path, now) : std::nullopt;
    }
    std::optional<FileFacts> checkedAhead(const std::string& path, const Eligibility& gate) override {
        return ops_ ? ops_->checkedFacts(path, gate) : std::nullopt;
    }
    std::optional<SampledPiece> sampledAhead(const std::string& path, const sys::FileStamp& now) override {
        return ops_ ? ops_->sampledAhead(path, now) : std::nullopt;
    }

private:
    StateStore& store_;
    FormatLearner& learner_;
    const std::unordered_set<std::string>& open_;
    FileOperations* ops_;
};

}  // namespace

std::optional<Engine::Result> Engine::handle(const std::string& path, const std::unordered_set<std::string>& open,
                                             bool dry, const PathPolicy& policy, bool ruleCooldown,
                                             const std::function<void()>& ahead, std::size_t slot,
                                             const Launch& launch) {
    const std::int64_t now = nowSeconds();
    EngineFacts facts(*store_, learner_, open, ops_.get());
    const FileDecision::Verdict verdict = FileDecision::decide(path, now, policy, ruleCooldown, learner_, facts);
    switch (verdict.kind) {
        case FileDecision::Kind::gone:
            // Gone (or no longer reachable): no trace of it stays in the store.
            bestEffort([&] { store_->remove(path); });
            return Result::skipped("gone");
        case FileDecision::Kind::held:
            if (verdict.hold == FileDecision::Hold::cooldown) {
                bestEffort([&] { store_->hold(path, verdict.facts.mtimeSec, verdict.until); });
            } else {
                bestEffort([&] { store_->deferUntil(path, verdict.until); });
            }
            return Result::deferred();
        case FileDecision::Kind::open:
            bestEffort([&] { store_->retryLater(path, now); });
            return Result::deferred();
        case FileDecision::Kind::retry:
            // A condition that passes: the file stays a candidate.
            log("deferred " + path + ": " + verdict.reason);
            bestEffort([&] { store_->retryLater(path, now); });
            return Result::deferred();
        case FileDecision::Kind::unreadable: return unreadable(path, now);
        case FileDecision::Kind::skip:
            if (verdict.reason == "pathTooLong") logTooLong(path);
            return skip(path, verdict.reason);
        case FileDecision::Kind::compress: break;
    }
    if (dry) return estimate(path, verdict.facts, verdict.ratio);
    if (ahead) ahead();
    auto compression =
        beginCompression(path, verdict.facts, verdict.ratio, policy, verdict.threshold, now, verdict.sampled, slot);
    if (launch) {
        launch(std::move(compression));
        return std::nullopt;
    }
    runCompression(*compression);
    return finishCompression(*compression);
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

CompressOptions Engine::compressOptions(const PathPolicy& policy, double threshold) {
    CompressOptions options;
    options.dryRun = false;
    options.maxSampleRatio = threshold;
    options.minSavedBytes = minSavedBytes;
    options.eligibility = Eligibility{policy.minSize};
    options.checkHeadroom = true;
    options.headroomMargin = headroomMargin();
    // Compressibility is decided already.
    options.skipSample = true;
    return options;
}

std::string Engine::compressingKeyOf(std::size_t slot) {
    // The first keeps the key of a single note, which a start still reads.
    return slot == 0 ? std::string(compressingKey) : std::string(compressingKey) + "." + std::to_string(slot);
}

std::unique_ptr<Engine::Compression> Engine::beginCompression(const std::string& path, const FileFacts& facts,
                                                              double ratio, const PathPolicy& policy,
                                                              double threshold, std::int64_t now,
                                                              const std::optional<SampledPiece>& sampled,
                                                              std::size_t slot) {
    auto compression = std::make_unique<Compression>();
    Compression& c = *compression;
    c.path = path;
    c.facts = facts;
    c.ratio = ratio;
    c.now = now;
    c.slot = slot;
    c.options = compressOptions(policy, threshold);
    c.options.sampled = sampled;
    // The decision's gate passed these facts: the compression looks again
    // only at the file's stamp.
    c.options.checked = facts;
    {
        std::lock_guard hold(stateLock_);
        c.work = fileWork_.compress;
    }
    try {
        c.previous = store_->file(path);
        c.churned = c.previous && c.previous->backoffLevel > 0 && !store_->isTrackedCompressed(path);
    } catch (const std::exception&) {
    }
    // Noted before the kernel may rewrite the file, and cleared once what
    // came of it is written: a crash between a rewrite the operation leaves
    // in place and the record leaves the next start this note. One commit
    // per file: the note goes with what the batch queued before it (the
    // records of files settled before, then the clearing of their notes),
    // and this file's record and clearing wait for a later commit. Until
    // then the note names the file, so a crash meanwhile leaves it counted,
    // unless it moved: its record is committed at once then. Each
    // compression under way has a slot of its own.
    bool noted = false;
    bestEffort([&] { noted = store_->flushWithMeta(compressingKeyOf(slot), std::to_string(facts.ino) + " " + path); });
    if (noted) {
        std::lock_guard hold(stateLock_);
        notedFiles_[slot] = std::pair(path, facts.ino);
    }
    return compression;
}

void Engine::clearNote(std::size_t slot) {
    {
        std::lock_guard hold(stateLock_);
        notedFiles_.erase(slot);
    }
    bestEffort([&] { store_->removeMetaLater({compressingKeyOf(slot)}); });
}

void Engine::runCompression(Compression& compression) {
    try {
        // Takes the journal lock for this one call when the engine was never
        // started (the dry batch on a scratch copy).
        compression.outcome = compression.work(compression.path, compression.options);
    } catch (...) {
        compression.error = std::current_exception();
    }
}

Engine::Result Engine::finishCompression(Compression& compression) {
    const std::string& path = compression.path;
    const FileFacts& facts = compression.facts;
    const double ratio = compression.ratio;
    const std::int64_t now = compression.now;
    const std::optional<TrackedFile>& previous = compression.previous;
    const bool churned = compression.churned;
    struct Cleared {
        Engine& engine;
        std::size_t slot;
        ~Cleared() { engine.clearNote(slot); }
    } cleared{*this, compression.slot};
    try {
        if (compression.error) std::rethrow_exception(compression.error);
        const OperationOutcome outcome = *compression.outcome;
        switch (outcome.kind()) {
            case OperationOutcome::Kind::compressed: {
                journalErrors_ = 0;
                // A second compression frees what the first one left.
                const std::int64_t before = previous ? previous->savedBytes : 0;
                // Recorded where the file is now: it may have moved meanwhile.
                recentMoves_.settle(path, facts.dev, facts.ino, [&](const std::string& where) {
                    bestEffort([&] {
                        store_->markCompressed(where, outcome.bytes(), sys::volumeIdentityAt(where, facts.dev), facts.ino);
                    });
                });
                log("compressed " + path + " saved " + std::to_string(outcome.bytes()));
                return Result::compressed(std::max<std::int64_t>(outcome.bytes() - before, 0));
            }
            case OperationOutcome::Kind::changedDuringOperation: {
                bool gone = false;
                recentMoves_.settle(path, facts.dev, facts.ino, [&](const std::string& where) {
                    sys::FileStatus there;
                    if (sys::lstat(where, &there) != 0 && errno == ENOENT) {
                        gone = true;
                        return;
                    }
                    // Written to (or moved) while the kernel rewrote it: what
                    // its parts compressed before the write still saves counts.
                    if (!churned) {
                        const std::int64_t still = savedNow(where, facts.dev, facts.ino);
                        if (still > 0) {
                            bestEffort([&] {
                                store_->markCompressed(where, still, sys::volumeIdentityAt(where, facts.dev), facts.ino);
                            });
                            // Counted in the total: the log says so, not only "deferred".
                            log("partly compressed " + where + " saved " + std::to_string(still) +
                                ": written to during its compression; the rest is tried again later");
                        }
                    }
                    bestEffort([&] { store_->retryLater(where, now); });
                });
                if (gone) {
                    // Nothing is left to try again: said, not counted as waiting.
                    log("passed by " + path + ": deleted or moved away during its compression");
                    bestEffort([&] { store_->forget(path); });
                    return Result::skipped("gone");
                }
                return Result::deferred();
            }
            case OperationOutcome::Kind::skipped:
                // A volume without transparent compression is only ever estimated.
                if (outcome.skipReason() == SkipReason::noTransparentCompression) return estimate(path, facts, ratio);
                // The file is as it was, and the condition passes: it is tried again later.
                if (auto condition = outcome.skipReason() ? FileDecision::passingCondition(*outcome.skipReason(), path)
                                                          : std::nullopt) {
                    log("deferred " + path + ": " + *condition);
                    bestEffort([&] { store_->retryLater(path, now); });
                    return Result::deferred();
                }
                return skip(path, skipText(path, outcome.skipReason()));
            case OperationOutcome::Kind::rolledBack:
                log("rolled back " + path + ": " + outcome.text());
                // The file is as it was and stays a candidate: it waits in the
                // queue for a day, which explain reads as the batch keeps it.
                bestEffort([&] { store_->deferUntil(path, now + rollbackDelay); });
                recentSkips_.note(path);
                return Result::skipped("rolled back");
            default:
                return skip(path, "other outcome");
        }
    } catch (const FileOperations::RollbackFailed& error) {
        rollbackFailed(path, error.description());
        return skip(path, "rollback failed");
    } catch (const JournalUnavailable& error) {
        log("error " + path + ": " + error.what());
        ++journalErrors_;
        lastJournalError_ = error.what();
        bestEffort([&] { store_->retryLater(path, now); });
        return Result::deferred();
    } catch (const std::exception& error) {
        log("error " + path + ": " + error.what());
        return skip(path, "error");
    }
}

}  // namespace tarnwick
