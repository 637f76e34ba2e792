#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DuplicatesBackend.hpp"

namespace tarnwick::test {

// The application model's side of the duplicates window, scripted: the
// engine's state is set by the test, operations are recorded, and a
// replacement stays open until the test answers it.
class FakeDuplicatesBackend : public DuplicatesBackend {
public:
    DedupMode mode = DedupMode::suggest;
    bool dryRun = true;
    std::optional<DedupReport> report;
    std::optional<DedupActivity> activity;
    bool running = false;
    std::optional<double> nextCheck;
    std::pair<std::int64_t, std::int64_t> saved{0, 0};
    double clock = 1'800'000'000;
    bool task = false;
    std::vector<DedupVolumeNote> withoutClones;

    int refreshes = 0;
    std::vector<std::vector<DedupPair>> requests;
    std::function<void(std::vector<DedupResult>)> pending;

    DedupMode dedupMode() const override { return mode; }
    bool dryRunOn() const override { return dryRun; }
    std::optional<DedupReport> dedupReport() override { return report; }
    std::optional<DedupActivity> dedupActivity() override { return activity; }
    bool dedupRunning() override { return running; }
    std::optional<double> dedupNextCheck() override { return nextCheck; }
    std::pair<std::int64_t, std::int64_t> dedupSavedTotals() override { return saved; }
    std::vector<DedupVolumeNote> dedupFoldersWithoutClones() override { return withoutClones; }
    double now() override { return clock; }
    bool dedupTaskRunning() const override { return task; }
    void refreshDuplicates() override { ++refreshes; }
    std::optional<std::string> refusal;
    std::optional<std::string> replaceRefusal() const override { return refusal; }
    void replace(std::vector<DedupPair> pairs, std::function<void(std::vector<DedupResult>)> done) override {
        requests.push_back(std::move(pairs));
        pending = std::move(done);
        task = true;
    }

    // Answers the open replacement.
    void answer(std::vector<DedupResult> results) {
        task = false;
        auto done = std::exchange(pending, nullptr);
        done(std::move(results));
    }
};

// A file of a group.
inline DedupFile dedupFile(const std::string& path, std::int64_t bytes, std::int64_t birth = 1'700'000'000,
                           bool inSource = false) {
    DedupFile file;
    file.path = path;
    file.size = bytes;
    file.bytes = bytes;
    file.birth = birth;
    file.mtime = birth;
    file.inSource = inSource;
    return file;
}

// A group of one source and copies of `bytes` each; the digest follows the
// source path so that groups differ.
inline DedupGroup dedupGroup(const std::string& source, const std::vector<std::string>& copies, std::int64_t bytes,
                             bool inSource = false) {
    DedupGroup group;
    group.size = bytes;
    group.digest = std::string(64 - std::min<std::size_t>(64, source.size()), '0') + source.substr(0, 64);
    group.source = dedupFile(source, bytes, 1'600'000'000, inSource);
    for (const auto& copy : copies) group.copies.push_back(dedupFile(copy, bytes));
    return group;
}

// A report over the groups, totals counted from them.
inline DedupReport dedupReport(std::vector<DedupGroup> groups, std::int64_t scannedAt) {
    DedupReport report;
    report.scannedAt = scannedAt;
    for (const auto& group : groups) {
        report.bytes += group.bytes();
        report.copyCount += static_cast<std::int64_t>(group.copies.size());
    }
    report.groupCount = static_cast<std::int64_t>(groups.size());
    report.groups = std::move(groups);
    return report;
}

}  // namespace tarnwick::test
