/*
 * Walks the watched roots one after another, narrows their files down to the candidates and
 * extrapolates the saving from small samples. step drives the walk and passes each entry to
 * handle; what survives the checks there goes to add, which totals bytes by extension and
 * threshold. publish turns those totals into the estimate in report_. The open walk, the root
 * index and the totals are kept between calls, so a step that stops at its deadline or for a pause
 * is resumed by the next one.
 */
#include "Engine/QuickEstimate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "Foundation/BlockCodec.hpp"
#include "Platform/DirectoryWalk.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/ThreadPriority.hpp"
#include "Settings/Eligibility.hpp"

namespace tarnwick {

namespace {

using WalkKind = sys::DirectoryWalk::Kind;

// The largest compressed resource fork: 4294967291 bytes over 69892 per 64 KiB block.
constexpr std::int64_t estimateForkLimit = 0xFFFFFFFB;
constexpr std::int64_t worstBlock = 69892;
constexpr int pauseEvery = 512;
constexpr double progressEvery = 2.0;
// A ratio that saves nothing under any threshold.
constexpr double executableRatio = 1.0;

}  // namespace

QuickEstimate::QuickEstimate(PathPolicy policy, std::int64_t now, std::shared_ptr<Clock> clock)
    : policy_(std::move(policy)), clock_(clock ? std::move(clock) : Clock::system()) {
    uid_ = ::getuid();
    // Built from policy_, because the parameter has already been moved from.
    QuickEstimateScope scope(policy_);
    roots_ = scope.roots;
    report_.roots = scope.roots;
    // Moved only after both copies of its roots are taken.
    report_.scope = std::move(scope);
    report_.startedAt = now;
    sample = &QuickEstimate::readSample;
}

// Defined here, where DirectoryWalk is a complete type, as the unique_ptr needs in order to delete
// it.
QuickEstimate::~QuickEstimate() { closeWalk(); }

void QuickEstimate::closeWalk() {
    walk_.reset();
    boundary_.reset();
}

bool QuickEstimate::openNextRoot() {
    while (rootIndex_ < roots_.size()) {
        // The index advances before the checks, so a root that is passed over is not looked at
        // again.
        const std::string root = roots_[rootIndex_++];
        if (root.empty() || policy_.isExcluded(root)) continue;
        // As the scan: a linked root through its link, another file system not entered.
        walk_ = std::make_unique<sys::DirectoryWalk>(root, sys::DirectoryWalk::Order::byName);
        walk_->followLinkedRoot();
        walk_->enterEveryVolume();
        walk_->refuseLongPaths();
        boundary_ = sys::TreeBoundary::of(root);
        return true;
    }
    return false;
}

bool QuickEstimate::step(std::optional<double> until, const std::function<bool()>& shouldPause) {
    sys::applyToCurrentThread(sys::QualityOfService::utility);
    bool finished = false;
    for (std::int64_t counter = 0;; ++counter) {
        if (report_.done) {
            finished = true;
            break;
        }
        // The counter starts at zero in each call, so the deadline and the pause are tested before
        // any entry is handled, then again every 512 turns. Progress is held back on that first
        // turn; after the first report, the next waits at least two seconds.
        if (counter % pauseEvery == 0) {
            const double now = clock_->now();
            if (until && now > *until) break;
            if (shouldPause && shouldPause()) break;
            if (counter != 0 && (!lastProgress_ || now - *lastProgress_ >= progressEvery)) {
                publish();
                lastProgress_ = now;
                if (onProgress) onProgress(report_);
            }
        }
        if (walk_) {
            if (walk_->next()) {
                handle(*walk_);
                continue;
            }
            closeWalk();
        }
        if (!openNextRoot()) {
            report_.done = true;
            finished = true;
            break;
        }
    }
    // Every way out of the loop passes here, so the estimate is up to date after a pause too.
    publish();
    return finished;
}

void QuickEstimate::handle(sys::DirectoryWalk& entry) {
    if (entry.kind() == WalkKind::folderDone) return;
    ++report_.visited;
    const std::string& path = entry.path();
    if (entry.kind() == WalkKind::folder) {
        const bool outside = entry.level() > 0 && boundary_ && !boundary_->contains(entry.status().st_dev, path);
        if (outside || policy_.isExcludedEntry(path)) entry.skip();
        return;
    }
    if (entry.kind() != WalkKind::file) return;
    const struct stat& st = entry.status();
    const std::int64_t size = st.st_size;
    // A sparse file counts only the blocks it holds, and a small one no more than its length: 16
    // blocks are 8192 bytes, cut to 5000 for a file of 5000 bytes. A file with no blocks is left
    // out below.
    const std::int64_t allocated = std::min<std::int64_t>(static_cast<std::int64_t>(st.st_blocks) * 512, size);
    if (size < policy_.minSize || allocated < 1 || st.st_nlink != 1) return;
    // The flags word lives partly in the platform layer's own record.
    sys::FileStatus status;
    if (sys::lstat(path, &status) != 0) return;
    if (status.flags & (sys::SF_DATALESS | sys::UF_COMPRESSED)) return;
    if (st.st_uid != uid_) return;
    if (policy_.isExcluded(path)) return;

    const auto mode = static_cast<std::uint16_t>(st.st_mode);
    double cooldownHours = policy_.rules.cooldownHours;
    double minAgeDays = policy_.rules.minAgeDays;
    double threshold = policy_.rules.ratioThreshold;
    // Only the first matching rule counts. Unless it skips the file, each value it sets replaces
    // the general one, and those it leaves unset keep the general value.
    if (auto index = policy_.rules.firstMatch(path, size, mode)) {
        const SettingsRule& rule = policy_.rules.compiled[static_cast<std::size_t>(*index)].rule;
        if (rule.action == SettingsRule::Action::skip) return;
        cooldownHours = rule.cooldownHours.value_or(cooldownHours);
        minAgeDays = rule.minAgeDays.value_or(minAgeDays);
        threshold = rule.ratioThreshold.value_or(threshold);
    }
    const double mtime = static_cast<double>(st.st_mtim.tv_sec);
    const double startedAt = static_cast<double>(report_.startedAt);
    // Ages are measured to the start of the estimate, not to the present, so a long walk judges
    // each file by the same moment. With a cooldown of 2 hours, a file changed 7200 seconds before
    // the start passes and one changed 7199 seconds before does not.
    if (mtime + cooldownHours * 3600 > startedAt) return;
    if (mtime + minAgeDays * 86400 > startedAt) return;
    // The size is rounded up to 64 KiB blocks. At 69892 bytes for each, 61451 blocks fit within
    // the fork limit and 61452 do not.
    if ((size + sampleBytes - 1) / sampleBytes > estimateForkLimit / worstBlock) return;
    if (Eligibility::isExecutableByMetadata(mode, path)) return;
    if (st.st_uid != ::getuid()) return;
    // Compressed and dataless files have already returned above, so in effect only the nodump and
    // hidden flags are tolerated here.
    constexpr std::uint32_t disallowed = ~(sys::UF_NODUMP | sys::UF_COMPRESSED | sys::UF_HIDDEN | sys::SF_DATALESS);
    if (status.flags & disallowed) return;
    if (sys::access(path, W_OK) != 0) return;
    add(path, entry.name(), allocated, threshold);
}

// "a.tar.GZ" gives "gz". A dot in first place starts no extension, so ".profile" gives an empty
// name, as does a name without a dot.
std::string QuickEstimate::kindName(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// A ratio equal to the threshold still counts. At ratio 0.5, 100000 bytes save 50000 less 4096, so
// 45904; at 0.75, 10000 bytes save 2500, which the deduction would make negative, so the result is
// 0.
std::int64_t QuickEstimate::saving(double ratio, double threshold, std::int64_t size) {
    if (ratio > threshold) return 0;
    const double saved = std::trunc((1.0 - ratio) * static_cast<double>(size));
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(saved) - 4096);
}

void QuickEstimate::add(const std::string& path, const std::string& name, std::int64_t size, double threshold) {
    const SampleKind key{kindName(name), threshold};
    Kind totals = kinds_[key];
    const std::int64_t f = totals.files;
    ++report_.files;
    report_.candidateBytes += size;
    // f is the number of files of this kind counted before this one, and the bit test holds for 0,
    // 1, 3, 7 and so on. The 1st, 2nd, 4th and 8th files are sampled, up to the 128th as the
    // eighth sample, which spreads the samples over the walk.
    if (totals.samples < samplesPerKind && report_.samples < samplesInAll && (f & (f + 1)) == 0) {
        // Counted before the reading, so a file that cannot be read uses up its turn but adds
        // nothing to sampledBytes.
        ++report_.samples;
        ++totals.samples;
        if (auto ratio = sample ? sample(path, size) : std::nullopt) {
            totals.sampledBytes += size;
            totals.savedBytes += saving(*ratio, threshold, size);
        }
    }
    totals.bytes += size;
    ++totals.files;
    kinds_[key] = totals;
}

// Scales the sampled saving of each kind up to all its bytes: 300 saved of 1000 sampled, in a kind
// of 5000, gives 1500. A kind without a usable sample adds nothing, which also prevents a division
// by zero. The sum starts afresh, so repeated calls do not add up.
void QuickEstimate::publish() {
    std::int64_t sum = 0;
    for (const auto& [key, totals] : kinds_) {
        if (totals.sampledBytes < 1) continue;
        const double term = static_cast<double>(totals.savedBytes) * static_cast<double>(totals.bytes) /
                            static_cast<double>(totals.sampledBytes);
        sum += static_cast<std::int64_t>(std::trunc(term));
    }
    report_.bytes = sum;
}

const QuickEstimate::Kind* QuickEstimate::kind(const SampleKind& key) const {
    auto found = kinds_.find(key);
    return found == kinds_.end() ? nullptr : &found->second;
}

std::optional<double> QuickEstimate::readSample(const std::string& path, std::int64_t size) {
    // O_NOFOLLOW makes the open fail if a symbolic link has taken the file's place since the walk
    // saw it.
    const int fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    sys::noCache(fd);
    sys::dropCachedPages(fd);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(sampleBytes));
    const std::int64_t want = std::min(size, sampleBytes);
    std::int64_t got = 0;
    bool failed = false;
    while (got < want) {
        const ssize_t n = sys::pread(fd, buffer.data() + got, static_cast<std::size_t>(want - got), got);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        // A file that has become shorter ends the loop early, and the bytes read so far serve as
        // the sample.
        if (n == 0) break;
        got += n;
    }
    sys::close(fd);
    if (failed || got < 1) return std::nullopt;
    // The engine never compresses an executable: it frees nothing.
    if (Eligibility::hasExecutableMagic(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)))) {
        return executableRatio;
    }
    auto encoded = BlockCodec::compress(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    if (!encoded) return std::nullopt;
    // Divided by the bytes read, not the file size: 16384 encoded bytes from 65536 give 0.25.
    return static_cast<double>(encoded->size()) / static_cast<double>(got);
}

}  // namespace tarnwick
