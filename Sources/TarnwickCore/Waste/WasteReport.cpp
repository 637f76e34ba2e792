/*
 * Joins a stored snapshot with the active entries into a report by category, then prints, filters
 * and searches that report. build picks the roots to report, adds up the totals of each active
 * entry and lists the largest items of a category. lines, excluding and items work on the finished
 * report alone, so they see just the items left by the cut to `top`, while a category's sums also
 * cover the items cut off. Category sums count an item's own bytes, but a listed item shows all
 * the bytes that moving it takes.
 */
#include "Waste/WasteReport.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/Glob.hpp"
#include "Foundation/PathText.hpp"
#include "Foundation/TimeStamp.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"

namespace tarnwick {

namespace {

// Takes seconds since the epoch and writes them in UTC without a zone mark: 0 gives
// 1970-01-01T00:00:00.
std::string reportTime(const std::optional<std::int64_t>& at) {
    if (!at) return "never";
    const std::time_t seconds = static_cast<std::time_t>(*at);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

// What the item's line states: everything moving it takes, so the places
// of other entries inside it too, and the highest risk among them.
WasteReportItem reportItem(const std::string& id, const WasteItem& item, const WasteEntry& entry,
                           const std::unordered_map<std::string, const WasteEntry*>& byId) {
    // The values go by position, so they must follow the field order of WasteReportItem.
    // Neighbours of one type, such as `reason` and `loss`, would change places without a compile
    // error.
    WasteReportItem out{id,
                        item.path,
                        item.movedBytes(),
                        item.files + item.innerFiles,
                        item.newest,
                        item.isDirectory,
                        entry.risk,
                        entry.reason,
                        entry.loss,
                        entry.minAgeDays,
                        entry.preferredTool,
                        item.oldFilesOnly,
                        item.innerBytes};
    // Only a strictly higher inner risk replaces the entry's own; on a tie the entry keeps its
    // `loss` text. The risk is raised even when the inner entry is not in `byId`, and `loss` then
    // stays the outer one. The reason, the minimum age and the tool are the outer entry's in
    // either case.
    if (item.innerRisk && *item.innerRisk > entry.risk) {
        out.risk = *item.innerRisk;
        if (const auto inner = byId.find(item.innerEntry); inner != byId.end()) out.loss = inner->second->loss;
    }
    return out;
}

}  // namespace

std::int64_t WasteReport::totalBytes() const {
    std::int64_t sum = 0;
    for (const auto& category : categories) sum += category.bytes;
    return sum;
}

// These bytes are part of totalBytes as well, not an addition to it, which is why movableBytes can
// subtract them.
std::int64_t WasteReport::toolBytes() const {
    std::int64_t sum = 0;
    for (const auto& category : categories) sum += category.toolBytes;
    return sum;
}

WasteReport WasteReport::build(const WasteSnapshot& snapshot, const std::vector<WasteEntry>& entries,
                               const std::vector<WasteEntry>& toolOnly, const std::vector<std::string>& include,
                               std::size_t top) {
    // Points into `entries`, so that vector must not change while the map is in use. Of two
    // entries with the same id, emplace keeps the first.
    std::unordered_map<std::string, const WasteEntry*> byId;
    for (const auto& entry : entries) byId.emplace(entry.id, &entry);

    std::vector<std::string> kept;
    for (const auto& [key, _] : snapshot.roots) {
        // The targeted key is no include path, so it is kept without being looked up there.
        if (key == WasteSnapshot::targetedRoot || std::find(include.begin(), include.end(), key) != include.end())
            kept.push_back(key);
    }
    std::vector<std::string> reported;
    for (const auto& key : kept) {
        // With /data and /data/x both kept, /data/x is dropped, or its items would be counted
        // under both. The targeted key neither drops a root nor is dropped; its repeats are caught
        // item by item below.
        const bool nested = key != WasteSnapshot::targetedRoot &&
                            std::any_of(kept.begin(), kept.end(), [&](const std::string& other) {
                                return other != key && other != WasteSnapshot::targetedRoot &&
                                       PathPolicy::contains(other, key);
                            });
        if (!nested) reported.push_back(key);
    }
    WasteReport report;
    for (const auto& key : reported) {
        const auto at = snapshot.roots.at(key).at;
        if (key == WasteSnapshot::targetedRoot) {
            // Targeted places have a time of their own. For the other roots `scanAt` becomes the
            // oldest time: roots measured at 500 and 300 give 300, so no reported root is older
            // than the date shown.
            report.targetedAt = at;
        } else if (!report.scanAt || at < *report.scanAt) {
            report.scanAt = at;
        }
    }
    // Paths sort before "targeted": '/' < 't'.
    std::sort(reported.begin(), reported.end());

    std::map<std::string, WasteCategoryReport> categories;
    std::unordered_set<std::string> listed;
    for (const auto& key : reported) {
        for (const auto& [id, total] : snapshot.roots.at(key).entries) {
            const auto found = byId.find(id);
            // The snapshot may still hold an entry that is not active now; its items and bytes are
            // left out of the report.
            if (found == byId.end()) continue;
            const WasteEntry& entry = *found->second;
            auto& category = categories[entry.category];
            category.category = entry.category;
            // An item met again (through another root or entry) is listed
            // and counted at its first meeting only.
            std::int64_t repeatedBytes = 0;
            std::int64_t repeated = 0;
            for (const auto& item : total.items) {
                if (!listed.insert(item.key()).second) {
                    repeatedBytes += item.bytes;
                    ++repeated;
                    continue;
                }
                category.top.push_back(reportItem(id, item, entry, byId));
            }
            // Takes the repeats off the stored sums: 900 bytes in 5 items, one of them a repeat of
            // 200 bytes, add 700 bytes and 4 items. The sums are not made from the list, so only
            // repeats that the list holds can be taken off. The lower bound of 0 keeps one entry
            // from reducing the sum of another in the same category.
            const std::int64_t bytes = std::max<std::int64_t>(total.bytes - repeatedBytes, 0);
            category.bytes += bytes;
            category.itemCount += std::max<std::int64_t>(total.count - repeated, 0);
            if (entry.preferredTool) category.toolBytes += bytes;
        }
    }
    for (auto& [_, category] : categories) {
        // A category whose items all went to the Trash is no category any more.
        if (category.itemCount <= 0 && category.top.empty()) continue;
        // Largest first by the bytes moving takes, with the path to settle ties, so equal data
        // gives the same list each time.
        std::stable_sort(category.top.begin(), category.top.end(), [](const auto& a, const auto& b) {
            return a.bytes != b.bytes ? a.bytes > b.bytes : a.path < b.path;
        });
        // Cut only after sorting, so the largest stay. `bytes` and `itemCount` keep their values
        // and may exceed what the list shows.
        if (category.top.size() > top) category.top.resize(top);
        report.categories.push_back(std::move(category));
    }
    std::stable_sort(report.categories.begin(), report.categories.end(), [](const auto& a, const auto& b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : a.category < b.category;
    });
    for (const auto& entry : toolOnly) {
        // The tool is dereferenced below, so an entry without one has to be passed over here.
        if (entry.preferredTool)
            report.toolEntries.push_back({entry.id, entry.category, entry.pattern, *entry.preferredTool, entry.risk, entry.loss});
    }
    return report;
}

std::vector<std::string> WasteReport::lines(std::size_t top, std::int64_t now) const {
    std::vector<std::string> out;
    out.push_back("waste report: scan " + reportTime(scanAt) + ", targeted " + reportTime(targetedAt) +
                  (collecting ? " (collecting now)" : ""));
    // Counts the items of the categories, not the lines printed, so it matches the bytes in the
    // total.
    std::int64_t count = 0;
    for (const auto& category : categories) count += category.itemCount;
    out.push_back("total " + ByteCountFormatter::fileSize(totalBytes()) + " in " + std::to_string(count) + " items");
    for (const auto& category : categories) {
        out.push_back(category.category + ": " + ByteCountFormatter::fileSize(category.bytes) + " in " +
                      std::to_string(category.itemCount) + " items");
        // `top` can only shorten the list: a report built with 10 items prints 10 at most, even
        // when 25 are asked for.
        for (std::size_t i = 0; i < std::min(top, category.top.size()); ++i) {
            const auto& item = category.top[i];
            // The age is cut to whole days: a change 200000 seconds ago gives 200000 / 86400 = 2
            // days.
            std::string line = "  " + ByteCountFormatter::fileSize(item.bytes) + "  " + PathText::printable(item.path) +
                               "  [" + item.entry + ", " + toString(item.risk) + ", newest change " +
                               std::to_string((now - item.newest) / 86400) + " d ago" +
                               (item.oldFilesOnly ? ", old files only" : "") +
                               (item.innerBytes > 0 ? ", with other items inside" : "") + "]";
            if (item.preferredTool) line += "  use: " + *item.preferredTool;
            out.push_back(std::move(line));
        }
    }
    if (!toolEntries.empty()) {
        out.push_back("only a tool can remove (size unknown):");
        for (const auto& tool : toolEntries)
            out.push_back("  " + tool.description + " [" + tool.entry + ", " + toString(tool.risk) + "]  use: " + tool.tool);
    }
    return out;
}

WasteReport WasteReport::excluding(const Settings& settings) const {
    const PathPolicy policy({}, 0, RuleSet(settings));
    WasteReport out = *this;
    // The copy keeps the times, the tool entries and the collecting flag; only the categories are
    // built anew.
    out.categories.clear();
    for (const auto& category : categories) {
        WasteCategoryReport kept = category;
        kept.top.clear();
        std::int64_t removed = 0;
        for (const auto& item : category.top) {
            if (!policy.isUserExcluded(item.path)) {
                kept.top.push_back(item);
                continue;
            }
            ++removed;
            // The category counted the item's own bytes, so only those come off: an item of 500
            // bytes with 120 inside it from other entries lowers the sum by 380.
            kept.bytes -= item.ownBytes();
            if (item.preferredTool) kept.toolBytes -= item.ownBytes();
        }
        if (removed == 0) {
            out.categories.push_back(category);
            continue;
        }
        kept.itemCount -= removed;
        // The count also covers items cut from the list. With 12 items and all 10 listed ones
        // excluded, the category stays with a count of 2 and an empty list.
        if (kept.itemCount <= 0) continue;
        kept.bytes = std::max<std::int64_t>(kept.bytes, 0);
        kept.toolBytes = std::max<std::int64_t>(kept.toolBytes, 0);
        out.categories.push_back(std::move(kept));
    }
    return out;
}

std::vector<WasteReportItem> WasteReport::items(const std::string& pattern) const {
    // The pattern is tested before a Glob is made from it, and a bad one gives an empty list, the
    // same answer as no match.
    if (Glob::problem(pattern)) return {};
    const Glob glob(pattern);
    std::vector<WasteReportItem> out;
    for (const auto& category : categories) {
        for (const auto& item : category.top) {
            if (glob.matches(item.path)) out.push_back(item);
        }
    }
    return out;
}

}  // namespace tarnwick
