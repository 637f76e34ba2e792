#include "Foundation/FileOperations.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <condition_variable>
#include <limits>
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Codec/NativeDiskEstimate.hpp"
#include "Foundation/BlockCodec.hpp"
#include "Foundation/DecmpfsFormat.hpp"
#include "Foundation/DecmpfsWriter.hpp"
#include "Foundation/JournalCallLock.hpp"
#include "Foundation/JournalUnavailable.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Foundation/SimulatedCrash.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Foundation/ThreadBuffer.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick {

namespace {

// Reads the ranges in the pieces the disk estimate measures, handing each on.
template <typename Each>
void forEachPiece(int fd, const std::vector<sys::ByteRange>& ranges, Each&& each) {
    std::vector<std::uint8_t> piece(codec::NativeDiskEstimate::pieceBytes);
    for (const auto& range : ranges) {
        for (std::int64_t at = range.start; at < range.start + range.length;) {
            const auto wanted = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), range.start + range.length - at));
            const ssize_t n = sys::pread(fd, piece.data(), wanted, at);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw PosixError("pread", errno);
            }
            if (n == 0) break;
            each(at, std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
            at += n;
        }
    }
}

// What the kernel's rewrite of one plain piece would save: nothing where it
// saves less than two blocks (a margin for the kernel's own encoder).
std::int64_t plainPieceSaving(std::span<const std::uint8_t> bytes) {
    const std::int64_t block = codec::NativeDiskEstimate::blockBytes;
    const auto n = static_cast<std::int64_t>(bytes.size());
    const std::int64_t plainBlocks = (n + block - 1) / block * block;
    const std::int64_t saving = plainBlocks - codec::NativeDiskEstimate::pieceDiskBytes(bytes);
    return saving >= 2 * block ? saving : 0;
}

constexpr std::size_t readChunk = 1 << 20;
constexpr std::size_t sampleBytes = 65536;
// Every offset of the fork table must fit in 32 bits.
constexpr std::int64_t forkLimit = 4294967295;

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) throw PosixError("sha256", ENOMEM);
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
    std::array<std::uint8_t, 32> finish() {
        std::array<std::uint8_t, 32> digest{};
        unsigned length = 0;
        EVP_DigestFinal_ex(context_, digest.data(), &length);
        return digest;
    }

private:
    EVP_MD_CTX* context_;
};

template <class A, class B>
bool sameBytes(const A& a, const B& b) {
    return std::equal(std::begin(a), std::end(a), std::begin(b), std::end(b));
}

// What the kernel will store for a file, piece by piece, and whether that
// saves enough. Every piece takes at most its plain blocks, so once the
// pieces read so far prove the saving, the rest need no estimate; that stop
// is for callers that read the exact figure afterwards. The pieces come in
// order from the file's start; those that lie in holes take nothing on
// disk, before or after, and count for nothing.
class NativeWorth {
public:
    NativeWorth(std::int64_t reclaimableBytes, std::vector<sys::ByteRange> data, std::int64_t minSavedBytes,
                bool stopWhenSure)
        : reclaimable_(reclaimableBytes), data_(std::move(data)), minSaved_(minSavedBytes), stopWhenSure_(stopWhenSure) {
        for (const auto& range : data_) unread_ += range.length;
    }

    void add(std::span<const std::uint8_t> piece) {
        if (counts(piece.size())) take(codec::NativeDiskEstimate::pieceDiskBytes(piece));
    }

    // A piece of `length` bytes whose estimate was made already.
    void addFigure(std::size_t length, std::int64_t diskBytes) {
        if (counts(length)) take(diskBytes);
    }

    // The pieces estimated so far, the rest as plain blocks: the whole
    // estimate once every piece was added.
    std::int64_t diskBytesAtMost() const {
        const std::int64_t block = codec::NativeDiskEstimate::blockBytes;
        return estimated_ + (unread_ + block - 1) / block * block;
    }

    // A saving equal to the minimum goes on.
    bool worthIt() const { return reclaimable_ - diskBytesAtMost() >= minSaved_; }

    // The pieces added so far proved the saving: later ones change nothing.
    bool sure() const { return sure_; }

    bool stopsWhenSure() const { return stopWhenSure_; }

    // Whether any byte of [start, end) holds data: a piece that holds none
    // needs no estimate.
    bool holdsData(std::int64_t start, std::int64_t end) const {
        // The first range that ends after start; the ranges are in order and apart.
        auto it = std::upper_bound(data_.begin(), data_.end(), start, [](std::int64_t at, const sys::ByteRange& range) {
            return at < range.start + range.length;
        });
        return it != data_.end() && it->start < end;
    }

private:
    // Whether the next piece, of `length` bytes, needs its estimate.
    bool counts(std::size_t length) {
        const std::int64_t start = at_;
        at_ += static_cast<std::int64_t>(length);
        if (sure_) return false;
        inData_ = dataWithin(start, at_);
        return inData_ > 0;
    }

    void take(std::int64_t diskBytes) {
        estimated_ += diskBytes;
        unread_ = std::max<std::int64_t>(unread_ - inData_, 0);
        sure_ = stopWhenSure_ && worthIt();
    }

    // Bytes of [start, end) that hold data; the ranges before start are done with.
    std::int64_t dataWithin(std::int64_t start, std::int64_t end) {
        while (next_ < data_.size() && data_[next_].start + data_[next_].length <= start) ++next_;
        std::int64_t total = 0;
        for (std::size_t i = next_; i < data_.size() && data_[i].start < end; ++i) {
            total += std::min(end, data_[i].start + data_[i].length) - std::max(start, data_[i].start);
        }
        return total;
    }

    std::int64_t reclaimable_;
    std::vector<sys::ByteRange> data_;
    std::int64_t minSaved_;
    bool stopWhenSure_;
    std::int64_t unread_ = 0;
    std::int64_t at_ = 0;
    std::size_t next_ = 0;
    std::int64_t estimated_ = 0;
    std::int64_t inData_ = 0;  // of the piece being added
    bool sure_ = false;
};

// Hands a comparison's pieces to the encoders while the comparison reads
// on, and adds their figures to the worth in the pieces' order; a few
// buffers bound how far the reads run ahead. Where the exact figure is read
// afterwards, pieces are encoded one at a time in order, since a saving the
// worth is sure of spares the rest their encoding, and the rewrite may start
// while the last pieces go by. Otherwise every piece that holds data is
// encoded, on every encoder at once, and the whole estimate decides (a
// piece over a hole can count for more than its data's plain blocks).
// Going away before that drops the pieces not begun and waits for those
// under way: no task outlives the worth it adds to.
class WorthFeed {
public:
    WorthFeed(EstimateWorker& worker, NativeWorth& worth)
        : worker_(worker),
          worth_(worth),
          buffers_(slotBuffers),
          inFlightLimit_(worth.stopsWhenSure() ? 1 : std::min(worker.threads(), slots - 1)) {}
    ~WorthFeed() {
        std::unique_lock hold(lock_);
        dropped_ = true;
        changed_.wait(hold, [this] { return inFlight_ == 0; });
    }
    WorthFeed(const WorthFeed&) = delete;
    WorthFeed& operator=(const WorthFeed&) = delete;

    // `diskBytes`: the piece's estimate, when it was made already.
    void add(std::span<const std::uint8_t> piece, std::optional<std::int64_t> diskBytes) {
        const std::int64_t start = at_;
        at_ += static_cast<std::int64_t>(piece.size());
        std::unique_lock hold(lock_);
        changed_.wait(hold, [this] { return used_.count() < slots || sure_ || error_; });
        // Once sure, no piece needs estimating any more.
        if (sure_ || error_) return;
        std::size_t slot = 0;
        while (used_.test(slot)) ++slot;
        Slot& taken = slots_[slot];
        taken.order = nextOrder_++;
        taken.size = piece.size();
        // A piece with its figure, or one that lies in holes, needs no
        // encoder: a small file involves no other thread.
        taken.figure = diskBytes;
        if (!diskBytes && !worth_.holdsData(start, at_)) taken.figure = 0;
        taken.state = taken.figure ? Slot::State::encoded : Slot::State::waiting;
        used_.set(slot);
        if (taken.state == Slot::State::waiting) {
            try {
                buffers_[slot].assign(piece.begin(), piece.end());
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
        addReady();
        hand();
    }

    // Whether the worth is proven, waiting until the worth is sure of it or
    // every piece handed on was added; throws what encoding one threw.
    bool proven() {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [this] { return used_.none() || sure_ || error_; });
        if (error_) std::rethrow_exception(error_);
        return sure_ || proven_;
    }

    // Waits until every piece handed on was added; throws what encoding one threw.
    void finish() {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [this] { return (used_.none() || error_) && inFlight_ == 0; });
        if (error_) std::rethrow_exception(error_);
    }

private:
    static constexpr std::size_t slots = 8;
    // The comparing thread's, kept from file to file: a fresh buffer of a
    // piece's size for every file would cost a mapping and its page faults.
    // One feed at a time per thread uses them.
    static thread_local std::array<std::vector<std::uint8_t>, slots> slotBuffers;

    struct Slot {
        enum class State { waiting, encoding, encoded };
        State state = State::waiting;
        std::uint64_t order = 0;
        std::size_t size = 0;
        std::optional<std::int64_t> figure;
    };

    // Under lock_: the first failure stops the feed; its pieces are not added.
    void fail(std::exception_ptr error) {
        if (!error_) error_ = std::move(error);
        for (std::size_t slot = 0; slot < slots; ++slot) {
            if (slots_[slot].state != Slot::State::encoding) used_.reset(slot);
        }
        changed_.notify_all();
    }

    // Under lock_: adds the encoded pieces that come next, in order.
    void addReady() {
        for (bool added = true; added && !error_;) {
            added = false;
            for (std::size_t slot = 0; slot < slots; ++slot) {
                Slot& next = slots_[slot];
                if (!used_.test(slot) || next.order != addedOrder_ || next.state != Slot::State::encoded) continue;
                // The worth takes the length and the figure: a piece that
                // came with its figure, or lies in holes, has no bytes here.
                worth_.addFigure(next.size, *next.figure);
                sure_ = worth_.sure();
                proven_ = worth_.worthIt();
                used_.reset(slot);
                ++addedOrder_;
                added = true;
            }
        }
        changed_.notify_all();
    }

    // Under lock_: starts the waiting pieces, oldest first, as far as the limit allows.
    void hand() {
        while (inFlight_ < inFlightLimit_ && !error_) {
            std::size_t oldest = slots;
            for (std::size_t slot = 0; slot < slots; ++slot) {
                if (used_.test(slot) && slots_[slot].state == Slot::State::waiting &&
                    (oldest == slots || slots_[slot].order < slots_[oldest].order)) {
                    oldest = slot;
                }
            }
            if (oldest == slots) return;
            // One at a time in order: a piece after the proof is not encoded.
            if (inFlightLimit_ == 1 && slots_[oldest].order != addedOrder_) return;
            if (sure_) {
                slots_[oldest].state = Slot::State::encoded;
                slots_[oldest].figure = 0;
                addReady();
                continue;
            }
            slots_[oldest].state = Slot::State::encoding;
            ++inFlight_;
            try {
                worker_.add([this, oldest] { estimate(oldest); });
            } catch (...) {
                // Not handed on (no memory, no thread): the estimate is not
                // whole, which proven() says by throwing.
                slots_[oldest].state = Slot::State::waiting;
                --inFlight_;
                fail(std::current_exception());
            }
        }
    }

    void estimate(std::size_t slot) {
        bool skip = false;
        std::size_t size = 0;
        {
            std::lock_guard hold(lock_);
            skip = dropped_ || error_ || sure_;
            size = slots_[slot].size;
        }
        std::exception_ptr error;
        std::int64_t figure = 0;
        if (!skip) {
            try {
                const std::span<const std::uint8_t> bytes(buffers_[slot].data(), size);
                figure = codec::NativeDiskEstimate::pieceDiskBytes(bytes);
            } catch (...) {
                error = std::current_exception();
            }
        }
        std::lock_guard hold(lock_);
        --inFlight_;
        slots_[slot].state = Slot::State::encoded;
        slots_[slot].figure = figure;
        if (error) fail(error);
        if (!dropped_) {
            addReady();
            hand();
        }
        // Under the lock: once it is let go, the feed may go away.
        changed_.notify_all();
    }

    EstimateWorker& worker_;
    NativeWorth& worth_;
    std::array<std::vector<std::uint8_t>, slots>& buffers_;  // a slot's: its holder's alone
    const std::size_t inFlightLimit_;
    std::int64_t at_ = 0;  // the comparing thread's
    std::mutex lock_;
    std::condition_variable changed_;
    std::array<Slot, slots> slots_;  // lock_
    std::bitset<slots> used_;        // lock_
    std::uint64_t nextOrder_ = 0;    // lock_
    std::uint64_t addedOrder_ = 0;   // lock_
    std::size_t inFlight_ = 0;       // lock_
    bool sure_ = false;              // lock_
    bool proven_ = false;            // lock_
    bool dropped_ = false;           // lock_
    std::exception_ptr error_;       // lock_
};

thread_local std::array<std::vector<std::uint8_t>, WorthFeed::slots> WorthFeed::slotBuffers;

// The ranges of the file that hold data; the whole file when that cannot be told.
std::vector<sys::ByteRange> dataOf(int fd, std::int64_t size) {
    std::vector<sys::ByteRange> ranges;
    if (sys::dataRanges(fd, &ranges) != 0) {
        ranges.clear();
        if (size > 0) ranges.push_back(sys::ByteRange{0, size});
    }
    return ranges;
}

}  // namespace

std::vector<sys::ByteRange> FileOperations::unfinishedRanges(int fd, const sys::ExtentShares& shares) {
    // Those the rewrite never reached, as one range where they meet.
    std::vector<sys::ByteRange> shared = shares.shared;
    std::sort(shared.begin(), shared.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::vector<sys::ByteRange> ranges;
    for (const auto& range : shared) {
        if (!ranges.empty() && range.start <= ranges.back().start + ranges.back().length) {
            ranges.back().length =
                std::max(ranges.back().start + ranges.back().length, range.start + range.length) - ranges.back().start;
        } else {
            ranges.push_back(range);
        }
    }
    const auto unreached = [&shared](const sys::ByteRange& range) {
        return std::any_of(shared.begin(), shared.end(), [&range](const sys::ByteRange& other) {
            return other.start < range.start + range.length && range.start < other.start + other.length;
        });
    };
    // A plain extent the rewrite wrote where a piece would still save: once
    // a piece of a write does not compress, btrfs writes the rest of that
    // write plain, so a retry from that piece fares the same, and a retry of
    // the saving pieces alone leaves the whole extent allocated for the
    // pieces still on it. Runs split where saving and other pieces meet,
    // each rewritten on its own, replace the whole extent.
    for (const auto& range : shares.plain) {
        if (unreached(range)) continue;
        std::vector<sys::ByteRange> runs;
        std::optional<bool> lastSaves;
        bool saves = false;
        forEachPiece(fd, {range}, [&](std::int64_t at, std::span<const std::uint8_t> bytes) {
            const bool pieceSaves = plainPieceSaving(bytes) > 0;
            saves = saves || pieceSaves;
            const auto length = static_cast<std::int64_t>(bytes.size());
            if (lastSaves == pieceSaves) {
                runs.back().length += length;
            } else {
                runs.push_back({at, length});
            }
            lastSaves = pieceSaves;
        });
        if (saves) ranges.insert(ranges.end(), runs.begin(), runs.end());
    }
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return ranges;
}

namespace {
// The file's stamp, one status call: the checks between the steps read it often.
sys::FileStamp stampNow(int fd) {
    sys::FileStamp st;
    if (sys::fstamp(fd, &st) != 0) throw PosixError("fstat", errno);
    return st;
}

JournalEntry::Stamp journalStamp(const sys::FileStamp& st) {
    return {st.size, TimeStamp{st.modified.sec, st.modified.nsec}, TimeStamp{st.changed.sec, st.changed.nsec}};
}

// Same file, same length, same modification time: the test of FileFacts::sameStamp.
bool sameStamp(const sys::FileStamp& now, const FileFacts& facts) {
    return now.dev == facts.dev && now.ino == facts.ino && now.size == facts.size &&
           now.modified.sec == facts.mtimeSec && now.modified.nsec == facts.mtimeNsec;
}

bool sameStamp(const sys::FileStamp& a, const sys::FileStamp& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.modified == b.modified;
}

// The path still names the file the facts were read of, unchanged: what the
// gate looked at moves its stamp (data, size, mode, owner, flags and
// attributes move the change time), and a mount or rename over the path
// names another inode. A volume made read-only meanwhile refuses the open.
// The extent map is not read again (another program's clone or compression
// of the file moves no stamp): the prepared snapshot's facts stood for it
// before as well.
bool stillAsChecked(const std::string& path, const FileFacts& facts) {
    sys::FileStamp now;
    return sys::lstamp(path, &now) == 0 && facts.unchangedAt(now);
}

// The path names another file than the one the facts describe, or none.
bool pathNamesOther(const std::string& path, const FileFacts& facts) {
    sys::FileStamp atPath;
    return sys::lstamp(path, &atPath) != 0 || atPath.dev != facts.dev || atPath.ino != facts.ino;
}

// Both are tried; the first failure is thrown.
void removeCompressionAttributes(int fd) {
    std::exception_ptr first;
    for (const char* name : {sys::decmpfsXattrName, sys::resourceForkXattrName}) {
        try {
            removeXattr(fd, name);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace

bool FileOperations::hasAttribute(int fd, const char* name) {
    return sys::fgetxattr(fd, name, nullptr, 0, 0, sys::xattrShowCompression) >= 0;
}

JournalEntry FileOperations::entryFor(const std::string& id, const std::string& path, const FileFacts& facts,
                                      JournalEntry::Kind kind, JournalEntry::Phase phase) {
    JournalEntry entry;
    entry.id = id;
    entry.kind = kind;
    entry.phase = phase;
    entry.path = path;
    entry.dev = facts.dev;
    entry.ino = facts.ino;
    entry.size = facts.size;
    entry.dates = facts.dates;
    entry.flags = facts.flags;
    return entry;
}

FileOperations::FileOperations(std::shared_ptr<Journal> journal, Hook hook, RestoreHook restoreHook)
    : journal_(std::move(journal)), hook_(std::move(hook)), restoreHook_(std::move(restoreHook)) {}

FileOperations::~FileOperations() { dropPrepared(); }

std::size_t FileOperations::prepare(const std::vector<std::string>& paths, const CompressOptions& options) {
    // Entries of this process that another one could recover meanwhile are never made.
    if (options.dryRun || sys::testing::emulatedCompression() || journal_->heldFD() < 0) return paths.size();
    std::vector<Prepared> group;
    std::int64_t bytes = 0;
    std::size_t through = 0;
    for (; through < paths.size() && group.size() < preparedGroup && bytes < preparedBytes; ++through) {
        const std::string& path = paths[through];
        try {
            {
                std::lock_guard hold(preparedLock_);
                if (prepared_.count(path)) continue;
            }
            const FileFacts facts = FileFacts::read(path);
            // A file that passes is compressed within the group, which reads its first page again.
            if (options.eligibility.skipReason(facts, path, Eligibility::HeadLook::keptForRead) ||
                !sys::supportsCompression(path)) {
                continue;
            }
            Prepared ready;
            ready.facts = facts;
            ready.gate = options.eligibility;
            ready.entry = entryFor(Journal::newID(), path, facts, JournalEntry::Kind::compress,
                                   JournalEntry::Phase::mutating);
            ready.active = std::make_unique<Journal::ActiveEntry>(*journal_, ready.entry.id);
            // All or nothing: a file that cannot be cloned leaves no clone.
            if (sys::clonefile(path, journal_->clonePath(ready.entry.id), sys::CLONE_NOFLUSH) != 0) continue;
            group.push_back(std::move(ready));
            bytes += facts.size;
        } catch (const std::exception&) {
            // Gone or unreadable: its own compression says why.
        }
    }
    std::vector<JournalEntry> entries;
    for (const Prepared& ready : group) entries.push_back(ready.entry);
    std::uint64_t writtenOutBefore = 0;
    {
        std::lock_guard hold(preparedLock_);
        writtenOutBefore = writtenOut_;
    }
    try {
        journal_->saveGroup(entries);
    } catch (const std::exception&) {
        // The files are untouched: each is snapshot again on its own, which
        // reports the journal's trouble.
        for (const JournalEntry& entry : entries) journal_->finish(entry);
        return through;
    }
    {
        std::lock_guard hold(preparedLock_);
        // The flush before the entries took their names covered every rewrite
        // written out before it; one of a compression beside this group may not.
        if (!entries.empty() && writtenOut_ == writtenOutBefore) unflushed_ = false;
        for (Prepared& ready : group) {
            ready.place = preparedPlaces_++;
            prepared_.emplace(ready.entry.path, std::move(ready));
        }
    }
    // The caller compresses the first path next: the file after it is sampled meanwhile.
    for (const JournalEntry& entry : entries) {
        if (entry.path == paths.front()) continue;
        sampleAhead(entry.path, entry.id);
        break;
    }
    return through;
}

void FileOperations::sampleAhead(const std::string& path, const std::string& id) {
    // A sample ahead only spares its compression a read: one that cannot
    // be handed on (no memory, no thread) is left to that compression.
    try {
        {
            std::lock_guard hold(samplesLock_);
            // One file ahead: a sample still reading on for a file passed by stops.
            for (auto& [other, sample] : samples_) {
                if (other != path) sample.claimed = true;
            }
            auto [it, added] = samples_.try_emplace(path, AheadSample{AheadSample::State::waiting, id, std::nullopt});
            // Its sample was taken already: reading it again would only
            // repeat that. The mark stays for the file's own compression.
            if (!added && it->second.sampledByCaller) return;
            if (!added && it->second.id == id) return;
            if (!added) it->second = AheadSample{AheadSample::State::waiting, id, std::nullopt};
        }
        queueSample(path, id);
    } catch (const std::exception&) {
        std::lock_guard hold(samplesLock_);
        auto it = samples_.find(path);
        if (it != samples_.end() && it->second.id == id && it->second.state == AheadSample::State::waiting) {
            samples_.erase(it);
        }
    }
}

void FileOperations::queueSample(const std::string& path, const std::string& id) {
    sampler_.add([this, path, id] {
        {
            // Its compression began meanwhile, beside the one that queued it.
            std::lock_guard hold(preparedLock_);
            auto it = prepared_.find(path);
            if (it == prepared_.end() || it->second.entry.id != id) {
                std::lock_guard holdSamples(samplesLock_);
                auto sample = samples_.find(path);
                if (sample != samples_.end() && sample->second.id == id) samples_.erase(sample);
                sampleTaken_.notify_all();
                return;
            }
        }
        {
            std::lock_guard hold(samplesLock_);
            auto it = samples_.find(path);
            if (it == samples_.end() || it->second.id != id || it->second.state != AheadSample::State::waiting) return;
            it->second.state = AheadSample::State::reading;
        }
        std::optional<SampledPiece> piece;
        try {
            // Read only, and only where the access time stays as it is: the
            // compression puts back the dates it found, and a gate's facts
            // taken before this read would no longer be the file's own.
            sys::UniqueFd fd(sys::openKeepingAccessTime(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
            sys::FileStamp stamp;
            if (fd && sys::fstamp(fd.get(), &stamp) == 0 && S_ISREG(stamp.mode)) sampleRatio(fd.get(), stamp, &piece);
            // The whole estimate is what such a compression waits for, while
            // the one before it mostly waits for the kernel.
            if (piece && !sys::mayReadExactDiskBytes()) estimateAhead(fd.get(), path, id, *piece);
        } catch (const std::exception&) {
            // Its compression samples it itself.
            piece.reset();
        }
        {
            std::lock_guard hold(samplesLock_);
            auto it = samples_.find(path);
            if (it != samples_.end() && it->second.id == id) {
                it->second.state = AheadSample::State::done;
                it->second.piece = std::move(piece);
            }
            sampleTaken_.notify_all();
        }
    });
}

void FileOperations::estimateAhead(int fd, const std::string& path, const std::string& id, SampledPiece& piece) {
    const auto whole = static_cast<std::int64_t>(codec::NativeDiskEstimate::pieceBytes);
    // A first piece that saves no block: the file is most likely passed by.
    if (piece.length != whole || piece.diskBytes >= whole) return;
    // The figures read so far stand: a file changed since shows another stamp.
    try {
        ThreadBuffer held(codec::NativeDiskEstimate::pieceBytes, ThreadBuffer::forReading);
        std::vector<std::uint8_t>& buffer = held.bytes();
        const std::int64_t end = std::min(piece.stamp.size, estimatedAheadBytes);
        for (std::int64_t offset = whole; offset < end; offset += whole) {
            SampleHook hook;
            {
                std::lock_guard hold(samplesLock_);
                hook = sampleHook_;
            }
            if (hook) hook(path, offset);
            {
                std::lock_guard hold(samplesLock_);
                auto it = samples_.find(path);
                if (it == samples_.end() || it->second.id != id || it->second.claimed) return;
            }
            const auto wanted = static_cast<std::size_t>(std::min(whole, piece.stamp.size - offset));
            if (sys::preadFull(fd, buffer.data(), wanted, offset) != static_cast<ssize_t>(wanted)) return;
            piece.laterDiskBytes.push_back(
                codec::NativeDiskEstimate::pieceDiskBytes(std::span<const std::uint8_t>(buffer.data(), wanted)));
        }
    } catch (const std::exception&) {
        // The pieces not estimated are left to the compression.
    }
}

void FileOperations::setSampleHook(SampleHook hook) {
    std::lock_guard hold(samplesLock_);
    sampleHook_ = std::move(hook);
}

std::optional<SampledPiece> FileOperations::sampledAhead(const std::string& path, const sys::FileStamp& now) {
    bool prepared = false;
    {
        std::lock_guard hold(preparedLock_);
        prepared = prepared_.count(path) > 0;
    }
    std::unique_lock hold(samplesLock_);
    // The file's sample goes with this call. While the file waits for its
    // compression, a mark stays in its place: a compression beside it that
    // asks for its sample later (as when compressions run side by side)
    // reads it no second time.
    const auto markTaken = [&] {
        if (!prepared) return;
        AheadSample taken;
        taken.state = AheadSample::State::done;
        taken.sampledByCaller = true;
        samples_.insert_or_assign(path, std::move(taken));
    };
    auto it = samples_.find(path);
    if (it == samples_.end()) {
        markTaken();
        return std::nullopt;
    }
    if (it->second.sampledByCaller) {
        // The file's own compression (its snapshot taken) ends the mark;
        // a decision asking again leaves it.
        if (!prepared) samples_.erase(it);
        return std::nullopt;
    }
    if (it->second.state == AheadSample::State::reading) {
        // What it estimated so far is taken, not the rest.
        it->second.claimed = true;
        const std::string id = it->second.id;
        sampleTaken_.wait(hold, [&] {
            it = samples_.find(path);
            return it == samples_.end() || it->second.id != id || it->second.state != AheadSample::State::reading;
        });
        if (it == samples_.end()) return std::nullopt;
    }
    const auto length = std::min<std::int64_t>(now.size, static_cast<std::int64_t>(codec::NativeDiskEstimate::pieceBytes));
    std::optional<SampledPiece> piece;
    if (it->second.piece && it->second.piece->standsFor(now, length)) piece.emplace(std::move(*it->second.piece));
    samples_.erase(it);
    markTaken();
    return piece;
}

const FileOperations::Prepared* FileOperations::preparedAfterLocked(std::uint64_t place) const {
    const Prepared* next = nullptr;
    for (const auto& [path, ready] : prepared_) {
        if (ready.place > place && (!next || ready.place < next->place)) next = &ready;
    }
    return next;
}

std::vector<std::string> FileOperations::preparedAfter(std::uint64_t place) {
    std::lock_guard hold(preparedLock_);
    const Prepared* next = preparedAfterLocked(place);
    if (!next) return {};
    return {next->entry.path, journal_->clonePath(next->entry.id)};
}

void FileOperations::markWrittenOut() {
    std::lock_guard hold(preparedLock_);
    unflushed_ = true;
    ++writtenOut_;
}

void FileOperations::dropPrepared() {
    std::map<std::string, Prepared> left;
    bool flush = false;
    {
        std::lock_guard hold(preparedLock_);
        left.swap(prepared_);
        flush = std::exchange(unflushed_, false);
    }
    for (const auto& [path, ready] : left) journal_->finish(ready.entry);
    {
        // A sample under way ends first: none reads a file after its group went.
        std::unique_lock hold(samplesLock_);
        for (auto& [path, sample] : samples_) sample.claimed = true;
        sampleTaken_.wait(hold, [this] {
            return std::none_of(samples_.begin(), samples_.end(), [](const auto& sample) {
                return sample.second.state == AheadSample::State::reading;
            });
        });
        samples_.clear();
    }
    // Until then a power cut finds each file of the group as it was or as
    // verified: the kernel's rewrite replaces extents, never bytes in place.
    if (flush && sys::syncVolume(journal_->directory()) != 0) {
        TarnwickLog::shared().write("the volume of the journal could not be flushed after a group's compression: " +
                                    PosixError::describe("syncfs", errno));
    }
}

bool FileOperations::unchangedSince(const FileFacts& prepared, const FileFacts& now) {
    // The change time too: a mode, owner or attribute set since moves
    // nothing else, and the gate passed the file as it was.
    return prepared.sameStamp(now) && prepared.ctimeSec == now.ctimeSec && prepared.ctimeNsec == now.ctimeNsec &&
           prepared.flags == now.flags && prepared.dates == now.dates;
}

std::optional<FileFacts> FileOperations::preparedFacts(const std::string& path, const FileFacts& now) {
    std::lock_guard hold(preparedLock_);
    auto it = prepared_.find(path);
    if (it == prepared_.end() || !unchangedSince(it->second.facts, now)) return std::nullopt;
    return it->second.facts;
}

std::optional<FileFacts> FileOperations::checkedFacts(const std::string& path, const Eligibility& gate) {
    std::optional<FileFacts> facts;
    {
        std::lock_guard hold(preparedLock_);
        auto it = prepared_.find(path);
        if (it == prepared_.end() || it->second.gate != gate) return std::nullopt;
        facts = it->second.facts;
    }
    if (!stillAsChecked(path, *facts)) return std::nullopt;
    return facts;
}

std::optional<FileOperations::Prepared> FileOperations::takePrepared(const std::string& path, const FileFacts& facts,
                                                                    bool* stale) {
    std::optional<Prepared> ready;
    std::optional<JournalEntry> next;
    {
        std::lock_guard hold(preparedLock_);
        auto it = prepared_.find(path);
        if (it == prepared_.end()) return std::nullopt;
        ready = std::move(it->second);
        prepared_.erase(it);
        if (const Prepared* after = preparedAfterLocked(ready->place)) next = after->entry;
    }
    // Sampled while this one compresses: one file ahead, not the whole
    // group, whose later files' pages would wait long in memory.
    if (next) sampleAhead(next->path, next->id);
    // Changed since its clone was made: the clone is of another version.
    if (unchangedSince(ready->facts, facts)) return ready;
    journal_->finish(ready->entry);
    *stale = true;
    return std::nullopt;
}

void FileOperations::setDedupHook(DedupHook hook) { dedupHook_ = std::move(hook); }

void FileOperations::setCompressedHook(CompressedHook hook) { compressedHook_ = std::move(hook); }

void FileOperations::setDecompressedHook(DecompressedHook hook) { decompressedHook_ = std::move(hook); }

void FileOperations::tellCompressed(const std::string& path, const FileFacts& facts, std::int64_t savedBytes) const {
    if (!compressedHook_) return;
    try {
        compressedHook_(path, facts.dev, facts.ino, savedBytes);
    } catch (const std::exception&) {
        // A record that cannot be written changes nothing on disk.
    }
}

void FileOperations::callHook(OperationStep step) const {
    if (hook_) hook_(step);
}

void FileOperations::acquireJournalLock() { journal_->acquire(); }

bool FileOperations::journalIsEmpty() const { return journal_->pending().empty(); }

OperationOutcome FileOperations::compress(const std::string& path, const CompressOptions& options) {
    JournalCallLock lock(*journal_);
    return compressLocked(path, options);
}

std::optional<double> FileOperations::sampleRatio(int fd, std::int64_t size) {
    sys::FileStamp stamp;
    stamp.size = size;
    return sampleRatio(fd, stamp, nullptr);
}

std::optional<double> FileOperations::sampleRatio(int fd, const sys::FileStamp& stamp,
                                                  std::optional<SampledPiece>* piece) {
    // The kernel stores what its own encoder makes of each piece: asking it
    // alone spares a second encoder over the same bytes.
    const bool native = !sys::testing::emulatedCompression();
    const std::size_t limit = native ? codec::NativeDiskEstimate::pieceBytes : sampleBytes;
    const std::size_t wanted =
        stamp.size <= 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(stamp.size, static_cast<std::int64_t>(limit)));
    ThreadBuffer held(limit, ThreadBuffer::forReading);
    std::vector<std::uint8_t>& buffer = held.bytes();
    const ssize_t n = wanted == 0 ? 0 : sys::preadFull(fd, buffer.data(), wanted, 0);
    if (n < 0) throw PosixError("pread", errno);
    if (n == 0) return std::nullopt;
    const std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(n));
    if (native) {
        // The ratio is how well the bytes compress; whether that saves a
        // block is the later question of worth, not of compressibility.
        std::int64_t encoded = 0;
        const std::int64_t disk = codec::NativeDiskEstimate::pieceDiskBytes(bytes, &encoded);
        const SampledPiece sampled{stamp, n, disk, encoded, {}};
        if (piece) *piece = sampled;
        return sampled.ratio();
    }
    return BlockCodec::sampleRatio(bytes);
}

OperationOutcome FileOperations::compressLocked(const std::string& path, const CompressOptions& options) {
    // Facts the caller's gate passed, the file still as they show it: taken
    // as they are, and not checked again.
    const bool passed = options.checked && stillAsChecked(path, *options.checked);
    const FileFacts current = passed ? *options.checked : FileFacts::read(path);
    // A snapshot prepared with its group while the file was as it is now;
    // one this compression does not use goes with it.
    bool stale = false;
    std::optional<Prepared> ready = takePrepared(path, current, &stale);
    // Written since its group's snapshot, it still shares blocks with that
    // clone for a while: it is tried again later.
    if (stale) return OperationOutcome::changedDuringOperation();
    // The file as it was before its prepared clone shared its blocks.
    const FileFacts facts = ready ? ready->facts : current;
    struct Unused {
        const Journal& journal;
        std::optional<Prepared>& ready;
        ~Unused() {
            if (ready) journal.finish(ready->entry);
        }
    } unused{*journal_, ready};
    // The same gate passed the snapshot's facts, which the file still shows:
    // what it looks at moves the change time (a volume made read-only
    // meanwhile refuses the open below).
    const bool gated = passed || (ready && ready->gate == options.eligibility);
    // The sample or the comparison reads the first page of a file that passes.
    if (auto reason = gated ? std::nullopt
                            : options.eligibility.skipReason(facts, path, Eligibility::HeadLook::keptForRead)) {
        return OperationOutcome::skipped(*reason);
    }

    // Only a file that will be rewritten is opened for writing: closing a
    // descriptor opened so tells every watcher (ours too) it was written.
    const bool emulated = sys::testing::emulatedCompression();
    const bool rewrites = !options.dryRun && (emulated || sys::supportsCompression(path));
    sys::UniqueFd fd(sys::open(path, (rewrites ? O_RDWR : O_RDONLY) | O_NOFOLLOW));
    // A volume made read-only since the look at the file: as the gate says it.
    if (!fd && errno == EROFS) return OperationOutcome::skipped(SkipReason::notWritable);
    if (!fd) throw PosixError("open " + path, errno);
    const sys::FileStamp opened = stampNow(fd.get());
    if (!sameStamp(opened, facts)) return OperationOutcome::changedDuringOperation();
    // A read since the facts were taken moves only the access time: the
    // dates put back after the rewrite must be the file's own now.
    if (passed && FileDates::read(fd.get()) != facts.dates) return OperationOutcome::changedDuringOperation();

    if (hasAttribute(fd.get(), sys::resourceForkXattrName)) return OperationOutcome::skipped(SkipReason::hasResourceFork);
    if (hasAttribute(fd.get(), sys::decmpfsXattrName)) return OperationOutcome::skipped(SkipReason::hasDecmpfsAttr);

    double ratio = options.maxSampleRatio;
    // One taken ahead with the file's group, while the file is as it was then.
    std::optional<SampledPiece> piece = sampledAhead(path, opened);
    if (options.skipSample && options.sampled) piece = options.sampled;
    if (!options.skipSample) {
        const auto sampled = piece ? std::optional(piece->ratio()) : sampleRatio(fd.get(), opened, &piece);
        // A ratio equal to the maximum passes.
        if (!sampled || *sampled > options.maxSampleRatio) return OperationOutcome::skipped(SkipReason::incompressible);
        ratio = *sampled;
    }

    if (options.dryRun) {
        // On btrfs the sampled piece tells the blocks the kernel would store.
        if (piece && piece->length > 0) {
            ratio = static_cast<double>(piece->diskBytes) / static_cast<double>(piece->length);
        }
        auto encoded = static_cast<std::int64_t>(ratio * static_cast<double>(facts.size));
        std::int64_t estimate = facts.reclaimableBytes() - DecmpfsFormat::allocated(encoded);
        return OperationOutcome::dryRun(std::max<std::int64_t>(estimate, 0));
    }

    // Only a form every program reads is ever written: the kernel's own
    // compression. The emulated form is for tests alone.
    if (!rewrites) return OperationOutcome::skipped(SkipReason::noTransparentCompression);

    // The rewrite writes the data the file holds: a sparse file's holes take no room.
    if (options.checkHeadroom && !Eligibility::hasHeadroom(path, facts.dataBytes(), options.headroomMargin)) {
        return OperationOutcome::skipped(SkipReason::lowDiskSpace);
    }

    const std::string id = ready ? ready->entry.id : Journal::newID();
    const Journal::ActiveEntry active(*journal_, id);
    auto entry = ready ? std::optional<JournalEntry>(ready->entry)
                       : snapshot(id, path, facts, JournalEntry::Kind::compress, JournalEntry::Phase::mutating,
                                  SyncMode::barrier);
    const bool grouped = ready.has_value();
    const std::vector<std::string> readAhead = ready ? preparedAfter(ready->place) : std::vector<std::string>{};
    ready.reset();
    if (!entry) return OperationOutcome::skipped(SkipReason::noCloneSupport);

    if (!emulated) return mutateNative(fd.get(), path, facts, *entry, options, grouped, readAhead, piece);
    return mutate(fd.get(), path, facts, *entry, options);
}

std::optional<JournalEntry> FileOperations::snapshot(const std::string& id, const std::string& path,
                                                    const FileFacts& facts, JournalEntry::Kind kind,
                                                    JournalEntry::Phase phase, SyncMode mode) {
    const std::string clonePath = journal_->clonePath(id);
    if (sys::clonefile(path, clonePath, 0) != 0) {
        const int error = errno;
        // A file on another volume than the journal is never rewritten.
        if (error == EXDEV || error == ENOTSUP || error == ENOTTY) return std::nullopt;
        // A clone made in a no-copy-on-write folder is one too, and the
        // kernel refuses to share a copy-on-write file's extents with it:
        // the journal's own failure, the same for every file.
        if (error == EINVAL && sys::noCopyOnWrite(journal_->directory())) {
            throw JournalUnavailable(std::make_exception_ptr(TarnwickError(
                "the journal folder " + journal_->directory() +
                " is no-copy-on-write (chattr +C): no file can be cloned into it")));
        }
        // The file's own trouble (gone, unreadable, or a pair the kernel will
        // not clone) is not the journal's: the pass goes on with other files.
        const bool fileError = (error == EINVAL || error == ENOENT || error == EACCES || error == EPERM ||
                                error == ELOOP || error == EISDIR || error == ETXTBSY) &&
                               sys::access(journal_->directory(), W_OK | X_OK) == 0;
        if (fileError) throw PosixError("clonefile " + path, error);
        throw JournalUnavailable(std::make_exception_ptr(PosixError("clonefile " + path, error)));
    }

    JournalEntry entry = entryFor(id, path, facts, kind, phase);
    try {
        // The folder flush after the entry's rename makes both new names
        // durable, the clone's and the entry's, before the file is touched.
        // Until then the file is as it was, so a crash leaves nothing to do,
        // an entry without its clone (discarded by recovery) or a clone
        // without an entry (swept as an orphan).
        journal_->save(entry, mode);
    } catch (...) {
        // The entry may already stand under its name when only the folder
        // flush after the rename failed: remove it with the clone.
        journal_->finish(entry);
        throw JournalUnavailable(std::current_exception());
    }
    return entry;
}

OperationOutcome FileOperations::mutate(int fd, const std::string& path, const FileFacts& facts,
                                        const JournalEntry& entry, const CompressOptions& options) {
    const std::string clonePath = journal_->clonePath(entry.id);
    bool truncated = false;
    // Each step ends with the file as this compression left it, under its
    // name: a length or modification time moved at a pause, or the name
    // taken away, is another program's doing. (A flag cleared meanwhile is
    // not: the verification puts such a file back.)
    // The stamp this compression's own last change left.
    JournalEntry::Stamp own = stampOf(fd);
    const auto pause = [this, fd, &path, &facts, &own](OperationStep step) {
        own = stampOf(fd);
        const auto written = [fd] {
            const sys::FileStamp st = stampNow(fd);
            return std::pair(st.dataForkSize, st.modified);
        };
        const auto mine = written();
        callHook(step);
        if (written() != mine || pathNamesOther(path, facts)) {
            throw Restore::ChangedMeanwhile();
        }
    };
    try {
        pause(OperationStep::afterSnapshot);
        pause(OperationStep::afterMutatingMark);

        const DecmpfsPayload payload = DecmpfsWriter::write(fd, facts.size, forkLimit);
        pause(OperationStep::afterPayload);

        const std::int64_t expectedSaving = facts.reclaimableBytes() - payload.estimatedDiskBytes;
        if (expectedSaving < options.minSavedBytes) {
            bool equal = stripOurAttributes(fd, clonePath, facts.dates);
            journal_->finish(entry);
            return equal ? OperationOutcome::skipped(SkipReason::notWorthIt)
                         : OperationOutcome::changedDuringOperation();
        }

        // The attributes reach the medium before the data fork is emptied.
        syncFile(fd, SyncMode::full, "fsync before truncate");
        pause(OperationStep::afterFullSync);

        {
            const sys::FileStamp beforeTruncate = stampNow(fd);
            sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
            bool changed = !clone || beforeTruncate.ino != facts.ino || beforeTruncate.size != facts.size;
            if (!changed) {
                Sha256 digest;
                bool equal = contentsEqual(fd, clone.get(), readChunk,
                                           [&digest](std::span<const std::uint8_t> bytes) { digest.update(bytes); });
                changed = !equal || !sameBytes(digest.finish(), payload.digest) ||
                          !sameStamp(stampNow(fd), beforeTruncate);
            }
            if (changed) {
                removeCompressionAttributes(fd);
                journal_->finish(entry);
                return OperationOutcome::changedDuringOperation();
            }
        }

        if (sys::ftruncate(fd, 0) != 0) throw PosixError("ftruncate", errno);
        truncated = true;
        pause(OperationStep::afterTruncate);

        if (sys::fchflags(fd, facts.flags | sys::UF_COMPRESSED) != 0) throw PosixError("set UF_COMPRESSED", errno);
        pause(OperationStep::afterFlag);

        facts.dates.apply(fd);
        pause(OperationStep::afterTimes);

        const auto readsAsPayload = [&facts, &payload](int file, const std::function<void()>& eachPiece) {
            const ContentsDigest read =
                contentsDigest(file, readChunk, [&eachPiece](std::span<const std::uint8_t>) { eachPiece(); });
            return sameBytes(read.digest, payload.digest) && read.size == facts.size;
        };
        return settle(fd, path, facts, entry, own, readsAsPayload,
                      [fd] { return FileFacts::read(fd).physicalBytes; });
    } catch (const SimulatedCrash&) {
        throw;
    } catch (const RollbackFailed&) {
        throw;
    } catch (const Restore::ChangedMeanwhile&) {
        // Its data fork still whole, the file holds every byte once our
        // attributes go; emptied, the clone may hold the only copy of them.
        if (truncated) return leaveToOtherProgram(entry, fd);
        try {
            removeCompressionAttributes(fd);
        } catch (const std::exception&) {
            // Attributes left over change no byte the file reads.
        }
        journal_->finish(entry);
        return OperationOutcome::changedDuringOperation();
    } catch (...) {
        // A step of its own that failed may have moved the stamp itself.
        const std::exception_ptr cause = std::current_exception();
        if (truncated) own = stampOf(fd);
        return undoMutation(fd, facts, entry, truncated, own, cause);
    }
}

JournalEntry::Stamp FileOperations::stampOf(int fd) { return journalStamp(stampNow(fd)); }

bool FileOperations::worthCompressing(int fd, const FileFacts& facts, std::int64_t minSavedBytes) {
    NativeWorth worth(facts.reclaimableBytes(), dataOf(fd, facts.size), minSavedBytes, true);
    std::vector<std::uint8_t> piece(codec::NativeDiskEstimate::pieceBytes);
    // Whole pieces, as the comparison with the clone hands them over.
    for (std::int64_t at = 0; !worth.worthIt();) {
        std::size_t have = 0;
        while (have < piece.size()) {
            const ssize_t n = sys::pread(fd, piece.data() + have, piece.size() - have, at + static_cast<std::int64_t>(have));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw PosixError("pread", errno);
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        if (have == 0) break;
        worth.add(std::span<const std::uint8_t>(piece.data(), have));
        at += static_cast<std::int64_t>(have);
    }
    return worth.worthIt();
}

std::int64_t FileOperations::savedBytes(int fd, const FileFacts& facts) {
    // Another program's write may be in flight: while btrfs compresses it on
    // its own threads, its range is neither unwritten data nor an extent
    // item yet, and would count as saved. Its flush ends that; a failed one
    // leaves the figure a block or so off, never the file.
    (void)sys::barrierFsync(fd);
    sys::ExtentShares shares;
    if (sys::extentShares(fd, &shares) != 0 || !sys::isNativelyCompressed(shares)) return 0;
    // Data not yet written back has no extent item, but its blocks are
    // counted already: it will take them plain.
    if (const auto exact = sys::exactDiskBytes(fd)) {
        return std::max<std::int64_t>(facts.reclaimableBytes() - *exact - shares.delallocBytes, 0);
    }
    return estimatedSaving(fd, facts, shares);
}

std::int64_t FileOperations::estimatedSavedBytes(int fd, const FileFacts& facts) {
    sys::ExtentShares shares;
    if (sys::extentShares(fd, &shares) != 0 || !sys::isNativelyCompressed(shares)) return 0;
    return estimatedSaving(fd, facts, shares);
}

std::int64_t FileOperations::estimatedSaving(int fd, const FileFacts& facts, const sys::ExtentShares& shares) {
    const std::int64_t block = codec::NativeDiskEstimate::blockBytes;
    std::int64_t disk = shares.inlineBytes;
    for (const auto& range : shares.plain) disk += (range.length + block - 1) / block * block;
    forEachPiece(fd, shares.encoded, [&](std::int64_t, std::span<const std::uint8_t> bytes) {
        disk += codec::NativeDiskEstimate::pieceDiskBytes(bytes);
    });
    return std::max<std::int64_t>(facts.reclaimableBytes() - disk, 0);
}

// Btrfs keeps plain by rule, the inline data of a small file aside: a piece
// that would not save a block, and a last piece of one block or less.
std::int64_t FileOperations::plainSavingBytes(int fd, const std::vector<sys::ByteRange>& ranges) {
    std::int64_t total = 0;
    forEachPiece(fd, ranges,
                 [&](std::int64_t, std::span<const std::uint8_t> bytes) { total += plainPieceSaving(bytes); });
    return total;
}

OperationOutcome FileOperations::mutateNative(int fd, const std::string& path, const FileFacts& facts,
                                              const JournalEntry& entry, const CompressOptions& options, bool grouped,
                                              const std::vector<std::string>& readAhead,
                                              const std::optional<SampledPiece>& sampled) {
    const std::string clonePath = journal_->clonePath(entry.id);
    // Written out before the extent map is read and the file verified, which
    // must see what the medium holds; flushed with its group when it has one.
    const auto writeOut = [this, fd, grouped] {
        if (!grouped) return sys::fullFsync(fd);
        // Before and after: a group's flush that overlaps the write-out
        // does not count as covering it.
        markWrittenOut();
        const int result = sys::writeBack(fd);
        markWrittenOut();
        return result;
    };
    // The clone was compared with the file byte for byte before anything
    // changed, so the file is right exactly when it reads as the clone.
    const auto readsAsClone = [&clonePath](int file, const std::function<void()>& eachPiece) {
        sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
        return clone &&
               contentsEqual(file, clone.get(), readChunk, [&eachPiece](std::span<const std::uint8_t>) { eachPiece(); });
    };
    const auto shares = [fd] {
        sys::ExtentShares out;
        if (sys::extentShares(fd, &out) != 0) throw PosixError("extent map", errno);
        return out;
    };
    // A dropped attempt gets its old extents back from the clone: ranges the
    // kernel rewrote before it stopped would otherwise take room beside the
    // old extents, which stay referenced. The kernel shares them only where
    // the bytes are still the same, so no write by another program is undone;
    // 1 says the bytes differ.
    const auto shareBack = [&clonePath, fd, &facts] {
        sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
        return clone ? sys::shareSameExtents(clone.get(), fd, facts.size) : -1;
    };
    const auto dropAttempt = [this, &shareBack, &entry](OperationOutcome outcome) {
        if (shareBack() == 1) outcome = OperationOutcome::changedDuringOperation();
        journal_->finish(entry);
        return outcome;
    };
    bool rewritten = false;
    // The kernel's rewrite moves no part of the stamp: the file's own stays
    // the one it had when it was compared with the clone.
    std::optional<JournalEntry::Stamp> compared;
    try {
        callHook(OperationStep::afterSnapshot);
        callHook(OperationStep::afterMutatingMark);

        // Where the exact figure can be read afterwards, the estimate only
        // has to settle whether compressing is worth it.
        NativeWorth worth(facts.reclaimableBytes(), dataOf(fd, facts.size), options.minSavedBytes,
                          sys::mayReadExactDiskBytes());
        // Another thread encodes the pieces while the comparison reads on.
        WorthFeed feed(encoder_, worth);
        // The file as it was compared with the clone: the kernel's rewrite
        // moves neither its length nor a date, so any later difference is
        // another program's write.
        const sys::FileStamp beforeComparison = stampNow(fd);
        compared = journalStamp(beforeComparison);
        // Once the rewrite ran, a file only moved meanwhile is the one it rewrote.
        const auto writtenSinceRewrite = [fd, &path, &facts, &compared] {
            return !stillOwnOrMoved(fd, path, facts, *compared);
        };
        {
            // One read: the file still holds the snapshot's bytes, the clone
            // holds the same, and what the kernel will store for them.
            // The sample's figures stand for the pieces it read while the
            // file shows the status it was sampled at: the check after the
            // comparison proves it showed that status throughout.
            const auto sampledFigure = [&](std::int64_t at, std::int64_t length) -> std::optional<std::int64_t> {
                if (!sampled) return std::nullopt;
                if (at > 0) return sampled->laterFigure(beforeComparison, at, length);
                if (sampled->standsFor(beforeComparison, length)) return sampled->diskBytes;
                return std::nullopt;
            };
            std::int64_t at = 0;
            sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
            bool same = clone && contentsEqual(fd, clone.get(), codec::NativeDiskEstimate::pieceBytes,
                                               [&](std::span<const std::uint8_t> piece) {
                                                   const auto length = static_cast<std::int64_t>(piece.size());
                                                   feed.add(piece, sampledFigure(at, length));
                                                   at += length;
                                                   callHook(OperationStep::whileComparing);
                                               });
            // Neither written since the comparison began nor since the look at the file.
            const sys::FileStamp now = stampNow(fd);
            if (!same || journalStamp(now) != *compared || !sameStamp(now, facts) || pathNamesOther(path, facts)) {
                journal_->finish(entry);
                return OperationOutcome::changedDuringOperation();
            }
        }
        if (!feed.proven()) {
            feed.finish();
            journal_->finish(entry);
            return OperationOutcome::skipped(SkipReason::notWorthIt);
        }

        // The disk reads the next file of the group and its clone while the
        // kernel compresses and writes this one; a read ahead that fails
        // only leaves those reads to their own time.
        for (const std::string& next : readAhead) sys::readAhead(next, readAheadBytes);
        // The kernel's rewrite moves extents and never content: until it
        // succeeded nothing needs putting back, and a failure (a full volume
        // above all) leaves the file as it was.
        if (sys::rewriteCompressed(fd, 0, facts.size) != 0) {
            const int error = errno;
            if (error == ENOSPC) return dropAttempt(OperationOutcome::skipped(SkipReason::lowDiskSpace));
            shareBack();
            throw PosixError("compress extents", error);
        }
        rewritten = true;
        if (writeOut() != 0) throw PosixError("compress extents", errno);
        callHook(OperationStep::afterPayload);
        callHook(OperationStep::afterFullSync);
        // A program that wrote since the comparison owns the bytes now, in
        // whatever form the kernel stored them: the clone would undo its write.
        if (writtenSinceRewrite()) {
            journal_->finish(entry);
            return OperationOutcome::changedDuringOperation();
        }

        // The rewrite may stop early: under memory or space pressure, and at
        // the last pieces of a large file whose pages were not cached, where
        // each further call moves on by one cluster only. A range it never
        // reached still uses its old extent, which the clone shares; however
        // small, it keeps that whole extent referenced beside the new ones.
        // Those ranges and the ones left plain are rewritten again for as
        // long as each round leaves fewer bytes to do (at most once per
        // cluster of the file); a file still partly old or plain then is no
        // compression. Its bytes are intact: the attempt is dropped and the
        // file tried again later.
        std::int64_t leftBefore = std::numeric_limits<std::int64_t>::max();
        const std::int64_t roundLimit = facts.size / rewriteCluster + 2;
        // The volume filled up meanwhile: the reason to give, and to wait for.
        bool full = false;
        for (std::int64_t round = 0;; ++round) {
            const auto left = unfinishedRanges(fd, shares());
            std::int64_t leftBytes = 0;
            for (const auto& range : left) leftBytes += range.length;
            if (left.empty()) break;
            if (full || leftBytes >= leftBefore || round == roundLimit) {
                if (writtenSinceRewrite()) {
                    journal_->finish(entry);
                    return OperationOutcome::changedDuringOperation();
                }
                // The kernel also stops early without an error when space runs short.
                full = full || !Eligibility::hasHeadroom(path, leftBytes, 0);
                return dropAttempt(
                    OperationOutcome::skipped(full ? SkipReason::lowDiskSpace : SkipReason::partlyRewritten));
            }
            leftBefore = leftBytes;
            for (const auto& range : left) {
                if (sys::rewriteCompressed(fd, range.start, range.length) != 0) {
                    full = errno == ENOSPC;
                    break;
                }
            }
            if (writeOut() != 0) throw PosixError("compress extents", errno);
            callHook(OperationStep::betweenRewriteRounds);
        }

        // From here a difference from the clone can only be another
        // program's write: the rewrite moves neither date.
        // The stamp is the compared file's, or the write between the last
        // round and this point would pass for the rewrite's own, and be put
        // back from the clone.
        callHook(OperationStep::beforeStamp);
        if (writtenSinceRewrite()) {
            journal_->finish(entry);
            return OperationOutcome::changedDuringOperation();
        }
        // Moved meanwhile, its change time is not the compared one: recovery
        // then keeps the file as it finds it and the clone beside it.
        JournalEntry stamped = entry;
        stamped.rewritten = *compared;
        try {
            if (grouped) {
                journal_->saveUnflushed(stamped);
                // Written after the write-out: a group's flush that ran
                // meanwhile does not cover it either.
                markWrittenOut();
            } else {
                journal_->save(stamped, SyncMode::barrier);
            }
        } catch (const std::exception&) {
            // The file reads as it did (the rewrite moves no content): with
            // no entry to cover the rest it is dropped, never rewritten from
            // the clone, and the journal's trouble goes to the caller.
            const std::exception_ptr cause = std::current_exception();
            shareBack();
            journal_->finish(entry);
            throw JournalUnavailable(cause);
        }
        callHook(OperationStep::afterTimes);

        // The exact figure where the process may read the extent items, else
        // the estimate made from the same bytes, once it is whole.
        // The estimate was whole or sure before the rewrite: nothing left to
        // fail that would put back a verified file.
        return settle(fd, path, facts, stamped, *compared, readsAsClone, [fd, &worth, &feed] {
            if (const auto exact = sys::exactDiskBytes(fd)) return *exact;
            try {
                feed.finish();
            } catch (const std::exception&) {
            }
            return worth.diskBytesAtMost();
        });
    } catch (const SimulatedCrash&) {
        throw;
    } catch (const RollbackFailed&) {
        throw;
    } catch (const JournalUnavailable&) {
        throw;
    } catch (...) {
        const std::exception_ptr cause = std::current_exception();
        return undoMutation(fd, facts, entry, rewritten, compared.value_or(stampOf(fd)), cause);
    }
}

// A failure while the file was being changed: once its data was rewritten
// only the clone can restore it; before that, dropping our attributes undoes
// everything (when that fails the entry stays for recovery).
OperationOutcome FileOperations::undoMutation(int fd, const FileFacts& facts, const JournalEntry& entry,
                                              bool dataRewritten, const JournalEntry::Stamp& own,
                                              const std::exception_ptr& cause) {
    if (dataRewritten) return rollbackAfterFailure(fd, facts, entry, own, cause);
    bool equal = stripOurAttributes(fd, journal_->clonePath(entry.id), facts.dates);
    journal_->finish(entry);
    return equal ? OperationOutcome::rolledBack(errorText(cause)) : OperationOutcome::changedDuringOperation();
}

OperationOutcome FileOperations::settle(int fd, const std::string& path, const FileFacts& facts,
                                        const JournalEntry& entry, const JournalEntry::Stamp& own,
                                        const ContentCheck& readsAsExpected,
                                        const std::function<std::int64_t()>& diskBytesAfter) {
    // Another program's change owns the file: the kernel's rewrite moved no
    // byte of it, and an emptied data fork keeps the earlier version beside
    // it where the file lacks its bytes.
    const auto leftToWriter = [&] {
        if (entry.rewritten) {
            journal_->finish(entry);
            return OperationOutcome::changedDuringOperation();
        }
        return leaveToOtherProgram(entry, fd);
    };
    JournalEntry::Stamp last = own;
    Verdict verdict = verify(path, facts, readsAsExpected, fd);
    // Written to or deleted at any moment since this compression's last
    // change, while it was read back included: the bytes read may not be the
    // file's now, and the dates are never put back over another program's
    // write. Moved, it holds what was read, and counts where it is.
    const auto writtenOrGone = [fd, &last] {
        sys::FileStamp st;
        return sys::fstamp(fd, &st) != 0 || st.nlink == 0 || st.size != last.size ||
               TimeStamp{st.modified.sec, st.modified.nsec} != last.modified;
    };
    if (verdict.kind == Verdict::Kind::expected && writtenOrGone()) return leftToWriter();
    if (verdict.kind == Verdict::Kind::expected && FileDates::read(fd) != facts.dates) {
        if (!stillOwnOrMoved(fd, path, facts, last)) return leftToWriter();
        facts.dates.apply(fd);
        last = stampOf(fd);
        if (FileDates::read(fd) != facts.dates) verdict = {Verdict::Kind::mismatch, "dates not preserved"};
    }
    std::optional<JournalEntry::Stamp> guard = last;
    if (verdict.kind == Verdict::Kind::mismatch && !stillOwn(fd, last)) {
        // A flag cleared on a file whose data fork is still empty left no
        // byte of anyone's: the file is put back from the clone.
        sys::FileStamp st;
        const bool emptied = sys::fstamp(fd, &st) == 0 && st.dataForkSize == 0 &&
                             TimeStamp{st.modified.sec, st.modified.nsec} == last.modified;
        if (entry.rewritten || !emptied) return leftToWriter();
        guard.reset();
    }
    const sys::FileStamp verified = stampNow(fd);
    callHook(OperationStep::afterVerify);

    switch (verdict.kind) {
        case Verdict::Kind::expected: {
            // Written to or deleted since it was verified: the file is the
            // writer's, and is not recorded as this compression. Moved, it is
            // compressed still, and recorded where it is.
            const sys::FileStamp now = stampNow(fd);
            if (!sameStamp(now, verified) || now.nlink == 0) {
                return leftToWriter();
            }
            // A record an earlier version kept on the file goes now.
            if (entry.rewritten) sys::forgetRecord(fd);
            const std::int64_t saved = std::max<std::int64_t>(facts.reclaimableBytes() - diskBytesAfter(), 0);
            tellCompressed(path, facts, saved);
            journal_->finish(entry);
            return OperationOutcome::compressed(saved);
        }
        case Verdict::Kind::changed:
            // The path names another file now, or none; that file is left alone.
            journal_->finish(entry);
            return OperationOutcome::changedDuringOperation();
        case Verdict::Kind::mismatch:
            return rollbackAfterFailure(fd, facts, entry, guard,
                                        std::make_exception_ptr(PosixError(verdict.reason, EIO)));
    }
    return OperationOutcome::changedDuringOperation();
}

FileOperations::Verdict FileOperations::verify(const std::string& path, const FileFacts& facts,
                                               const ContentCheck& readsAsExpected, int operationFd) const {
    // Non-blocking: the path may have been replaced by a pipe meanwhile.
    sys::UniqueFd fd(sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    const int openError = fd ? 0 : errno;
    const bool sameFile = fd && [&] {
        const sys::FileStamp there = stampNow(fd.get());
        return there.ino == facts.ino && there.dev == facts.dev;
    }();
    int checked = fd.get();
    if (!sameFile) {
        if (fd || openError == ENOENT || openError == ENOTDIR || openError == ELOOP) {
            // Renamed, deleted, or another file took its name (a log
            // rotated): the operation's own descriptor still reaches it.
            sys::FileStamp status;
            if (sys::fstamp(operationFd, &status) != 0) return {Verdict::Kind::mismatch, "reopen failed"};
            // Deleted: nothing of it is left to check or to put back.
            if (status.nlink == 0) return {Verdict::Kind::changed, {}};
            checked = operationFd;
        } else {
            return {Verdict::Kind::mismatch, "reopen failed"};
        }
    }
    // Read from the medium, not from the pages the rewrite went through.
    sys::noCache(checked);
    sys::dropCachedPages(checked);
    sys::FileStatus now;
    if (sys::fstat(checked, &now) != 0) throw PosixError("fstat", errno);
    if (now.ino != facts.ino || now.dev != facts.dev) return {Verdict::Kind::changed, {}};
    // Same file without the flag: its data fork is empty, and finishing the
    // entry would delete the only plain copy. Put it back from the clone.
    if (!(now.flags & sys::UF_COMPRESSED)) return {Verdict::Kind::mismatch, "compressed flag lost"};
    const Verdict differs{Verdict::Kind::mismatch, "content differs from the compressed bytes"};
    // A failing read counts as a difference; a failing hook is the hook's.
    std::exception_ptr hookError;
    const auto eachPiece = [this, &hookError] {
        try {
            callHook(OperationStep::whileVerifying);
        } catch (...) {
            hookError = std::current_exception();
            throw;
        }
    };
    try {
        if (!readsAsExpected(checked, eachPiece)) return differs;
    } catch (const std::exception&) {
        if (hookError) std::rethrow_exception(hookError);
        return differs;
    }
    if (facts.size != now.size) return differs;
    return {Verdict::Kind::expected, {}};
}

OperationOutcome FileOperations::rollbackAfterFailure(int fd, const FileFacts& facts, const JournalEntry& entry,
                                                      const std::optional<JournalEntry::Stamp>& own,
                                                      const std::exception_ptr& cause) {
    const std::string causeText = errorText(cause);
    const std::string clonePath = journal_->clonePath(entry.id);
    try {
        JournalEntry restoring = entry;
        restoring.phase = JournalEntry::Phase::restoring;
        journal_->save(restoring, SyncMode::full);
        if (own && !stillOwn(fd, *own)) throw Restore::ChangedMeanwhile();
        Restore::materialize(fd, clonePath, facts.flags, facts.dates, restoreHook_);
        const JournalEntry::Stamp restored = stampOf(fd);
        sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
        if (!clone || !contentsEqual(fd, clone.get(), readChunk)) {
            if (!stillOwn(fd, restored)) throw Restore::ChangedMeanwhile();
            throw PosixError("restored content differs from clone", EIO);
        }
        clone.reset();
        journal_->finish(entry);
        return OperationOutcome::rolledBack(causeText);
    } catch (const SimulatedCrash&) {
        throw;
    } catch (const Restore::ChangedMeanwhile&) {
        try {
            return leaveToOtherProgram(entry, fd);
        } catch (...) {
            throw RollbackFailed("rollback stopped by another program's change: " +
                                 errorText(std::current_exception()));
        }
    } catch (...) {
        throw RollbackFailed("rollback failed after " + causeText + ": " + errorText(std::current_exception()));
    }
}

OperationOutcome FileOperations::leaveToOtherProgram(const JournalEntry& entry, int fd) {
    keepBoth(entry, journal_->clonePath(entry.id), "preserve clone", fd);
    return OperationOutcome::changedDuringOperation();
}

bool FileOperations::stillOwn(int fd, const JournalEntry::Stamp& own) { return stampOf(fd) == own; }

bool FileOperations::stillOwnOrMoved(int fd, const std::string& path, const FileFacts& facts,
                                     const JournalEntry::Stamp& own) {
    const sys::FileStamp st = stampNow(fd);
    const JournalEntry::Stamp now{st.size, TimeStamp{st.modified.sec, st.modified.nsec},
                                  TimeStamp{st.changed.sec, st.changed.nsec}};
    if (now == own) return true;
    if (st.nlink == 0 || now.size != own.size || now.modified != own.modified) return false;
    return pathNamesOther(path, facts);
}

bool FileOperations::stripOurAttributes(int fd, const std::string& clonePath, const FileDates& dates) {
    removeCompressionAttributes(fd);
    const JournalEntry::Stamp own = stampOf(fd);
    sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
    if (!clone) return false;
    try {
        if (!contentsEqual(fd, clone.get(), readChunk,
                           [this](std::span<const std::uint8_t>) { callHook(OperationStep::whileComparing); })) {
            return false;
        }
    } catch (const SimulatedCrash&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
    // Written meanwhile, even with the same bytes: the date is the writer's.
    if (!stillOwn(fd, own)) return false;
    try {
        dates.apply(fd);
    } catch (const std::exception&) {
        // The content is whole; dates that could not be put back lose nothing.
    }
    return true;
}

}  // namespace tarnwick
