/*
 * Lets a test drive the cleanup model without an application behind it, and builds small waste
 * reports to feed it. The test fills the public fields, the model calls the backend's methods, and
 * these note the call and keep its callback. finishMove and finishRun deliver the prepared answer
 * later, so the state between request and reply can be examined.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CleanupBackend.hpp"
#include "Waste/WasteReport.hpp"

namespace tarnwick::test {

// The application model as the cleanup window's model sees it: a report
// set by the test, recorded calls, and answers held until the test
// delivers them (or given at once).
class FakeCleanupBackend : public CleanupBackend {
public:
    Settings current;
    WasteReport report;
    bool canRun = true;
    std::optional<std::string> executable = "/usr/bin/npm";
    bool applyAnswer = true;
    // When set, the callback runs inside the request, before moveToTrash or runCleanupCommand
    // returns to the model.
    bool answerAtOnce = false;
    WasteMoveResult moveAnswer;
    CleanupCommandResult commandAnswer{"", "Command completed."};

    int reports = 0;
    int refreshes = 0;
    int applies = 0;
    std::vector<std::pair<std::vector<WasteReportItem>, bool>> moves;
    std::vector<CleanupCommand> runs;
    std::vector<CleanupCommand> resolved;
    // Holds one callback; a second request before finishMove replaces the first, which is then
    // never answered.
    std::function<void(WasteMoveResult)> pendingMove;
    std::function<void(CleanupCommandResult)> pendingRun;

    const Settings& settings() const override { return current; }
    bool canRunCleanupCommands() const override { return canRun; }
    std::optional<std::string> cleanupExecutable(const CleanupCommand& command) override {
        resolved.push_back(command);
        return executable;
    }
    void runCleanupCommand(const CleanupCommand& command, const std::string&,
                           std::function<void(CleanupCommandResult)> done) override {
        runs.push_back(command);
        pendingRun = std::move(done);
        if (answerAtOnce) finishRun();
    }
    void refreshWaste() override { ++refreshes; }
    WasteReport wasteReport(std::size_t top) override {
        ++reports;
        WasteReport out = report;
        // Shortens the lists in the copy alone. itemCount and bytes stay, so a category may count
        // more items than it lists.
        for (auto& category : out.categories)
            if (category.top.size() > top) category.top.resize(top);
        return out;
    }
    void moveToTrash(const std::vector<WasteReportItem>& items, bool highRiskConfirmed,
                     std::function<void(WasteMoveResult)> done) override {
        moves.emplace_back(items, highRiskConfirmed);
        pendingMove = std::move(done);
        if (answerAtOnce) finishMove();
    }
    bool apply(const std::function<void(Settings&)>& edit) override {
        // Refused attempts count too, and for them the edit is not run, so the settings stay as
        // they were.
        ++applies;
        if (!applyAnswer) return false;
        edit(current);
        return true;
    }

    // The field is emptied before the callback runs, so a request made from inside the callback is
    // kept. With nothing pending the call throws std::bad_function_call.
    void finishMove() { std::exchange(pendingMove, nullptr)(moveAnswer); }
    void finishRun() { std::exchange(pendingRun, nullptr)(commandAnswer); }
};

inline WasteReportItem wasteItem(const std::string& path, std::int64_t bytes,
                                 WasteEntry::Risk risk = WasteEntry::Risk::low,
                                 std::optional<std::string> tool = std::nullopt) {
    WasteReportItem item;
    item.entry = "entry";
    item.path = path;
    item.bytes = bytes;
    item.files = 1;
    item.risk = risk;
    item.reason = "Made again when needed.";
    item.loss = "Open documents may be lost.";
    item.minAgeDays = 1;
    item.preferredTool = std::move(tool);
    return item;
}

inline WasteCategoryReport wasteCategory(const std::string& id, std::vector<WasteReportItem> items,
                                         std::int64_t count = -1) {
    // A negative count means the number of items given. A larger one imitates a cut list: two
    // items with count 5 give itemCount 5 and two rows. toolBytes is a part of bytes, not an
    // addition to it.
    WasteCategoryReport category;
    category.category = id;
    for (const auto& item : items) {
        category.bytes += item.bytes;
        if (item.preferredTool) category.toolBytes += item.bytes;
    }
    category.itemCount = count < 0 ? static_cast<std::int64_t>(items.size()) : count;
    category.top = std::move(items);
    return category;
}

}  // namespace tarnwick::test
