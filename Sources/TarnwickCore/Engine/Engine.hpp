#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Dedup/DedupPair.hpp"
#include "Dedup/DedupReport.hpp"
#include "Dedup/DedupResult.hpp"
#include "Dedup/DedupState.hpp"
#include "Dedup/DedupVolumeNote.hpp"
#include "Engine/BatchSummary.hpp"
#include "Engine/CompressedNames.hpp"
#include "Engine/EngineActivity.hpp"
#include "Engine/EngineFailure.hpp"
#include "Engine/EngineSummary.hpp"
#include "Engine/FailureBox.hpp"
#include "Engine/FileEvent.hpp"
#include "Engine/OpenFileCache.hpp"
#include "Engine/PowerSource.hpp"
#include "Engine/QuickEstimateReport.hpp"
#include "Engine/QuickEstimateScope.hpp"
#include "Engine/QuickEstimateState.hpp"
#include "Engine/QueueTimer.hpp"
#include "Engine/RecentMoves.hpp"
#include "Engine/RecentSkips.hpp"
#include "Engine/ScanFeed.hpp"
#include "Engine/Scanner.hpp"
#include "Engine/SerialQueue.hpp"
#include "Engine/SummaryCache.hpp"
#include "Engine/Watcher.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/CompressOptions.hpp"
#include "Foundation/FileFacts.hpp"
#include "Platform/FileStatus.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/FormatLearner.hpp"
#include "Store/EstimatedFile.hpp"
#include "Store/FinishedRescan.hpp"
#include "Store/TrackedFile.hpp"
#include "Foundation/JournalEntry.hpp"
#include "Foundation/OperationOutcome.hpp"
#include "Foundation/PlatformPorts.hpp"
#include "Foundation/RecoveryReport.hpp"
#include "Settings/Effective.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/Settings.hpp"
#include "Store/MaintenanceReport.hpp"
#include "Store/MetaChange.hpp"
#include "Waste/TrashPort.hpp"
#include "Waste/WasteCollector.hpp"
#include "Waste/WasteItem.hpp"
#include "Waste/WasteMatcher.hpp"
#include "Waste/WasteMoveResult.hpp"
#include "Waste/WasteReport.hpp"
#include "Waste/WasteReportItem.hpp"
#include "Waste/WasteState.hpp"

namespace tarnwick {

class SettingsSource;
class StateStore;

// The one compression engine of the process: on its 60-second timer it takes
// the files whose cool-down is over from the hot queue and compresses them
// inside the work gate, or estimates the saving in dry run.
//
// Locks: stateLock_ guards the settings copy, the policy, the stop flag, the
// gate reason, the activity and the small settable parts; it is held only to
// read or write them, never across file access, logging or another lock.
class Engine {
public:
    using Activity = EngineActivity;

    // What handling one file came to.
    struct Result {
        enum class Kind { compressed, estimated, deferred, skipped };
        Kind kind = Kind::skipped;
        std::int64_t bytes = 0;  // saved or estimated
        std::string why;         // skipped: the reason the batch's log line counts
        std::optional<EstimatedFile> file;  // estimated: the file as it was, for the totals

        static Result compressed(std::int64_t saved) { return {Kind::compressed, saved, {}, std::nullopt}; }
        static Result estimated(EstimatedFile file) { return {Kind::estimated, file.bytes, {}, file}; }
        static Result deferred() { return {Kind::deferred, 0, {}, std::nullopt}; }
        static Result skipped(std::string why) { return {Kind::skipped, 0, std::move(why), std::nullopt}; }

        bool operator==(const Result&) const = default;
    };

    // Counts of the walk so far, for the pass's closing log line.
    struct ScanCounts {
        std::int64_t seen = 0;        // entries the walk visited
        std::int64_t candidates = 0;  // files old enough, handed to batches
        std::int64_t queued = 0;      // files too recently changed, put in the hot queue
    };

    // How the engine reaches the journal: the guarded compression, journal
    // recovery and the list of entries left. Bound to the file operations;
    // tests replace single parts.
    struct FileWork {
        std::function<OperationOutcome(const std::string&, const CompressOptions&)> compress;
        std::function<std::vector<RecoveryReport>()> recover;
        std::function<std::vector<JournalEntry>()> pending;
        std::function<DedupOutcome(const std::string& copy, const std::string& source, const RuleSet* rules,
                                   const OpenFileProbe* openFiles)>
            replace;
    };

    using Completion = std::function<void()>;

    static constexpr double tickInterval = 60;
    static constexpr double tickLeeway = 10;
    static constexpr double policyMaxAge = 3600;
    // A batch asks for the policy before each file; the safety list's places
    // are looked at again at most this often (a change of the mount table at once).
    static constexpr double policyLookInterval = 1;
    static constexpr std::int64_t maintenanceInterval = 86400;
    static constexpr std::int64_t maintenanceLatest = 259200;
    static constexpr std::int64_t unreadableTries = 3;
    static constexpr int journalErrorLimit = 3;
    static constexpr std::int64_t flushEvery = 50;
    // Free space a compression leaves beside the file, unless set otherwise.
    static constexpr std::int64_t defaultHeadroomMargin = 268435456;

    // Builds the policy and the learner; starts no work. The clock drives the
    // queues' timers as well, so a virtual clock runs the timer in tests.
    Engine(Settings settings, std::shared_ptr<StateStore> store, std::shared_ptr<FileOperations> ops,
           PlatformPorts ports, std::shared_ptr<Clock> clock = Clock::system());
    // Stops what runs and joins every thread the engine started.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Takes the journal lock for the life of the process (throws when another
    // process holds it, and then starts nothing), queues start-up recovery and
    // arms the timer: first tick 60 seconds from now.
    void start();
    void update(const Settings& settings);
    // Once, at the end: no new work starts; `then` runs on the ingest queue
    // after the work queued before the stop has drained.
    void stop(Completion then);
    // Joins the engine's threads. Work still queued runs first; a timer no
    // longer fires. Safe to call more than once.
    void shutdown();

    Settings settings() const;
    PathPolicy policy() const;
    Activity activity() const;
    StateStore& store() const { return *store_; }
    FileOperations& ops() const { return *ops_; }
    const PlatformPorts& ports() const { return ports_; }
    FormatLearner& learner() { return learner_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    std::shared_ptr<SettingsSource> settingsSource() const;
    void setSettingsSource(std::shared_ptr<SettingsSource> source);
    std::function<void()> onDedupChange() const;
    void setOnDedupChange(std::function<void()> callback);
    // Called on the engine's threads when what activity(), failure(),
    // settings() or the settings source's error give may have changed, so a
    // window follows the engine without asking it again and again.
    void setOnStateChange(std::function<void()> callback);
    std::shared_ptr<PowerSource> power() const;
    void setPower(std::shared_ptr<PowerSource> power);
    // Run on the engine queue after each file estimated in dry run.
    void setOnEstimate(std::function<void()> hook);
    std::int64_t headroomMargin() const;
    void setHeadroomMargin(std::int64_t bytes);
    void setFileWork(FileWork work);
    // What gives freed memory back to the system after a burst; tests count its calls.
    void setReleaseMemory(std::function<void()> release);
    // The running scan pass and rescan; absent until the scanners are plugged in.
    void setScanFeed(std::shared_ptr<ScanFeed> feed);

    // The meta key naming the file a compression is under way on ("<inode> <path>").
    static constexpr const char* compressingKey = "compressing";
    // As many notes as a batch may have compressions begun and not yet
    // recorded; the first one's key is compressingKey.
    static constexpr std::size_t compressingSlots = 16;
    // The most compressions a batch runs at once.
    static constexpr std::size_t maxLanes = 4;
    static std::string compressingKeyOf(std::size_t slot);
    // Compressions a batch runs at once; tests set 1 for the order of one.
    void setCompressionLanesForTesting(std::size_t lanes) { lanesForTesting_ = lanes; }

    // ---- tick and batch ----
    BatchSummary tick();
    BatchSummary processDue(std::int64_t limit, std::optional<std::int64_t> cooldown, std::optional<bool> dryRun,
                            bool gated);
    // Paths open in other processes, read at most every 30 seconds; throws
    // OpenFilesUnknown when they cannot be listed.
    std::unordered_set<std::string> openPaths();

    // ---- work gate ----
    bool closedGate(bool estimate);
    std::optional<std::string> waitReason(double now) const;
    std::optional<std::string> gateReason() const;
    static std::optional<std::string> gateKind(const std::optional<std::string>& reason);
    static bool inActiveHours(const std::string& activeHours, double time);

    // ---- failure stop ----
    std::optional<EngineFailure> failure() const { return failureBox_.value(); }

    // ---- maintenance ----
    void compactNow(std::function<void(MaintenanceReport)> completion);
    int maintenanceRuns() const { return maintenanceRuns_.load(); }
    static void logRecovery(const std::vector<RecoveryReport>& reports);

    // ---- summary ----
    EngineSummary summary();

    // ---- one file ----
    static std::optional<std::int64_t> ageDeferral(std::int64_t mtime, std::int64_t now, const Effective& rules);
    // Up to count bytes from the start of a regular file; none for anything
    // else, an unreadable or an empty file.
    static std::optional<std::vector<std::uint8_t>> firstBytes(const std::string& path, std::size_t count);
    // How many first bytes the format check reads.
    static constexpr std::size_t formatBytes = 16;
    // Opens a candidate read-only: no symbolic link, no blocking on a named
    // pipe or device swapped in, close-on-exec; -1 with errno (EFTYPE-like
    // EINVAL for anything but a regular file) when it is not a regular file.
    static int openCandidate(const std::string& path);
    // What the file at path (still this device and inode) saves now, read
    // from its extents; 0 when it cannot be told.
    static std::int64_t savedNow(const std::string& path, std::uint64_t dev, std::uint64_t ino);
    RecentSkips& recentSkips() { return recentSkips_; }

    // ---- queues ----
    SerialQueue& queue() { return *queue_; }
    SerialQueue& ingestQueue() { return *ingestQueue_; }
    SerialQueue& wasteQueue() { return *wasteQueue_; }
    SerialQueue& dedupQueue() { return *dedupQueue_; }
    SerialQueue& estimateQueue() { return *estimateQueue_; }
    bool timerArmed() const;
    bool watcherRunning() const;
    bool stopRequested() const;

private:
    PathPolicy makePolicy(const Settings& settings) const;
    void startWatcher();
    void stopWatcher();

    // One file's guarded compression: what the batch knew of it when it
    // began, and what came of the operation.
    struct Compression {
        std::string path;
        FileFacts facts;
        double ratio = 0;
        std::int64_t now = 0;
        CompressOptions options;
        std::optional<TrackedFile> previous;
        bool churned = false;  // its record is a churn's: what its parts still save
        std::size_t slot = 0;  // of the store's compressing notes
        std::function<OperationOutcome(const std::string&, const CompressOptions&)> work;
        std::optional<OperationOutcome> outcome;
        std::exception_ptr error;
    };
    // Hands a compression over to run apart, or alone on the batch's thread
    // after a compression beside it threw; the batch settles it later.
    using Launch = std::function<void(std::unique_ptr<Compression>)>;

    // `ahead` runs once the file is to be compressed, before it is touched.
    // Given `launch`, a file to compress is handed to it after its note, and
    // nothing is answered: its result comes from finishCompression.
    std::optional<Result> handle(const std::string& path, const std::unordered_set<std::string>& open, bool dry,
                                 const PathPolicy& policy, bool ruleCooldown, const std::function<void()>& ahead = {},
                                 std::size_t slot = 0, const Launch& launch = {});
    CompressOptions compressOptions(const PathPolicy& policy, double threshold);
    Result unreadable(const std::string& path, std::int64_t now);
    Result skip(const std::string& path, std::string why);
    std::string skipText(const std::string& path, std::optional<SkipReason> reason) const;
    Result estimate(const std::string& path, const FileFacts& facts, double ratio);
    // `sampled`: the first piece as the decision's sample measured it. The
    // store's note of the file in `slot` is committed before it is touched.
    std::unique_ptr<Compression> beginCompression(const std::string& path, const FileFacts& facts, double ratio,
                                                  const PathPolicy& policy, double threshold, std::int64_t now,
                                                  const std::optional<SampledPiece>& sampled, std::size_t slot);
    // The guarded operation itself; on any thread. Never throws.
    static void runCompression(Compression& compression);
    // What came of it, written to the store; its note goes with the next commit.
    Result finishCompression(Compression& compression);
    // The note in `slot` names no file any more, from the next commit on.
    void clearNote(std::size_t slot);
    // How many compressions a batch runs at once; 1 where the rewrite is not
    // the kernel's (the emulated form of the tests).
    std::size_t lanesFor(bool dry) const;
    bool liveSettingsStopBatch(bool dry, bool dryOverridden);
    std::int64_t nowSeconds() const;

    void rollbackFailed(const std::string& path, const std::string& description);
    void settleFailure();
    void setFailure(std::optional<EngineFailure> failure);
    void setActivity(Activity activity);
    void announceStateChange();
    bool journalStopsPass();

    void maybeRunMaintenance(bool idle);
    void runMaintenance(std::int64_t now);
    int sweepJournal();
    int countJournalLeftovers() const;
    std::vector<RecoveryReport> recoverJournal();
    std::vector<JournalEntry> pendingEntries();

    // The open files for a batch of `files` paths; none, said in the log
    // once until a listing succeeds again, when they cannot be listed.
    std::optional<std::unordered_set<std::string>> batchOpenPaths(std::size_t files);

    static void log(const std::string& message);
    // A file no call can name: said once each time it is met.
    static void logTooLong(const std::string& path);

    // Set once at construction.
    std::shared_ptr<StateStore> store_;
    std::shared_ptr<FileOperations> ops_;
    const PlatformPorts ports_;
    const std::shared_ptr<Clock> clock_;
    FormatLearner learner_;

    mutable std::mutex stateLock_;
    Settings settings_;                               // stateLock_
    mutable std::optional<PathPolicy> policy_;        // stateLock_
    mutable double policyBuilt_ = 0;                  // stateLock_
    mutable double policyLooked_ = 0;                 // stateLock_
    bool stopRequested_ = false;                      // stateLock_
    std::optional<std::string> gateReason_;           // stateLock_
    Activity activity_ = Activity::idle;              // stateLock_
    // The files (path, inode) the store's committed compressing notes name
    // while the batch compresses them, by slot.
    std::map<std::size_t, std::pair<std::string, std::uint64_t>> notedFiles_;  // stateLock_
    std::shared_ptr<SettingsSource> settingsSource_;  // stateLock_
    std::function<void()> onDedupChange_;             // stateLock_
    std::function<void()> onStateChange_;             // stateLock_
    std::function<void()> onEstimate_;                // stateLock_
    std::shared_ptr<PowerSource> power_;              // stateLock_
    std::int64_t headroomMargin_ = defaultHeadroomMargin;  // stateLock_
    FileWork fileWork_;                               // stateLock_
    std::function<void()> releaseMemory_;             // stateLock_
    std::shared_ptr<ScanFeed> scanFeed_;              // stateLock_

    mutable std::mutex scanLock_;
    std::int64_t estimateGeneration_ = 0;  // scanLock_
    ScanCounts passCounts_;                // scanLock_: of the running pass, since its start or resumption

    mutable std::mutex watchLock_;
    bool watcherRunning_ = false;  // watchLock_

    mutable std::mutex timerLock_;
    std::unique_ptr<QueueTimer> timer_;  // timerLock_

    std::atomic<std::size_t> lanesForTesting_{0};
    int journalErrors_ = 0;          // engine queue
    std::string lastJournalError_;  // engine queue
    std::atomic<int> maintenanceRuns_{0};
    RecentSkips recentSkips_;
    RecentMoves recentMoves_;
    CompressedNames compressedNames_;  // ingest queue only
    // Shared with the cleanup collectors of walks, which may outlive the engine.
    const std::shared_ptr<OpenFileCache> openCache_ = std::make_shared<OpenFileCache>();
    FailureBox failureBox_;
    SummaryCache summaryCache_;

    // ---- File events, scan passes, rescans and the quick estimate ----
public:
    // File events: handed from the watcher's queue to the ingest queue.
    void receive(std::vector<FileEvent> events);
    void ingest(std::vector<FileEvent> events);  // ingest queue only
    // Stops the running watcher and starts one over the current roots, as one step.
    void replaceWatcher();
    std::vector<std::string> watchedRoots() const;
    // Coalescing delay of the watchers started from now on; tests shorten it.
    void setWatcherLatency(double seconds);
    // How long the watcher waits before it tries refused watches or an instance again; tests shorten it.
    void setWatcherRetry(double seconds);
    // How long a batch waits for a slice of a walk (real seconds); tests shorten it.
    void setWalkTimeLimitForTesting(double seconds) { walkTimeLimit_ = seconds; }

    // Scan passes.
    void activateScan(std::optional<bool> dry = std::nullopt);
    void startPass(const std::vector<std::string>& roots, bool resetCounters);  // scanLock_ held
    void refreshScanIfDue(double now);
    void applyScope(const std::vector<std::string>& added, const std::vector<std::string>& oldInclude);
    static std::vector<std::string> addedRoots(const PathPolicy& old, const PathPolicy& now);
    void saveScanFingerprint();
    std::string scanFingerprint() const;
    // What a walk's verdicts depend on beside the files themselves: the scan
    // fingerprint and the limits and threshold every file is judged by.
    std::string rescanSettings() const;
    std::vector<ScanProgress> pullScans(std::int64_t limit, std::int64_t cutoff, std::int64_t now);
    // A slice of the scanner's walk; none while the walk has not answered within the time limit.
    std::optional<ScanProgress> pullScan(const std::shared_ptr<Scanner>& scanner, std::int64_t limit,
                                         std::int64_t cutoff, std::int64_t now, ScanCounts& counts);
    void logBatch(const BatchSummary& summary, bool dry, const std::map<std::string, std::int64_t>& skips);
    void settleScans(const std::vector<ScanProgress>& slices, bool stopped);
    void settleStopped(const std::vector<ScanProgress>& slices, std::size_t handled, std::size_t total);
    void commitScan(const ScanProgress& slice);
    std::shared_ptr<Scanner> passScanner() const;
    std::shared_ptr<Scanner> rescanner() const;

    // Rescans after dropped events.
    void noteDropped(const std::vector<std::string>& dirs);
    void rescan();
    void beginRescan(std::vector<std::string> dirs);
    void resumeRescan();
    void dropRescan();
    std::set<std::string> pendingRescan() const;

    // The quick estimate of a dry run.
    void maybeStepQuickEstimate();
    std::optional<QuickEstimateReport> quickEstimate(const QuickEstimateScope& scope);
    std::optional<QuickEstimateReport> quickEstimate();
    bool quickEstimateBusy();

private:
    void startWatcherLocked();  // watcherSwapLock_ held
    void stopWatcherLocked();   // watcherSwapLock_ held
    bool isOwnWrite(const std::string& path);
    // Applies the events and any kept from before; how many that was.
    std::size_t ingestEvents(const std::vector<FileEvent>& batch);
    // The file a crash stopped the engine on, compressed since with no
    // record (its journal entry gone first): the engine's own work, counted.
    void countUnrecorded();
    // A state database another program put in the store's place is taken up.
    void followReplacedStore();
    // A compressed file's record follows it when the name it stands under
    // goes: to another name of it, or back when it returns (ingest queue only).
    bool keepRecordOfRemoved(const std::string& path);
    // A file or folder gone from the watched folders, its records with it.
    void forgetRemoved(const std::string& path, bool folderThere);
    void countReturned(const std::string& path, const sys::FileStatus& status);
    void plugScanFeed();
    void startFullPass();
    // A scanner of a scan pass carries the cleanup collector; a rescanner none.
    std::shared_ptr<Scanner> makeScanner(std::vector<std::string> roots, std::optional<std::string> cursor,
                                         bool collecting = false);
    void startRescan(std::vector<std::string> roots);  // scanLock_ held
    // A finished pass, begun at passBegan_, as the last finished rescan of its folders (scanLock_ held).
    void countPassAsRescan(const std::vector<std::string>& walked, const std::string& settings);
    // Keeps a finished walk as the last finished rescan, together with the
    // one kept before over other folders (scanLock_ held).
    void recordFinishedRescan(FinishedRescan done);
    void settleRescan(const ScanProgress& slice, bool stopped);
    void saveQuickEstimate(const QuickEstimateReport& report);
    bool quickEstimatePaused(const QuickEstimateScope& scope);

    std::mutex watcherSwapLock_;           // held across stopping one watcher and starting the next
    std::unique_ptr<Watcher> watcher_;     // watchLock_
    double watcherLatency_ = 5.0;          // stateLock_
    std::optional<double> watcherRetry_;   // stateLock_
    std::shared_ptr<Scanner> scanner_;     // scanLock_
    std::shared_ptr<Scanner> rescanner_;   // scanLock_
    std::optional<std::string> rescanCursor_;  // scanLock_: the last file of the rescan's settled slices
    std::set<std::string> rescanNext_;         // scanLock_: folders to rescan once the running rescan is done
    // scanLock_: when the running rescan began, and the roots and beginning
    // of the last one that finished (in the clock of files' change times),
    // kept in the store as well, so that it outlives a restart.
    std::int64_t rescanBegan_ = 0;
    std::optional<FinishedRescan> lastRescan_;
    // scanLock_: what the rescans begun since the running pass began examine,
    // which that pass passes by; and when the pass began (change-time clock),
    // also kept in the store, so that a finished pass counts as a rescan.
    std::vector<Scanner::Examined> rescanned_;
    std::optional<std::int64_t> passBegan_;
    double scanBudget_ = 3.0;
    // Slices of walks under way, each on a thread of its own: a batch waits
    // for one up to the time limit, so that a folder that hangs (a network or
    // FUSE file system) holds up no other work; its slice is taken by a later
    // batch. The roots said to hang, once each until they answer.
    struct WalkUnderWay;
    std::mutex walksLock_;
    std::vector<std::shared_ptr<WalkUnderWay>> walks_;  // walksLock_
    std::set<std::string> saidSlowWalk_;                // walksLock_
    std::atomic<bool> saidOpenFilesUnknown_{false};
    std::atomic<double> walkTimeLimit_{15.0};
    std::set<std::string> pendingRescan_;  // stateLock_
    std::vector<FileEvent> unstoredEvents_;  // ingest queue
    bool eventIDHeld_ = false;               // ingest queue
    // A batch or a burst of events went through and freed what it took: the
    // memory is given back at the next tick.
    std::atomic<bool> memoryToRelease_{false};
    QuickEstimateState quick_;
    // ---- end of file events, scan passes, rescans and the quick estimate ----

    // ---- duplicate work ----
public:
    enum class DedupWork { walk, check };
    struct StepEnd {
        enum class Kind { checked, stopped, walked, walkWanted };
        Kind kind = Kind::stopped;
        std::optional<DedupReport> report;  // checked: the finished report
    };

    // Starts a requested pass (a walk first when asked or never made, then a
    // check) on the duplicate queue; false when duplicates are off or duplicate
    // work already runs.
    bool refreshDuplicates(bool rescan);
    std::optional<DedupActivity> dedupActivity();
    bool dedupRunning();
    std::optional<DedupReport> dedupReport();
    // The stored report as the next replacement run finds it: the copy of a
    // replacement that completed before its run stopped, and that is not
    // settled yet, is taken out as settling would take it. Writes nothing,
    // so it needs no journal lock and counts nothing twice.
    std::optional<DedupReport> dedupReportAsReplaced();
    // The watched and source folders whose volume cannot clone: their
    // duplicates are not looked for, and the views say so.
    std::vector<DedupVolumeNote> dedupFoldersWithoutClones() const;
    // The stored form of the folders a map walk under the current settings
    // covers, as a finished walk writes it to "dedup_walk_roots".
    std::string dedupWalkRoots() const;
    std::optional<double> dedupNextCheck();
    std::pair<std::int64_t, std::int64_t> dedupSavedTotals();
    // Replaces each pair's copy by a clone of its source, in order; one result
    // per pair. Runs on the engine queue; a caller elsewhere waits.
    std::vector<DedupResult> replaceDuplicates(const std::vector<DedupPair>& pairs, bool storeReport);
    // The schedule, from the tick: starts at most one slice of the walk or
    // the check that is due, on the duplicate queue.
    void maybeStartDedup();
    static constexpr int dedupSliceSeconds = 45;

private:
    void install(DedupWork work);
    StepEnd stepDedup(std::optional<std::chrono::system_clock::time_point> until, const std::function<bool()>& pause);
    std::optional<DedupReport> runDedupPass(bool rescan);
    DedupReport finishCheck(DedupReport report);
    void saveDedupReport(const DedupReport& report);
    // The automatic loop passes the check's report, which each outcome edits
    // and stores; chosen replacements edit the stored one when asked.
    std::vector<DedupResult> replaceDuplicates(const std::vector<DedupPair>& pairs, bool storeReport, bool automatic,
                                               DedupReport* working);
    bool automaticDedupAllowed();
    // Takes one outcome into `report`, counting a replacement when `counts`;
    // whether the report changed.
    static bool takeOutcome(DedupReport& report, const std::string& copy, const DedupOutcome& outcome, bool counts);
    // Notes the pair about to be swapped, with what its copy frees.
    void noteReplacing(const DedupPair& pair, bool automatic);
    // Writes what one outcome changes and ends the pair's note, in one write.
    void recordOutcome(const std::string& copy, const DedupOutcome& outcome, bool storeReport, DedupReport* working);
    // Adds one replacement of `bytes` to the saved totals that `change` writes.
    void countReplacement(MetaChange& change, std::int64_t bytes);
    struct SettledReplacement {
        std::string copy;
        std::string source;
        std::int64_t bytes = 0;
    };
    struct InterruptedReplacement {
        SettledReplacement note;
        bool automatic = false;
        bool completed = false;
    };
    // The noted replacement whose outcome is not written yet, and whether its
    // copy now shares every block with its source; none without a note, or
    // while the journal still holds the replacement (recovery settles it first).
    std::optional<InterruptedReplacement> interruptedReplacement();
    // A noted replacement whose run stopped before its outcome was written:
    // one whose copy now shares every block with its source completed, and
    // is counted and leaves the stored report; any other note just goes.
    // The completed one, if any.
    std::optional<SettledReplacement> settleInterruptedReplacement();
    static constexpr const char* replacingKey = "dedup_replacing";
    // Clears an installed stage while no slice runs.
    void cancelDedup();
    bool scheduleShouldPause();
    bool passShouldPause() const;
    void notifyDedupChange();
    DedupConfig dedupConfig(std::int64_t now) const;
    // Whether the map needs a walk before a check: the watched and source
    // folders differ from those of the last finished map walk (kept in the
    // meta key "dedup_walk_roots"), or the minimum size is below the smallest
    // size the map is kept for ("dedup_walk_min_size").
    bool dedupMapOutdated() const;
    // A larger minimum in force: file events drop the map rows below it from
    // now on, so the map counts as kept for that minimum only.
    void noteDedupMinSize();
    std::vector<std::string> dedupSources() const;

    DedupState dedup_;
    // ---- end of duplicate work ----

    // ---- cleanup suggestions ----
public:
    // Path to a fresh measurement of what is left of a partly trashed item.
    using WasteFresh = std::map<std::string, std::optional<WasteItem>>;

    // The report of the stored measurements, at most top items per category.
    WasteReport wasteReport(std::size_t top);
    // A new scan pass over the include roots and the targeted walk; returns at once.
    void refreshWaste();
    // Checks each chosen item again and moves those that pass to the Trash.
    // Blocks; never on the main thread.
    WasteMoveResult moveWaste(const std::vector<WasteReportItem>& items, bool highRiskConfirmed, TrashPort& trash);
    // Measures every include root (and the targeted places when asked) on the
    // calling thread, stores the result and returns the report.
    WasteReport collectWasteNow(bool includeTargeted, const std::function<void(std::int64_t)>& progress = {});

    // The matcher of the active entries; none without any. An unreadable
    // catalog is logged once per process.
    std::optional<WasteMatcher> wasteMatcher();
    // The collector for a new scanner of a scan pass, or none.
    std::shared_ptr<WasteCollector> wasteCollector();
    // The change that stores a slice's finished items: the stage while the
    // pass runs, the stage merged into "waste" at its end. Takes the cleanup
    // state's lock; the caller holds the store's cleanup lock.
    MetaChange commitWaste(const ScanProgress& progress, const WasteFresh& fresh);
    // The item to store for a measured one; the cleanup state's lock is held.
    std::optional<WasteItem> reconciledWasteItem(const WasteItem& item, const WasteFresh& fresh) const;
    // Whether measurements taken after copying partial (at version) still
    // hold; the cleanup state's lock is held.
    bool hasCurrentWasteMeasurements(const std::vector<WasteItem>& items, const std::map<std::string, std::string>& partial,
                                     std::uint64_t version, const WasteFresh& fresh) const;
    // Starts or resumes the targeted walk on the cleanup queue; returns at once.
    void startTargetedWalk();
    // The walk when its stored result is a day old or missing, or one is unfinished.
    void maybeStartTargetedWalk();
    // Measurements stored in an older format are taken again.
    void refreshStaleWaste();
    // What is left of an item whose old files were partly moved to the Trash;
    // none when nothing old is left or the entry is not active.
    std::optional<WasteItem> remainingOldItem(const std::string& path, const std::string& entryID);
    // Open files for the targeted walk, probed at most every 30 seconds.
    std::unordered_set<std::string> openNow();
    WasteState& wasteState() { return waste_; }

private:
    // Measures again, without locks, the items that are partly trashed now;
    // partial and version receive the copy the measurements were taken after.
    WasteFresh remeasurePartlyTrashed(const std::vector<WasteItem>& items, std::map<std::string, std::string>& partial,
                                      std::uint64_t& version);
    void runTargetedWalk();
    bool targetedWalkShouldStop();
    void dropTrashed(const std::set<std::string>& whole, const std::vector<std::string>& partly,
                     const std::map<std::string, std::string>& entries);
    std::unordered_set<std::string> probeOpenFiles() const;
    // The clock and the open files for a collector of a scan pass, holding
    // nothing of the engine: a walk that hangs on a folder goes on after the
    // engine has gone.
    WasteCollector::Clock walkClock() const;
    WasteCollector::OpenFiles walkOpenFiles() const;

    WasteState waste_;
    // ---- end of cleanup suggestions ----

    // Declared last: destroyed first, after shutdown() joined them.
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<SerialQueue> ingestQueue_;
    std::unique_ptr<SerialQueue> wasteQueue_;
    std::unique_ptr<SerialQueue> dedupQueue_;
    std::unique_ptr<SerialQueue> estimateQueue_;
};

}  // namespace tarnwick
