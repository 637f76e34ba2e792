#include "Dedup/DedupFinder.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "Dedup/DedupMoveSearch.hpp"
#include "Dedup/DedupReaders.hpp"
#include "Dedup/HexText.hpp"
#include "Foundation/FileFacts.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Foundation/ReadStats.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Foundation/ThreadBuffer.hpp"
#include "Platform/Sys.hpp"
#include "Platform/ThreadPriority.hpp"
#include "Platform/Volume.hpp"
#include "Settings/Eligibility.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

struct DedupSizeKey {
    std::uint64_t volume = 0;  // sys::fileSystemOf
    std::int64_t size = 0;
    auto operator<=>(const DedupSizeKey&) const = default;
};

using DedupFileKey = std::pair<std::uint64_t, std::uint64_t>;

// Digest-cache writes (digests read, cached ones marked used) gather until
// the slice ends, or until this many digests were read or this many bytes
// read for them, so that a killed check loses little work. One transaction
// writes them.
constexpr std::size_t unsavedDigestLimit = 4096;
constexpr std::int64_t unsavedBytesLimit = 256 << 20;

std::int64_t mtimeNsOf(const DedupFinder::Entry& e) { return e.mtime * 1000000000 + e.mtimeNs; }

// Adds an entry to the bucket of its digest; buckets stay in the order their
// first entry was met, so results do not depend on digest values.
void addToBucket(std::vector<std::pair<DedupFinder::Digest, std::vector<const DedupFinder::Entry*>>>& buckets,
                 const DedupFinder::Digest& digest, const DedupFinder::Entry* e) {
    auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.first == digest; });
    if (it == buckets.end()) {
        buckets.push_back({digest, {}});
        it = std::prev(buckets.end());
    }
    it->second.push_back(e);
}

bool anyCanBeCopy(const std::vector<const DedupFinder::Entry*>& entries) {
    return std::any_of(entries.begin(), entries.end(), [](const DedupFinder::Entry* e) { return e->canBeCopy; });
}

double sizeGroupWeight(const std::vector<DedupFinder::Entry>& group) {
    if (group.empty()) return 0;
    return (static_cast<double>(group.front().size) + 131072.0) * static_cast<double>(group.size());
}

std::string copyFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The volume a mapped path lies on now: the file's, else its folder's, where
// a file renamed in place would still be. None when neither can be reached.
std::optional<std::uint64_t> volumeNow(const std::string& path) {
    if (path.empty()) return std::nullopt;
    for (const std::string& at : {path, copyFolder(path)}) {
        sys::FileStatus status;
        if (!at.empty() && sys::lstat(at, &status) == 0) return sys::volumeIdentity(status, at);
    }
    return std::nullopt;
}

struct EdgeDigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~EdgeDigestContext() { EVP_MD_CTX_free(ctx); }
};

// Size groups read together: enough files to keep every reader busy, few
// enough bytes that a stop loses little.
constexpr std::size_t batchGroups = 256;
constexpr std::size_t batchFiles = 1024;
constexpr std::int64_t batchBytes = 256 << 20;

// An edge digest and the pages its reads brought into the page cache: they
// stay there until the file is read whole or left out, so that its whole read
// takes them from the cache and no byte comes from the disk twice.
struct EdgeRead {
    std::optional<DedupFinder::Digest> digest;
    std::vector<sys::ByteRange> pages;
};

// SHA-256 of the size and the edges of the open file.
std::optional<DedupFinder::Digest> edgesDigest(int fd, std::int64_t size) {
    EdgeDigestContext digest;
    if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::uint8_t sizeBytes[8];
    const auto value = static_cast<std::uint64_t>(size);
    for (int i = 0; i < 8; ++i) sizeBytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    EVP_DigestUpdate(digest.ctx, sizeBytes, sizeof sizeBytes);

    std::vector<std::int64_t> offsets{0};
    if (size > DedupFinder::edgeBytes) offsets.push_back(size - DedupFinder::edgeBytes);
    ThreadBuffer held(static_cast<std::size_t>(DedupFinder::edgeBytes));
    std::vector<std::uint8_t>& buffer = held.bytes();
    for (std::int64_t offset : offsets) {
        std::size_t have = 0;
        while (have < buffer.size()) {
            const ssize_t n = sys::pread(fd, buffer.data() + have, buffer.size() - have,
                                         offset + static_cast<std::int64_t>(have));
            if (n < 0) {
                if (errno == EINTR) continue;
                ReadStats::add(static_cast<std::int64_t>(have));
                return std::nullopt;
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        ReadStats::add(static_cast<std::int64_t>(have));
        EVP_DigestUpdate(digest.ctx, buffer.data(), have);
    }
    DedupFinder::Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.ctx, out.data(), &length);
    return out;
}

EdgeRead readEdges(const std::string& path, std::int64_t size, bool keepPages) {
    EdgeRead out;
    sys::UniqueFd fd(sys::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return out;
    // Only the edges' own pages come in: no read-ahead past them to account for.
    sys::readsAtRandom(fd.get());
    for (const std::int64_t offset : {std::int64_t{0}, std::max<std::int64_t>(0, size - DedupFinder::edgeBytes)}) {
        std::vector<sys::ByteRange> missing;
        if (sys::uncachedRanges(fd.get(), offset, std::min(DedupFinder::edgeBytes, size - offset), &missing) != 0) {
            continue;
        }
        out.pages.insert(out.pages.end(), missing.begin(), missing.end());
    }
    out.digest = edgesDigest(fd.get(), size);
    if (!keepPages || !out.digest) {
        sys::dropRanges(fd.get(), out.pages);
        out.pages.clear();
    }
    return out;
}

// Drops the pages an edge read brought in, of the file still at its path.
void dropEdgePages(const DedupFinder::Entry& e, std::vector<sys::ByteRange>& pages) {
    if (pages.empty()) return;
    sys::UniqueFd fd(sys::open(e.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    sys::FileStatus status;
    if (fd && sys::fstat(fd.get(), &status) == 0 && status.dev == e.dev && status.ino == e.ino) {
        sys::dropRanges(fd.get(), pages);
    }
    pages.clear();
}

// The whole file's digest, read with the no-cache hint: what was cached before
// stays, what the read brought in goes, the pages of its edge read too. Nothing
// when it cannot be read or its length is not the entry's.
std::optional<DedupFinder::Digest> readWhole(const DedupFinder::Entry& e, std::vector<sys::ByteRange>& edgePages) {
    sys::UniqueFd fd(sys::open(e.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    sys::noCache(fd.get());
    std::optional<ContentsDigest> contents;
    try {
        // A small file needs no 1 MiB buffer zeroed for it; one byte more than
        // its size still sees it grow.
        contents = contentsDigest(fd.get(), static_cast<std::size_t>(std::min<std::int64_t>(
                                                static_cast<std::int64_t>(DedupFinder::fullChunk), e.size + 1)));
    } catch (const std::exception&) {
    }
    sys::dropRanges(fd.get(), edgePages);
    edgePages.clear();
    if (!contents) return std::nullopt;
    ReadStats::add(contents->size);
    if (contents->size != e.size) return std::nullopt;
    return contents->digest;
}

}  // namespace

DedupFinder::DedupFinder(Config config, std::shared_ptr<StateStore> store, std::unordered_set<std::string> indexed,
                         std::int64_t lastCheck)
    : config_(std::move(config)),
      store_(std::move(store)),
      indexed_(std::move(indexed)),
      lastCheck_(lastCheck),
      uid_(static_cast<std::uint32_t>(::getuid())) {}

std::optional<bool> DedupFinder::inScope(const std::string& path) const {
    for (const auto& source : config_.sources) {
        if (!PathPolicy::contains(source, path)) continue;
        if (!config_.policy.isBuiltInExcluded(path)) return true;
        break;
    }
    if (config_.policy.isInScope(path)) return false;
    return std::nullopt;
}

std::optional<DedupFinder::Entry> DedupFinder::entry(const std::string& path, const sys::FileStatus& status) const {
    if (!S_ISREG(status.mode) || status.size < config_.minSize || (status.flags & sys::SF_DATALESS)) {
        return std::nullopt;
    }
    const std::optional<bool> scope = inScope(path);
    if (!scope) return std::nullopt;
    Entry e;
    e.path = path;
    e.dev = status.dev;
    e.volume = sys::volumeIdentity(status, path);
    e.ino = status.ino;
    e.size = status.size;
    e.mtime = status.modified.sec;
    e.mtimeNs = status.modified.nsec;
    e.birth = status.birth.sec;
    e.inSource = *scope;
    e.canBeCopy = !e.inSource && status.nlink == 1 && (status.flags & FileOperations::dedupFlagsMask) == 0 &&
                  status.uid == uid_ && config_.now - config_.minAge >= status.modified.sec &&
                  !Eligibility::isExecutableByMetadata(static_cast<std::uint16_t>(status.mode), path) &&
                  !config_.policy.rules.skips(path, status.size, static_cast<std::uint16_t>(status.mode));
    return e;
}

struct DedupFinder::Collecting {
    std::map<DedupSizeKey, int> counts;
    std::vector<Entry> indexedEntries;
    std::vector<DedupMapRow> rows;  // map rows not covered by the index
    std::set<std::uint64_t> devices;
    std::set<std::uint64_t> withoutClones;
    std::size_t next = 0;  // the next row to verify
    std::vector<std::pair<std::size_t, Entry>> entries;  // (row, entry) of each candidate row
    std::vector<std::pair<std::size_t, bool>> stale;     // (row, candidate) of rows whose path names another file
    std::optional<DedupMoveSearch> search;
    std::vector<StateStore::DedupKey> deletes;
    std::vector<DedupMapRow> movedRows;
};

DedupFinder::~DedupFinder() = default;

void DedupFinder::startCollecting() {
    collecting_ = std::make_unique<Collecting>();
    Collecting& c = *collecting_;
    std::set<DedupFileKey> indexedKeys;
    for (const auto& path : indexed_) {
        sys::FileStatus status;
        if (sys::lstat(path, &status) != 0 || !S_ISREG(status.mode) || status.size < config_.minSize ||
            (status.flags & sys::SF_DATALESS) || !inScope(path)) {
            continue;
        }
        const std::uint64_t volume = sys::volumeIdentity(status, path);
        if (indexedKeys.insert({volume, status.ino}).second) c.counts[{sys::fileSystemOf(volume), status.size}] += 1;
    }

    for (auto& row : store_->dedupMapRows(config_.minSize)) {
        if (!sys::isVolumeIdentity(row.dev)) {
            // A row kept before the map named volumes by identity: a remount
            // may have given its device another number since.
            c.deletes.emplace_back(row.dev, row.ino);
            const auto volume = volumeNow(row.path);
            if (!volume) continue;
            row.dev = *volume;
            c.movedRows.push_back(row);
        }
        if (indexedKeys.contains({row.dev, row.ino})) {
            c.deletes.emplace_back(row.dev, row.ino);
            continue;
        }
        c.counts[{sys::fileSystemOf(row.dev), row.size}] += 1;
        c.rows.push_back(std::move(row));
    }

    for (const auto& path : indexed_) {
        sys::FileStatus status;
        if (sys::lstat(path, &status) != 0 ||
            c.counts[{sys::fileSystemOf(sys::volumeIdentity(status, path)), status.size}] <= 1) {
            continue;
        }
        if (auto e = entry(path, status)) c.indexedEntries.push_back(std::move(*e));
    }

    // The volumes of the watched and source folders (a btrfs file system with
    // its subvolumes is one): a row on any other volume cannot be resolved
    // here and is left as it is.
    // Rows on a volume without clones are never offered: a copy there could
    // not share the source's blocks. A volume that cannot be asked now (a
    // folder out of reach) is neither: its rows stay as they are.
    for (const auto& list : {config_.roots, config_.sources}) {
        for (const auto& folder : list) {
            sys::FileStatus status;
            if (sys::stat(folder, &status) != 0) continue;
            const auto clones = sys::volumeClones(folder);
            if (!clones) continue;
            (*clones ? c.devices : c.withoutClones).insert(sys::fileSystemOf(sys::volumeIdentity(status, folder)));
        }
    }
}

std::optional<std::vector<std::vector<DedupFinder::Entry>>> DedupFinder::collect(const std::function<bool()>& halt) {
    if (!collecting_) startCollecting();
    Collecting& c = *collecting_;

    std::size_t sinceCheck = 0;
    while (c.next < c.rows.size()) {
        if (sinceCheck >= checkEvery) {
            if (halt()) return std::nullopt;
            sinceCheck = 0;
        }
        ++sinceCheck;
        const std::size_t index = c.next++;
        const DedupMapRow& row = c.rows[index];
        const std::uint64_t volume = sys::fileSystemOf(row.dev);
        if (c.withoutClones.contains(volume) && !c.devices.contains(volume)) {
            c.deletes.emplace_back(row.dev, row.ino);
            continue;
        }
        const bool candidate = c.counts[{volume, row.size}] > 1;
        if (!candidate && row.seen <= lastCheck_) continue;
        if (!c.devices.contains(volume)) continue;
        // The last known path stands in for a lookup by inode; the status check
        // makes sure it still names the mapped file.
        sys::FileStatus status;
        if (row.path.empty() || sys::lstat(row.path, &status) != 0 ||
            sys::volumeIdentity(status, row.path) != row.dev || status.ino != row.ino || status.size != row.size) {
            c.stale.emplace_back(index, candidate);
            continue;
        }
        auto e = entry(row.path, status);
        if (!e) {
            c.deletes.emplace_back(row.dev, row.ino);
            continue;
        }
        if (candidate) c.entries.emplace_back(index, std::move(*e));
    }

    if (!c.stale.empty()) {
        if (!c.search) {
            std::vector<DedupMapRow> sought;
            sought.reserve(c.stale.size());
            for (const auto& [index, candidate] : c.stale) sought.push_back(c.rows[index]);
            c.search.emplace(sought);
        }
        if (!c.search->run(halt)) return std::nullopt;
        std::size_t unsettled = 0;
        for (const auto& [index, candidate] : c.stale) {
            const DedupMapRow& row = c.rows[index];
            const auto found = c.search->found(row.dev, row.ino);
            std::optional<Entry> e;
            if (found && found->status.size == row.size) {
                // Renamed since it was mapped: the map learns the new path.
                e = entry(found->path, found->status);
                if (e) c.movedRows.push_back({row.dev, row.ino, row.size, row.seen, found->path});
            }
            if (!e) {
                // A file the search did not meet may be anywhere under another
                // name, moved farther than the search looks: its row waits for
                // a walk, which alone can tell it from a deleted file.
                if (!found) {
                    ++unsettled;
                } else {
                    c.deletes.emplace_back(row.dev, row.ino);
                }
                continue;
            }
            if (candidate) c.entries.emplace_back(index, std::move(*e));
        }
        c.stale.clear();
        if (unsettled > 0 && (lastCheck_ > 0 || mayAskForWalk)) {
            wantsWalk_ = true;
            collecting_.reset();
            return std::nullopt;
        }
    }

    try {
        store_->writeDedupMap(c.movedRows, c.deletes);
    } catch (const std::exception& error) {
        TarnwickLog::shared().write("state write failed (duplicate map, " + std::to_string(c.deletes.size()) +
                                    " deletes): " + error.what());
    }

    std::vector<std::vector<Entry>> groups;
    std::map<DedupSizeKey, std::size_t> groupIndex;
    std::set<DedupFileKey> taken;
    const auto add = [&](Entry e) {
        if (!taken.insert({e.volume, e.ino}).second) return;
        const DedupSizeKey key{sys::fileSystemOf(e.volume), e.size};
        auto it = groupIndex.find(key);
        if (it == groupIndex.end()) {
            it = groupIndex.emplace(key, groups.size()).first;
            groups.emplace_back();
        }
        groups[it->second].push_back(std::move(e));
    };
    for (auto& e : c.indexedEntries) add(std::move(e));
    // In the map's order, renamed files among the others.
    std::stable_sort(c.entries.begin(), c.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, e] : c.entries) add(std::move(e));

    std::vector<std::vector<Entry>> result;
    for (auto& group : groups) {
        if (group.size() < 2) continue;
        if (std::none_of(group.begin(), group.end(), [](const Entry& e) { return e.canBeCopy; })) continue;
        result.push_back(std::move(group));
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const auto& a, const auto& b) { return a.front().size > b.front().size; });
    collecting_.reset();
    indexed_.clear();
    return result;
}

std::optional<DedupFinder::Digest> DedupFinder::edgeDigest(const std::string& path, std::int64_t size) {
    return readEdges(path, size, false).digest;
}

void DedupFinder::saveDigestsIfMany() {
    if (freshDigests_.size() >= unsavedDigestLimit || unsavedBytes_ >= unsavedBytesLimit) saveDigests();
}

void DedupFinder::saveDigests() {
    if (freshDigests_.empty() && usedDigests_.empty()) return;
    store_->saveDedupDigests(freshDigests_, usedDigests_, config_.now);
    freshDigests_.clear();
    usedDigests_.clear();
    unsavedBytes_ = 0;
}

bool DedupFinder::folderWritable(const std::string& path) {
    const std::string folder = copyFolder(path);
    auto it = writableDirs_.find(folder);
    if (it == writableDirs_.end()) it = writableDirs_.emplace(folder, sys::access(folder, W_OK) == 0).first;
    return it->second;
}

namespace {

// The file kept among `pool`: one in a source folder when any is; the oldest
// by birth, then by modification, then the path that sorts first.
const DedupFinder::Entry* oldestOf(const std::vector<const DedupFinder::Entry*>& pool) {
    std::vector<const DedupFinder::Entry*> candidates;
    for (const DedupFinder::Entry* e : pool)
        if (e->inSource) candidates.push_back(e);
    if (candidates.empty()) candidates = pool;
    return *std::min_element(candidates.begin(), candidates.end(),
                             [](const DedupFinder::Entry* a, const DedupFinder::Entry* b) {
                                 if (a->birth != b->birth) return a->birth < b->birth;
                                 if (a->mtime != b->mtime) return a->mtime < b->mtime;
                                 return a->path < b->path;
                             });
}

// A clone shares blocks only between files whose no-copy-on-write attributes
// agree, and the clone that replaces a copy takes its folder's: when a kept
// file of the other attribute than the oldest's would leave more copies to
// offer, that one is kept, so that a marked file does not keep its plain
// copies from sharing with one another.
const DedupFinder::Entry* keptFile(const std::vector<const DedupFinder::Entry*>& entries) {
    std::vector<bool> marked;
    std::vector<bool> sharing;  // a possible copy whose clone would keep its attribute
    for (const DedupFinder::Entry* e : entries) {
        marked.push_back(sys::noCopyOnWrite(e->path));
        sharing.push_back(e->canBeCopy && sys::noCopyOnWrite(copyFolder(e->path)) == marked.back());
    }
    const auto offered = [&](const DedupFinder::Entry* kept, bool side) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (marked[i] == side && sharing[i] && entries[i] != kept) ++count;
        return count;
    };
    const DedupFinder::Entry* first = oldestOf(entries);
    const bool side = marked[static_cast<std::size_t>(std::find(entries.begin(), entries.end(), first) - entries.begin())];
    std::vector<const DedupFinder::Entry*> other;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (marked[i] != side) other.push_back(entries[i]);
    if (other.empty()) return first;
    const DedupFinder::Entry* instead = oldestOf(other);
    return offered(instead, !side) > offered(first, side) ? instead : first;
}

}  // namespace

std::optional<DedupGroup> DedupFinder::group(const std::vector<const Entry*>& entries, const Digest& digest) {
    const Entry* source = keptFile(entries);
    FileFacts sourceFacts;
    try {
        sourceFacts = FileFacts::read(source->path);
    } catch (const std::exception&) {
        return std::nullopt;
    }

    DedupGroup out;
    for (const Entry* e : entries) {
        if (!e->canBeCopy || e->path == source->path) continue;
        FileFacts facts;
        try {
            facts = FileFacts::read(e->path);
        } catch (const std::exception&) {
            continue;
        }
        if (facts.dev != e->dev || facts.ino != e->ino) continue;
        if (FileOperations::dedupSkipReason(facts, sourceFacts, e->path, source->path)) continue;
        if (Eligibility::isMachO(e->path)) continue;
        if (!folderWritable(e->path)) {
            blocked_.push_back({e->path, source->path, facts.reclaimableBytes(), "folder is read-only"});
            continue;
        }
        if (auto reason = FileOperations::cloneRefusedReason(e->path, source->path)) {
            blocked_.push_back({e->path, source->path, facts.reclaimableBytes(), *reason});
            continue;
        }
        out.copies.push_back({e->path, e->size, e->birth, e->mtime, e->inSource, facts.reclaimableBytes()});
    }
    if (out.copies.empty()) return std::nullopt;
    out.size = source->size;
    out.digest = hexString(digest);
    out.source = {source->path, source->size, source->birth, source->mtime, source->inSource,
                  sourceFacts.reclaimableBytes()};
    return out;
}

void DedupFinder::groupsOf(const std::vector<std::pair<Digest, std::vector<const Entry*>>>& same,
                           std::vector<DedupGroup>& groups) {
    for (const auto& [digest, members] : same) {
        if (members.size() < 2 || !anyCanBeCopy(members)) continue;
        if (auto g = group(members, digest)) groups.push_back(std::move(*g));
    }
}

std::size_t DedupFinder::batchSize() const {
    std::size_t count = 0;
    std::size_t files = 0;
    std::int64_t bytes = 0;
    for (const auto& group : *pending_) {
        if (count > 0 && (count == batchGroups || files + group.size() > batchFiles ||
                          bytes + group.front().size * static_cast<std::int64_t>(group.size()) > batchBytes)) {
            break;
        }
        ++count;
        files += group.size();
        bytes += group.front().size * static_cast<std::int64_t>(group.size());
    }
    return count;
}

unsigned DedupFinder::readersFor(std::span<const std::vector<Entry>> sizeGroups) {
    if (readers) return *readers;
    unsigned fewest = 4;
    for (const auto& group : sizeGroups) {
        const Entry& e = group.front();
        auto it = readersOf_.find(sys::fileSystemOf(e.volume));
        if (it == readersOf_.end()) {
            // A spinning disk seeks between files read at once.
            const auto spins = sys::volumeSpins(e.path);
            it = readersOf_.emplace(sys::fileSystemOf(e.volume), spins && !*spins ? 4u : 1u).first;
        }
        fewest = std::min(fewest, it->second);
    }
    return fewest;
}

std::size_t DedupFinder::narrow(std::span<const std::vector<Entry>> sizeGroups, const std::function<bool()>& halt,
                               std::vector<DedupGroup>& groups) {
    struct Member {
        const Entry* entry = nullptr;
        std::optional<Digest> cached;
        std::optional<Digest> edge;
        std::vector<sys::ByteRange> edgePages;
        std::optional<Digest> read;  // the whole digest read now
        bool wanted = false;         // its whole digest decides
        std::optional<Digest> full() const { return cached ? cached : read; }
    };
    std::vector<Member> members;
    std::vector<std::size_t> starts;  // each size group's first member, then the end
    std::vector<DedupDigestRow> keys;
    for (const auto& group : sizeGroups) {
        starts.push_back(members.size());
        for (const Entry& e : group) {
            members.push_back({&e, {}, {}, {}, {}, false});
            keys.push_back({e.volume, e.ino, e.size, mtimeNsOf(e), {}});
        }
    }
    starts.push_back(members.size());
    const auto stored = store_->dedupDigests(keys);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!stored[i] || stored[i]->size() != std::tuple_size_v<Digest>) continue;
        members[i].cached.emplace();
        std::copy(stored[i]->begin(), stored[i]->end(), members[i].cached->begin());
    }
    // However the reads end, no page an edge read brought in stays cached.
    struct DropAtEnd {
        std::vector<Member>& members;
        ~DropAtEnd() {
            for (Member& m : members) dropEdgePages(*m.entry, m.edgePages);
        }
    } dropAtEnd{members};

    // Equal full digests imply equal edges, so when every full digest is
    // cached, or costs no more to read than the edges (a file of at most
    // 128 KiB is read whole for them), grouping by full digest alone gives
    // the same groups without the edge reads.
    std::vector<bool> byEdges(sizeGroups.size());
    std::vector<std::size_t> edgeJobs;
    for (std::size_t g = 0; g < sizeGroups.size(); ++g) {
        const bool allCached = std::all_of(members.begin() + static_cast<std::ptrdiff_t>(starts[g]),
                                           members.begin() + static_cast<std::ptrdiff_t>(starts[g + 1]),
                                           [](const Member& m) { return m.cached.has_value(); });
        byEdges[g] = !allCached && sizeGroups[g].front().size > 2 * edgeBytes;
        for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) {
            if (byEdges[g]) {
                edgeJobs.push_back(i);
            } else {
                members[i].wanted = true;
            }
        }
    }
    const DedupReaders reading(readersFor(sizeGroups));
    const bool edgesRead = reading.run(
        edgeJobs.size(),
        [&](std::size_t job) {
            Member& m = members[edgeJobs[job]];
            EdgeRead read = readEdges(m.entry->path, m.entry->size, true);
            m.edge = read.digest;
            m.edgePages = std::move(read.pages);
        },
        halt);
    if (!edgesRead) return 0;

    // Only files whose size and edges match another's, and of which one may
    // become a copy, are read whole.
    std::vector<std::vector<std::pair<Digest, std::vector<const Entry*>>>> edgeBuckets(sizeGroups.size());
    const auto memberOf = [&](std::size_t g, const Entry* e) -> Member& {
        return members[starts[g] + static_cast<std::size_t>(e - sizeGroups[g].data())];
    };
    for (std::size_t g = 0; g < sizeGroups.size(); ++g) {
        if (!byEdges[g]) continue;
        for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) {
            if (members[i].edge) addToBucket(edgeBuckets[g], *members[i].edge, members[i].entry);
        }
        for (const auto& [edge, bucket] : edgeBuckets[g]) {
            if (bucket.size() < 2 || !anyCanBeCopy(bucket)) continue;
            for (const Entry* e : bucket) memberOf(g, e).wanted = true;
        }
    }
    std::vector<std::size_t> wholeJobs;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].wanted && !members[i].cached) {
            wholeJobs.push_back(i);
        } else {
            dropEdgePages(*members[i].entry, members[i].edgePages);
        }
    }
    const bool wholeRead = reading.run(
        wholeJobs.size(),
        [&](std::size_t job) {
            Member& m = members[wholeJobs[job]];
            m.read = readWhole(*m.entry, m.edgePages);
        },
        halt);
    for (const Member& m : members) {
        if (!m.read) continue;
        const Entry& e = *m.entry;
        freshDigests_.push_back({e.volume, e.ino, e.size, mtimeNsOf(e), std::vector<std::uint8_t>(m.read->begin(), m.read->end())});
        unsavedBytes_ += e.size;
        saveDigestsIfMany();
    }
    if (!wholeRead) return 0;
    for (const Member& m : members) {
        if (m.wanted && m.cached) usedDigests_.emplace_back(m.entry->volume, m.entry->ino);
    }

    for (std::size_t g = 0; g < sizeGroups.size(); ++g) {
        // A cached digest was not read, yet the deadline is asked before each
        // file's work as it is before each read.
        for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) {
            if (members[i].wanted && members[i].cached && halt()) return g;
        }
        if (!byEdges[g]) {
            std::vector<std::pair<Digest, std::vector<const Entry*>>> same;
            for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) {
                if (const auto full = members[i].full()) addToBucket(same, *full, members[i].entry);
            }
            groupsOf(same, groups);
            continue;
        }
        for (const auto& [edge, bucket] : edgeBuckets[g]) {
            if (bucket.size() < 2 || !anyCanBeCopy(bucket)) continue;
            std::vector<std::pair<Digest, std::vector<const Entry*>>> same;
            for (const Entry* e : bucket) {
                if (const auto full = memberOf(g, e).full()) addToBucket(same, *full, e);
            }
            groupsOf(same, groups);
        }
    }
    return sizeGroups.size();
}

DedupReport DedupFinder::finish() {
    saveDigests();
    DedupReport report;
    report.groups = std::move(found_);
    std::stable_sort(report.groups.begin(), report.groups.end(),
                     [](const DedupGroup& a, const DedupGroup& b) { return a.bytes() > b.bytes(); });
    report.recount();
    report.scannedAt = config_.now;
    report.blocked = std::move(blocked_);
    std::stable_sort(report.blocked.begin(), report.blocked.end(),
                     [](const DedupBlocked& a, const DedupBlocked& b) { return a.bytes > b.bytes; });
    report.blockedCount = static_cast<std::int64_t>(report.blocked.size());
    for (const auto& entry : report.blocked) report.blockedBytes += entry.bytes;
    try {
        store_->pruneDedupDigests(config_.now);
    } catch (const std::exception&) {
    }
    return report;
}

std::optional<DedupReport> DedupFinder::step(Deadline until, const std::function<void(std::optional<int>)>& progress,
                                             const std::function<bool()>& shouldPause) {
    sys::applyToCurrentThread(sys::QualityOfService::background);
    // However the slice ends, what it learned reaches the cache: a size group
    // stopped part way finds its digests there in the next slice.
    // The cache only saves reads: a store that refuses the write here must not
    // end the process from a destructor; the next check reads those files again.
    struct SaveAtEnd {
        DedupFinder* finder;
        ~SaveAtEnd() {
            try {
                finder->saveDigests();
            } catch (const std::exception&) {
            }
        }
    } saveAtEnd{this};
    const auto late = [&] { return until && clock() > *until; };
    const auto halt = [&] { return late() || (shouldPause && shouldPause()); };
    if (wantsWalk_) return std::nullopt;
    if (!pending_) {
        auto collected = collect(halt);
        if (!collected) return std::nullopt;
        pending_ = std::move(*collected);
        comparison_ = {};
        for (const auto& group : *pending_) comparison_.remaining += sizeGroupWeight(group);
    }
    std::optional<int> reported = comparison_.minutesLeft();
    while (!pending_->empty()) {
        if (late()) return std::nullopt;
        if (shouldPause && shouldPause()) return std::nullopt;
        const auto started = std::chrono::steady_clock::now();
        const std::size_t count = batchSize();
        const auto first = pending_->begin();
        std::vector<DedupGroup> groups;
        const std::size_t done = narrow(std::span<const std::vector<Entry>>(pending_->data(), count), halt, groups);
        for (auto& g : groups) found_.push_back(std::move(g));
        const auto last = first + static_cast<std::ptrdiff_t>(done);
        double w = 0;
        for (auto it = first; it != last; ++it) w += sizeGroupWeight(*it);
        pending_->erase(first, last);
        comparison_.remaining -= w;
        comparison_.completed += w;
        comparison_.elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        comparison_.samples += static_cast<int>(done);
        const std::optional<int> minutes = comparison_.minutesLeft();
        if (minutes != reported) {
            if (progress) progress(minutes);
            reported = minutes;
        }
        if (done < count) return std::nullopt;
    }
    return finish();
}

}  // namespace tarnwick
