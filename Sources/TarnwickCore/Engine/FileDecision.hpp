#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/FileFacts.hpp"
#include "Foundation/FormatLearner.hpp"
#include "Foundation/SampledPiece.hpp"
#include "Settings/SkipReason.hpp"
#include "Settings/Effective.hpp"
#include "Settings/Eligibility.hpp"
#include "Settings/PathPolicy.hpp"
#include "Store/HotState.hpp"

namespace tarnwick {

// What the engine does with one file it takes up for compression, decided in
// the engine's order: the file's own hold and its folder's back-off, the
// rules, the safety gate, its age and cool-down, whether another process has
// it open, its format, what was learned about files like it and a sample.
// The engine's batch and explain decide through this one function, so an
// explanation and the engine cannot disagree; only the engine acts on the
// answer and records what it learned.
class FileDecision {
public:
    // What the decision reads, and what the engine records as it goes: the
    // engine's live store and probe, or explain's reading beside them.
    class Facts {
    public:
        virtual ~Facts() = default;
        virtual std::optional<HotState> hotRow(const std::string& path) = 0;
        // The file's churn back-off: 0 when it has none.
        virtual std::int64_t backoffUntil(const std::string& path) = 0;
        virtual std::int64_t directoryBackoffUntil(const std::string& path) = 0;
        virtual std::optional<FormatLearner::ClassStats> classStats(const std::string& key) = 0;
        // For a class judged incompressible: whether this file is the one
        // probed now. The engine counts the files passed by.
        virtual bool probes(const std::string& key) = 0;
        virtual bool isOpen(const std::string& path) = 0;
        // A sample of the class (1.0 for a compressed format), for the engine to learn.
        virtual void learn(const std::string& key, double ratio, double threshold) = 0;
        // The file as it was before a snapshot made ahead of its compression
        // shared its blocks, while it is still as it was then.
        virtual std::optional<FileFacts> beforeSnapshot(const std::string&, const FileFacts&) { return std::nullopt; }
        // The facts of a snapshot made ahead of the file's compression, which
        // `gate` passed, while the file keeps the stamp it had then.
        virtual std::optional<FileFacts> checkedAhead(const std::string&, const Eligibility&) { return std::nullopt; }
        // The file's sample taken ahead of its compression, while the file
        // still has the status `now` it was read at.
        virtual std::optional<SampledPiece> sampledAhead(const std::string&, const sys::FileStamp&) {
            return std::nullopt;
        }
    };

    enum class Kind {
        gone,        // nothing at the path any more
        held,        // waits until `until`, for `hold`
        open,        // open in another process: tried again after a cool-down
        retry,       // a passing condition (`reason`): tried again after a cool-down
        unreadable,  // its first bytes or its sample could not be read
        skip,        // left alone for `reason`
        compress,    // compressed (estimated in dry run) with `ratio`
    };
    enum class Hold {
        backoff,           // its own churn back-off
        queue,             // its hot row's deferment
        directoryBackoff,  // the churn back-off of its folder's pattern
        age,               // younger than the minimum age of its rule
        cooldown,          // its rule's cool-down is not over
    };

    struct Verdict {
        Kind kind = Kind::skip;
        std::string reason;  // skip and retry: the word the batch counts
        Hold hold = Hold::backoff;
        std::int64_t until = 0;  // held
        FileFacts facts;         // from the rules on
        Effective rules;
        std::string classKey;  // from the format check on
        double threshold = 0;
        std::optional<FormatLearner::ClassStats> learned;  // what the decision read of the class
        double ratio = 0;                                  // compress
        std::optional<SampledPiece> sampled;               // compress, from this decision's sample

        bool operator==(const Verdict&) const = default;
    };

    // `checkCooldown`: the engine checks the cool-downs of rules here, where
    // a rule shortens or lengthens the global one; explain leaves it to its
    // "once it is cold". `learner` gives the thresholds of the learned verdict.
    static Verdict decide(const std::string& path, std::int64_t now, const PathPolicy& policy, bool checkCooldown,
                          const FormatLearner& learner, Facts& facts);

    // The condition, when a reason for leaving the file alone passes by
    // itself (space freed, the volume writable again, the kernel's rewrite
    // completing next time): the file then stays a candidate.
    static std::optional<std::string> passingCondition(SkipReason reason, const std::string& path);
};

}  // namespace tarnwick
