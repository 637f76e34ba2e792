#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Foundation/Clock.hpp"
#include "Foundation/PathHasher.hpp"
#include "Dedup/DedupDigestRow.hpp"
#include "Dedup/DedupMapRow.hpp"
#include "Platform/FileIO.hpp"
#include "Store/ChurnPolicy.hpp"
#include "Store/EstimatedFile.hpp"
#include "Store/FinishedRescan.hpp"
#include "Store/HotRow.hpp"
#include "Store/HotState.hpp"
#include "Store/MetaChange.hpp"
#include "Store/PageStats.hpp"
#include "Store/PatternDecay.hpp"
#include "Store/SQLiteDB.hpp"
#include "Store/ScratchCopy.hpp"
#include "Store/StoreEnvironment.hpp"
#include "Store/Totals.hpp"
#include "Store/TrackedFile.hpp"
#include "Store/WasteReportLock.hpp"

namespace tarnwick {

class TarnwickLog;

// The one object over the state database ("state.sqlite"): hot queue, tracked
// files and churn back-off, learned classes, meta keys, write batches and
// maintenance queries.
//
// Every public operation takes the store mutex itself, once. Operations whose
// names begin with an underscore (and flushLocked, backoffUntil) run inside a
// caller's hold of lock(). The mutex is a plain one: never take it twice.
class StateStore {
public:
    // A write queued into an open batch; runs on the connection under the mutex.
    using Write = std::function<void()>;
    // Asked between chunks of long work, without the mutex; true asks to stop.
    using StopQuestion = std::function<bool()>;
    using RoomTest = std::function<bool(const std::string& databasePath)>;
    // (folder id, name): the key of a hot row.
    using HotKey = std::pair<std::int64_t, std::string>;

    using Environment = StoreEnvironment;

    static constexpr int defaultHotCap = 20000;
    static constexpr int chunkRows = 10000;

    // Opens or creates the store at path: folder, lock file, connection, hash
    // key, old-layout migration, schema, column upgrades and compaction.
    explicit StateStore(const std::string& path, Environment environment = {});
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // The start-up opening: a damaged database (and its -wal and -shm files) is
    // moved aside under "<path>.corrupt-<seconds>" and a new one started.
    static std::shared_ptr<StateStore> openMovingCorruptAside(const std::string& path, double now,
                                                              Environment environment = {});
    // Twice the database file plus 64 MiB below the volume's free space.
    static bool hasRoomToVacuum(const std::string& path);
    // Moves a layout of the first versions (table files, dirs with a pattern
    // column) into the current tables. True when it migrated something.
    static bool migrateOldLayout(SQLiteDB& db, const PathHasher& hasher, std::int64_t now);
    // A copy of the database at source (VACUUM INTO) in a new temporary folder,
    // opened as a store. A missing source gives an empty store.
    static ScratchCopy scratchCopy(const std::string& source, Environment environment = {});

    // Another program put another file in the database's place (a copy
    // renamed over it): the connection goes to that file, which the log
    // says; false when the name still holds the open file (or nothing).
    // Never throws: a successor that cannot be opened leaves the store
    // without a database, where every statement fails, deferrable writes
    // wait in order, and each later use tries the file again.
    bool reopenIfReplaced();
    bool _reopenIfReplaced();

    const std::string& path() const { return path_; }
    std::mutex& lock() { return lock_; }
    SQLiteDB& db() { return *db_; }                      // with lock() held
    const PathHasher& hasher() const { return *hasher_; }
    WasteReportLock& wasteLock() { return *wasteLock_; }
    std::int64_t hotCap() const { return hotCap_; }

    // ---- meta keys and totals ----
    std::optional<std::string> meta(const std::string& key);
    std::optional<std::string> _meta(const std::string& key);
    void setMeta(const std::string& key, const std::string& value);
    void _setMeta(const std::string& key, const std::string& value);
    void removeMeta(const std::vector<std::string>& keys);
    void _removeMeta(const std::vector<std::string>& keys);
    // Change stamp of meta writes (wraps, never fails).
    std::uint64_t metaWrites();
    std::uint64_t _metaWrites() const { return metaWrites_; }
    std::optional<std::uint64_t> lastEventID();
    void saveEventID(std::uint64_t id);
    // The last rescan that finished; none in a store of an older version, or
    // after forgetFinishedRescan.
    std::optional<FinishedRescan> finishedRescan();
    void saveFinishedRescan(const FinishedRescan& rescan);
    void forgetFinishedRescan();
    void addEstimates(std::int64_t count, std::int64_t bytes, std::int64_t skipped);
    // One batch's estimates in one transaction: a file counts once, and a file
    // whose size or modification time changed replaces its earlier estimate.
    void addEstimates(const std::vector<EstimatedFile>& files, std::int64_t skipped);
    // Clears the counters and forgets which files were estimated.
    void resetEstimates();
    Totals totals();
    // Several meta keys stored and deleted in one transaction: all or none.
    void applyMeta(const MetaChange& change);
    // Stores a cleanup snapshot, given already encoded as JSON, under key.
    void saveWaste(const nlohmann::json& snapshot, const std::string& key);

    // ---- hot queue ----
    void addHot(const std::vector<std::pair<std::string, std::int64_t>>& files, bool refresh);
    void markHot(const std::vector<std::string>& paths, std::int64_t at);
    std::vector<TrackedFile> due(std::int64_t now, std::int64_t cooldown, int limit);
    void forget(const std::string& path);                                           // deferrable
    void remove(const std::string& path);                                           // deferrable
    void deferUntil(const std::string& path, std::int64_t until);                   // deferrable
    void hold(const std::string& path, std::int64_t hotAt, std::int64_t until);     // deferrable
    void retryLater(const std::string& path, std::int64_t now);                     // deferrable
    bool noteUnreadable(const std::string& path, std::int64_t now, std::int64_t maxTries);  // write deferrable
    std::optional<std::int64_t> hotAt(const std::string& path);
    std::optional<TrackedFile> file(const std::string& path);

    std::optional<std::int64_t> _dirID(const std::string& folder, bool create);
    std::optional<HotState> _hotRow(const std::string& path);
    void _deleteHot(const std::string& path);
    bool _inChurnBackoff(const std::string& path, std::int64_t now, std::unordered_map<std::string, bool>& memo);
    void _trimHot();
    void _addHot(const std::vector<std::pair<std::string, std::int64_t>>& files, bool refresh);

    // ---- tracked files and churn back-off ----
    // A compressed file changed by someone else: the churn back-off, a hot row
    // that waits for it, and `stillSaved`, the bytes its parts compressed
    // before still save (0 once it is plain), as its record until the next
    // compression replaces it.
    void noteDecompressed(const std::string& path, std::int64_t now, const ChurnPolicy& policy,
                          std::int64_t stillSaved = 0);
    std::int64_t directoryBackoffUntil(const std::string& path);
    // The file's device and inode, where known (not 0), name it when its
    // path does not any more: another name of it, or the same file back.
    void markCompressed(const std::string& path, std::int64_t saved, std::uint64_t dev = 0,
                        std::uint64_t ino = 0);  // deferrable
    // The path of the compressed file recorded with this device and inode.
    std::optional<std::string> trackedPathOf(std::uint64_t dev, std::uint64_t ino);
    // The device and inode recorded with the compressed file at path.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> trackedIdentity(const std::string& path);
    // The paths of the compressed files recorded below a folder.
    std::vector<std::string> trackedBelow(const std::string& folder);
    // A file or folder moved: the rows of the file, or of every file below
    // the folder, follow it; a row of a file the move replaced goes.
    void moveTracked(const std::string& from, const std::string& to);  // deferrable
    void _moveTracked(const std::string& from, const std::string& to);
    bool isTrackedCompressed(const std::string& path);
    bool _isTrackedCompressed(const std::string& path);
    // The caller holds lock().
    std::int64_t backoffUntil(std::int64_t hash);

    // The same reads on any connection to a store, as a reader beside a
    // running engine makes them; a failed read is a missing row.
    static std::optional<HotState> readHotRow(SQLiteDB& db, const std::string& path);
    static std::int64_t readBackoffUntil(SQLiteDB& db, std::int64_t hash);
    static std::int64_t readDirectoryBackoffUntil(SQLiteDB& db, const std::string& path);

    // ---- write batches ----
    void beginBatch();
    void flushPending();
    // Sets the meta key after what the open batch queued, committing both
    // together; outside a batch, at once. True when the key was committed.
    bool flushWithMeta(const std::string& key, const std::string& value);
    // Removes the meta keys after what the open batch queued, with its next
    // commit; outside a batch, at once.
    void removeMetaLater(const std::vector<std::string>& keys);
    void endBatch();
    // Commits what is queued, in transactions of at most 100 writes; the batch
    // stays open. The caller holds lock(). Never throws: failures are logged,
    // and writes that find another process holding the store past the busy
    // wait are kept, in order, for the next commit (batch or not).
    void flushLocked();
    bool _batchOpen() const { return pending_.has_value(); }
    std::int64_t _batchID() const { return batchID_; }
    // A deferrable write: queued while a batch is open, else run at once (its
    // failure reaches the caller). The caller holds lock(); the write must not
    // take it again.
    void _deferOrRun(Write write);

    // ---- duplicate map and digest cache (each call takes lock()) ----
    using DedupKey = std::pair<std::uint64_t, std::uint64_t>;  // (device, inode)
    // A file or folder that moved: (old path, new path).
    using PathMove = std::pair<std::string, std::string>;
    // Moves, rows written and deletes made in one transaction: all or none.
    // Each move, in order, rewrites the stored path of the file it names and
    // of every file below it when it is a folder. A row's path, when it has
    // one, goes to the path side table in the same transaction.
    void writeDedupMap(const std::vector<DedupMapRow>& rows, const std::vector<DedupKey>& deletes,
                       const std::vector<PathMove>& moves = {});
    // Every map row of at least minSize bytes with its last known path; never throws.
    std::vector<DedupMapRow> dedupMapRows(std::int64_t minSize);
    // Deletes the rows of these devices last seen before `before`.
    void pruneDedupMap(std::int64_t before, const std::vector<std::uint64_t>& devices);
    void pruneDedupDigests(std::int64_t before);
    // The cached digest of an unchanged file, marked used at `seen`; never throws.
    std::optional<std::vector<std::uint8_t>> dedupDigest(std::uint64_t dev, std::uint64_t ino, std::int64_t size,
                                                         std::int64_t mtimeNs, std::int64_t seen);
    void saveDedupDigest(std::uint64_t dev, std::uint64_t ino, std::int64_t size, std::int64_t mtimeNs,
                         std::span<const std::uint8_t> digest, std::int64_t seen);  // never throws
    // The cached digests of these files (by dev, ino, size and mtimeNs), in
    // their order, nothing where none is valid; marks none used. Never throws.
    std::vector<std::optional<std::vector<std::uint8_t>>> dedupDigests(const std::vector<DedupDigestRow>& files);
    // Stores fresh digests and marks cached ones used at `seen`, in one
    // transaction: all or none. Never throws: at worst a digest is computed again.
    void saveDedupDigests(const std::vector<DedupDigestRow>& fresh, const std::vector<DedupKey>& used, std::int64_t seen);

    // ---- maintenance queries ----
    std::int64_t diskBytes() const;
    PageStats pageStats();
    std::vector<HotRow> hotRows(const std::optional<HotKey>& after, int limit);
    // Deletes these rows, each only while its folder id still names its
    // folder: the database may have been reopened since they were read.
    void deleteHotRows(const std::vector<HotRow>& rows);
    int orphanDirectories(bool dryRun);
    int decayBackoff(std::int64_t now, std::int64_t capSeconds, bool dryRun, const StopQuestion& shouldStop);
    int pruneBackoff(std::int64_t now, std::int64_t capSeconds, std::int64_t unseenSeconds, bool dryRun,
                     const StopQuestion& shouldStop);
    int pruneClasses(std::int64_t cutoff, std::int64_t cap, bool dryRun);
    // Up to limit tracked rows that know their path, by hash after `after`.
    std::vector<std::pair<std::int64_t, std::string>> trackedPaths(std::optional<std::int64_t> after, int limit);
    // For files that are gone: a compressed file's row goes, a churned one
    // keeps its back-off and saves nothing. The compressed rows removed (or,
    // in a dry run, that would be).
    int forgetGoneTracked(const std::vector<std::int64_t>& hashes, bool dryRun);
    PatternDecay decayPatterns(std::int64_t now, std::int64_t capSeconds, bool dryRun);
    void incrementalVacuum(const StopQuestion& shouldStop);

private:
    std::int64_t nowSeconds() const;
    TarnwickLog& log() const;
    void open();
    void openConnection();
    void createSchema(bool migrated);
    void translateTrackedDevices();
    PageStats _pageStats();
    void _addCounters(std::int64_t count, std::int64_t bytes, std::int64_t skipped);
    std::int64_t _count(const std::string& sql, std::initializer_list<SQLiteDB::Value> values);
    void upsertHot(std::int64_t dirID, const std::string& name, std::int64_t hash, std::int64_t hotAt,
                   std::int64_t lowerBound, std::int64_t attempts, bool update);
    int chunked(const std::string& statement, const std::vector<SQLiteDB::Value>& values,
                const StopQuestion& shouldStop);
    void logWriteFailure(const std::string& subject, std::size_t groupSize, const std::string& error);

    std::mutex lock_;
    std::unique_ptr<SQLiteDB> db_;
    sys::UniqueFd dbFile_;  // the file db_ opened
    bool unusableSuccessorSaid_ = false;
    std::optional<PathHasher> hasher_;
    std::string path_;
    std::unique_ptr<WasteReportLock> wasteLock_;
    std::optional<std::vector<Write>> pending_;
    std::vector<Write> kept_;  // writes a busy store could not take yet
    std::int64_t batchID_ = 0;
    std::uint64_t metaWrites_ = 0;
    std::uint64_t failedCommits_ = 0;  // groups flushLocked could not commit
    std::int64_t hotCap_ = defaultHotCap;
    Environment env_;
};

}  // namespace tarnwick
