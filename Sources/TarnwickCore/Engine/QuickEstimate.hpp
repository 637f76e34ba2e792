#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Engine/QuickEstimateReport.hpp"
#include "Foundation/Clock.hpp"
#include "Platform/TreeBoundary.hpp"
#include "Settings/PathPolicy.hpp"

namespace tarnwick {

namespace sys {
class DirectoryWalk;
}

// One walk over the watched folders that counts every file the engine would
// compress, reads a 64 KiB sample of a few files of each kind and
// extrapolates the saving. Reads only. Used by one thread at a time.
class QuickEstimate {
public:
    struct Kind {
        std::int64_t bytes = 0;
        std::int64_t files = 0;
        std::int64_t sampledBytes = 0;
        std::int64_t savedBytes = 0;
        std::int64_t samples = 0;
        bool operator==(const Kind&) const = default;
    };

    // Files of one extension under one ratio threshold.
    struct SampleKind {
        std::string name;
        double threshold = 0;
        bool operator==(const SampleKind&) const = default;
    };

    using Sample = std::function<std::optional<double>(const std::string& path, std::int64_t size)>;
    using Progress = std::function<void(const QuickEstimateReport&)>;

    static constexpr std::int64_t samplesPerKind = 8;
    static constexpr std::int64_t samplesInAll = 4000;
    static constexpr std::int64_t sampleBytes = 65536;

    QuickEstimate(PathPolicy policy, std::int64_t now, std::shared_ptr<Clock> clock = Clock::system());
    ~QuickEstimate();
    QuickEstimate(const QuickEstimate&) = delete;
    QuickEstimate& operator=(const QuickEstimate&) = delete;

    // Walks until the deadline (the clock's seconds) passes, the pause test
    // says so, or every root is done; true when the whole walk is done.
    bool step(std::optional<double> until, const std::function<bool()>& shouldPause);

    const QuickEstimateReport& report() const { return report_; }
    const PathPolicy& policy() const { return policy_; }

    // Measures one file's compression ratio; the default reads a sample.
    Sample sample;
    Progress onProgress;

    // The compressed size of the first 64 KiB over the bytes read; none when
    // nothing could be read or encoded; 1 (nothing saved) for an executable,
    // which the engine passes over by its magic number.
    static std::optional<double> readSample(const std::string& path, std::int64_t size);
    // The kind's name of a file name: its lower-cased extension, or empty.
    static std::string kindName(const std::string& name);
    // The estimated saving of one sampled file.
    static std::int64_t saving(double ratio, double threshold, std::int64_t size);

    // Counts one candidate file (exposed for the sampling table's tests).
    void add(const std::string& path, const std::string& name, std::int64_t size, double threshold);
    // Folds the kinds into report().bytes.
    void publish();
    const Kind* kind(const SampleKind& key) const;

private:
    struct KindHash {
        std::size_t operator()(const SampleKind& k) const {
            return std::hash<std::string>()(k.name) ^ (std::hash<double>()(k.threshold) << 1);
        }
    };

    bool openNextRoot();
    void closeWalk();
    void handle(sys::DirectoryWalk& entry);

    PathPolicy policy_;
    std::shared_ptr<Clock> clock_;
    std::optional<double> lastProgress_;
    QuickEstimateReport report_;
    std::unordered_map<SampleKind, Kind, KindHash> kinds_;
    std::vector<std::string> roots_;
    std::size_t rootIndex_ = 0;
    std::unique_ptr<sys::DirectoryWalk> walk_;
    std::optional<sys::TreeBoundary> boundary_;  // of the root being walked
    std::uint32_t uid_ = 0;
};

}  // namespace tarnwick
