/*
 * Learns from sampled ratios how well each class of files compresses, and decides from the counts
 * whether the next file needs a sample. classKey turns a path into its class, shouldSample answers
 * for that class, and record adds a measured ratio. Writes run at once outside a write batch;
 * inside one they are handed to the store, and cache_ keeps the changed rows so that later reads
 * see them. Table and cache are reached under the store's lock, except in storedStats, which reads
 * through the connection it is given.
 */
#include "Foundation/FormatLearner.hpp"

#include <charconv>
#include <cmath>
#include <mutex>

#include <utf8proc.h>

#include "Foundation/FormatKnowledge.hpp"
#include "Platform/FileStatus.hpp"
#include "Store/FolderPattern.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

// Never destroyed, like the other texts here: a walk still running while the
// process exits may still write through the store.
const std::string& recordSQL = *new std::string(
    "INSERT INTO classes(key,samples,ratio_sum,good,bad,used_at) VALUES(?,1,?,?,?,?)\n"
    "ON CONFLICT(key) DO UPDATE SET samples=samples+1, ratio_sum=ratio_sum+excluded.ratio_sum, "
    "good=good+excluded.good, bad=bad+excluded.bad, used_at=excluded.used_at");
// Writing an absolute count works here because the row was read under the same hold of the store's
// lock.
const std::string& probeSQL = *new std::string("UPDATE classes SET skipped_since_probe=? WHERE key=?");
// Queued: counted on the row the batch commits to, which a reopened database
// may hold with another count than the one read.
const std::string& queuedProbeSQL = *new std::string(
    "UPDATE classes SET skipped_since_probe=CASE WHEN ?1 THEN 0 ELSE skipped_since_probe+1 END WHERE key=?2");
const std::string& entrySQL =
    *new std::string("SELECT samples,ratio_sum,good,bad,skipped_since_probe FROM classes WHERE key=?");
const std::string& allSQL =
    *new std::string("SELECT key,samples,ratio_sum,good,bad FROM classes ORDER BY samples DESC LIMIT ?");

bool isNumberCharacter(utf8proc_int32_t cp) {
    if (cp >= '0' && cp <= '9') return true;
    if (cp < 0x80) return false;
    const auto category = utf8proc_category(cp);
    return category == UTF8PROC_CATEGORY_ND || category == UTF8PROC_CATEGORY_NL || category == UTF8PROC_CATEGORY_NO;
}

bool allNumbers(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t cp = -1;
        const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                             static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (length <= 0 || !isNumberCharacter(cp)) return false;
        i += static_cast<std::size_t>(length);
    }
    // Empty text must not count as a number, or classKey would put names without an extension into
    // the numbered classes.
    return !text.empty();
}

std::string lowerExtension(std::string_view name) {
    const auto extension = FormatKnowledge::pathExtension(name);
    return extension ? FormatKnowledge::lowercased(*extension) : std::string();
}

}  // namespace

// A null clock falls back to the system clock; the store has no fallback and must not be null.
FormatLearner::FormatLearner(std::shared_ptr<StateStore> store, std::shared_ptr<Clock> clock)
    : store_(std::move(store)), clock_(clock ? std::move(clock) : Clock::system()) {}

std::string FormatLearner::collapse(std::string_view text) { return FolderPattern::collapse(text); }

std::string FormatLearner::classKey(std::string_view path, std::optional<double> ownThreshold) {
    std::string key = classKey(path);
    if (!ownThreshold) return key;
    // The shortest text that reads back as the same number: 0.5, 0.85.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *ownThreshold);
    return key + "|t" + (ec == std::errc() ? std::string(buf, end) : std::string("0"));
}

std::string FormatLearner::classKey(std::string_view path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto slash = trimmed.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : (slash == 0 ? trimmed.substr(0, 1) : trimmed.substr(0, slash));

    auto extension = lowerExtension(name);
    if (allNumbers(extension)) {
        // Also drops the dot: "app.log.3" leaves "app.log" and gives "log.#", while "data.001"
        // leaves "data" and gives "#".
        const auto stem = name.substr(0, name.size() - extension.size() - 1);
        const auto before = lowerExtension(stem);
        extension = before.empty() ? "#" : before + ".#";
    }
    return "2|" + extension + "|" + collapse(parent);
}

std::optional<FormatLearner::Entry> FormatLearner::entryLocked(const std::string& key) {
    if (store_->_batchOpen()) {
        // Cached rows belong to a single batch; once the ID changes they no longer stand for
        // pending writes, so the database is asked again.
        if (cacheBatch_ != store_->_batchID()) {
            cache_.clear();
            cacheBatch_ = store_->_batchID();
        }
        if (const auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
    }
    std::optional<Entry> entry;
    try {
        store_->db().query(entrySQL, {key}, [&](const SQLiteDB::Row& row) {
            entry = entryOf(row);
        });
    } catch (const SQLiteDB::Failure&) {
        // An unreadable class counts as new: it gets sampled.
        return std::nullopt;
    }
    return entry;
}

FormatLearner::ClassStats FormatLearner::statsOf(const std::string& key, const Entry& entry) {
    return {key, entry.samples, entry.samples < 1 ? 1.0 : entry.ratioSum / static_cast<double>(entry.samples),
            entry.good, entry.bad, entry.skipped};
}

void FormatLearner::record(const std::string& key, double ratio, std::optional<double> threshold) {
    const double t = threshold.value_or(threshold_);
    const bool good = ratio <= t;  // not a number: bad
    const auto now = static_cast<std::int64_t>(std::trunc(clock_->now()));
    std::lock_guard guard(store_->lock());
    // Read before the write is handed over: if that ran at once, a later read would already hold
    // this sample, and the cache would count it twice.
    auto entry = entryLocked(key).value_or(Entry{});
    if (!store_->_batchOpen()) {
        store_->db().run(recordSQL, {key, ratio, good ? 1 : 0, good ? 0 : 1, now});
        return;
    }
    StateStore* store = store_.get();
    // Captures copies and the store's raw pointer, so a write that runs later needs neither this
    // learner nor the caller's key.
    store_->_deferOrRun([store, key, ratio, good, now] {
        store->db().run(recordSQL, {key, ratio, good ? 1 : 0, good ? 0 : 1, now});
    });
    // Repeats in memory what recordSQL does to the row; skipped stays as it was because that
    // statement leaves skipped_since_probe alone.
    entry.samples += 1;
    entry.good += good ? 1 : 0;
    entry.bad += good ? 0 : 1;
    entry.ratioSum += ratio;
    cache_[key] = entry;
}

std::optional<FormatLearner::ClassStats> FormatLearner::storedStats(SQLiteDB& db, const std::string& key) {
    try {
        std::optional<Entry> entry;
        db.query(entrySQL, {key}, [&](const SQLiteDB::Row& row) { entry = entryOf(row); });
        if (!entry) return std::nullopt;
        return statsOf(key, *entry);
    } catch (const SQLiteDB::Failure&) {
        return std::nullopt;
    }
}

std::optional<FormatLearner::ClassStats> FormatLearner::stats(const std::string& key) {
    std::lock_guard guard(store_->lock());
    const auto entry = entryLocked(key);
    if (!entry) return std::nullopt;
    return statsOf(key, *entry);
}

// Two samples of 0.95 and 0.97 have a mean of 0.96, above the default threshold of 0.85, and
// neither was good, so the class is counted. A single good sample takes it out again.
bool FormatLearner::probeCounted(const std::optional<ClassStats>& s) const {
    return s && s->samples >= minSamples_ && !(s->bad == 0 && threshold_ >= s->meanRatio) && s->good == 0 &&
           threshold_ < s->meanRatio;
}

bool FormatLearner::wouldSample(const std::optional<ClassStats>& s) const {
    if (probeCounted(s)) return probesAfter(s->skipped);
    if (!s || s->samples < minSamples_) return true;
    return !(s->bad == 0 && threshold_ >= s->meanRatio);  // a class that compresses needs no sample
}

bool FormatLearner::shouldSample(const std::string& key) {
    // stats takes and releases the lock itself, so it has to run before the guard below.
    const auto s = stats(key);
    if (!probeCounted(s)) return wouldSample(s);
    // Another thread may have recorded a sample since the statistics were
    // read: the counter works on the entry as it is now.
    std::lock_guard guard(store_->lock());
    auto entry = entryLocked(key).value_or(Entry{});
    const bool probe = probesAfter(entry.skipped);
    // With probeEvery_ at 25, counts 0 to 23 are answered false and raised by one; at 24 the
    // answer is true and the count restarts at 0.
    const std::int64_t counter = probe ? 0 : entry.skipped + 1;
    if (!store_->_batchOpen()) {
        store_->db().run(probeSQL, {counter, key});
    } else {
        StateStore* store = store_.get();
        store_->_deferOrRun([store, probe, key] { store->db().run(queuedProbeSQL, {probe ? 1 : 0, key}); });
        // Later files of the batch read this copy; from the database they would get the count from
        // before the batch, and the probe would be put off.
        entry.skipped = counter;
        cache_[key] = entry;
    }
    return probe;
}

FormatLearner::Verdict FormatLearner::verdict(const std::string& key, std::optional<double> threshold) {
    return verdictOf(stats(key), threshold.value_or(threshold_));
}

FormatLearner::Verdict FormatLearner::verdictOf(const std::optional<ClassStats>& s, double t) const {
    if (!s || s->samples < minSamples_) return Verdict::unknown;
    if (s->bad == 0 && t >= s->meanRatio) return Verdict::compressible;
    if (t < s->meanRatio && s->good == 0) return Verdict::incompressible;
    return Verdict::unknown;
}

std::vector<FormatLearner::ClassStats> FormatLearner::allClasses(std::int64_t limit) {
    std::vector<ClassStats> classes;
    std::lock_guard guard(store_->lock());
    try {
        store_->db().query(allSQL, {limit}, [&](const SQLiteDB::Row& row) {
            // The columns differ from those entryOf expects, with the key first and no skipped
            // count; the 0 stands in for it, so these statistics don't show how near the next
            // probe is.
            const Entry entry{row.integer(1), row.integer(3), row.integer(4), 0, row.real(2)};
            classes.push_back(statsOf(row.text(0), entry));
        });
    } catch (const SQLiteDB::Failure&) {
        // The rows read before the failure stand.
    }
    return classes;
}

}  // namespace tarnwick
