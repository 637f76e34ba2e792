#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Foundation/Clock.hpp"

namespace tarnwick {

class SQLiteDB;
class StateStore;

// Learned compressibility per class of files (same extension in the same kind
// of folder), kept in the store's "classes" table. A class that always
// compresses is compressed without a sample; one that never does is skipped,
// with one probe every probeEvery files so that it can recover.
//
// No lock of its own: every access to the table and to the batch cache
// happens under the store's mutex, which the learner takes itself (callers
// must not hold it).
class FormatLearner {
public:
    struct ClassStats {
        std::string key;
        std::int64_t samples = 0;
        double meanRatio = 1.0;  // 1.0 while there is no sample
        std::int64_t good = 0;
        std::int64_t bad = 0;
        std::int64_t skipped = 0;  // files passed by since the class was last probed

        bool operator==(const ClassStats&) const = default;
    };

    enum class Verdict { unknown, compressible, incompressible };

    explicit FormatLearner(std::shared_ptr<StateStore> store, std::shared_ptr<Clock> clock = Clock::system());

    // "2|" + extension part + "|" + collapsed parent folder. An all-number
    // extension becomes the extension before it followed by ".#", or "#", so
    // numbered rotations and split parts share a class.
    static std::string classKey(std::string_view path);
    // The same, for files under a rule with its own threshold: they are learned apart.
    static std::string classKey(std::string_view path, std::optional<double> ownThreshold);
    // Every run of number characters (any Unicode number) becomes one "#".
    static std::string collapse(std::string_view text);

    // Adds one sample; good when ratio <= threshold (default: threshold()).
    // Inside an open write batch the write joins the batch; otherwise it runs
    // at once and throws SQLiteDB::Failure.
    void record(const std::string& key, double ratio, std::optional<double> threshold = std::nullopt);

    // Whether the next file of the class needs a sample. For a class judged
    // incompressible it counts the skipped files and answers true every
    // probeEvery-th time; throws the failure of that counter's write.
    bool shouldSample(const std::string& key);

    std::optional<ClassStats> stats(const std::string& key);
    // The class as a connection to the store reads it (a reader beside a
    // running engine); nothing when there is no such class or readable row.
    static std::optional<ClassStats> storedStats(SQLiteDB& db, const std::string& key);
    // What shouldSample answers for the class as read, without counting:
    // for a reader beside the engine.
    bool wouldSample(const std::optional<ClassStats>& stats) const;
    Verdict verdict(const std::string& key, std::optional<double> threshold = std::nullopt);
    // The verdict of stats already read: unknown below minSamples() samples.
    Verdict verdictOf(const std::optional<ClassStats>& stats, double threshold) const;
    // Up to limit classes, most samples first; a failed read ends the list.
    std::vector<ClassStats> allClasses(std::int64_t limit);

    double threshold() const { return threshold_; }
    void setThreshold(double value) { threshold_ = value; }
    std::int64_t minSamples() const { return minSamples_; }
    void setMinSamples(std::int64_t value) { minSamples_ = value; }
    std::int64_t probeEvery() const { return probeEvery_; }
    void setProbeEvery(std::int64_t value) { probeEvery_ = value; }

private:
    struct Entry {
        std::int64_t samples = 0;
        std::int64_t good = 0;
        std::int64_t bad = 0;
        std::int64_t skipped = 0;  // files skipped since the last probe
        double ratioSum = 0;
    };

    // A row of the entry query: samples, ratio sum, good, bad, skipped.
    template <class Row>
    static Entry entryOf(const Row& row) {
        return Entry{row.integer(0), row.integer(2), row.integer(3), row.integer(4), row.real(1)};
    }
    // With the store's lock held.
    std::optional<Entry> entryLocked(const std::string& key);
    // A class judged incompressible, whose passed-by files are counted.
    bool probeCounted(const std::optional<ClassStats>& stats) const;
    // Whether, after `skipped` files of such a class, the next one is the probe.
    bool probesAfter(std::int64_t skipped) const { return skipped + 1 >= probeEvery_; }
    static ClassStats statsOf(const std::string& key, const Entry& entry);

    std::shared_ptr<StateStore> store_;
    std::shared_ptr<Clock> clock_;
    double threshold_ = 0.85;
    std::int64_t minSamples_ = 2;
    std::int64_t probeEvery_ = 25;
    // The learner's view of rows changed inside the open write batch, which
    // the database does not show until the batch is committed.
    std::unordered_map<std::string, Entry> cache_;
    std::int64_t cacheBatch_ = -1;
};

}  // namespace tarnwick
