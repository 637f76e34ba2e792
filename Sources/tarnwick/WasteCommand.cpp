/*
 * Runs in one of two modes, chosen by whether --trash was given. Without it the engine measures,
 * and the fresh report is printed. With it nothing is measured: each ID is looked up in the stored
 * report, and the matches go to the engine together to be moved. Arguments are checked in full
 * before the core is made, so a usage error starts no work.
 */
#include "WasteCommand.hpp"

#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "Engine/Core.hpp"
#include "SettingsNotice.hpp"
#include "ExitStatus.hpp"
#include "Foundation/PathText.hpp"
#include "Platform/FileStatus.hpp"
#include "UsageError.hpp"
#include "Waste/FileManagerTrash.hpp"
#include "Waste/WasteItem.hpp"

namespace tarnwick::cli {

namespace {

std::int64_t wallSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::size_t topCount(const std::string& text) {
    std::size_t used = 0;
    // Stays -1 when stoll throws, so empty text is refused by the range check although used equals
    // its size of 0.
    long long value = -1;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
    }
    // "12x" fails because only 2 of 3 characters were used, and a number too large for long long
    // because used is still 0. The sign is tested apart, since "-0" would pass as 0.
    if (used != text.size() || value < 0 || text.empty() || text.front() == '-' || text.front() == '+')
        throw UsageError("--top needs a whole number of 0 or more, not \"" + text + "\"");
    return static_cast<std::size_t>(value);
}

}  // namespace

std::string WasteCommand::summary() const { return "measure cleanup suggestions now, or move chosen ones to the Trash"; }

std::string WasteCommand::help() const {
    return "usage: tarnwick waste [--targeted] [--top N]\n"
           "       tarnwick waste --trash [--confirm-high-risk] ID...\n\n"
           "Measures the cleanup suggestions of every watched folder now, stores them\n"
           "where the background job keeps them, and prints the report with the N\n"
           "largest items per category (10 when not given). --targeted also measures\n"
           "the catalog's places that no watched folder reaches (caches and the like).\n\n"
           "--trash moves the stored suggestions named by ID (an item's path as the\n"
           "report prints it, or its device:inode) to the Trash, each checked against\n"
           "the disk again first; nothing is measured. A high-risk item stays where it\n"
           "is unless --confirm-high-risk says that you understand the risk.\n";
}

int WasteCommand::run(const std::vector<std::string>& args) {
    bool targeted = false;
    std::optional<std::size_t> top;
    // Unset means the measuring mode; set but empty means --trash came without an ID, which is
    // refused below.
    std::optional<std::vector<std::string>> trashIDs;
    bool highRiskConfirmed = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Once --trash was seen, an argument that does not begin with two dashes is an ID. Options
        // are still recognised among the IDs, so --confirm-high-risk may come after them.
        if (trashIDs && arg.rfind("--", 0) != 0) {
            trashIDs->push_back(arg);
        } else if (arg == "--targeted") {
            targeted = true;
        } else if (arg == "--top") {
            if (i + 1 == args.size()) throw UsageError("--top needs a number");
            top = topCount(args[++i]);
        } else if (arg == "--trash") {
            trashIDs.emplace();
        } else if (arg == "--confirm-high-risk") {
            highRiskConfirmed = true;
        } else {
            throw UsageError("unexpected argument \"" + arg + "\"");
        }
    }
    // top is optional so that even an explicit --top 10 is noticed here, which a plain default of
    // 10 would hide.
    if (trashIDs && (targeted || top)) throw UsageError("--trash takes no other option than --confirm-high-risk");
    if (highRiskConfirmed && !trashIDs) throw UsageError("--confirm-high-risk goes with --trash");
    if (trashIDs && trashIDs->empty()) throw UsageError("--trash needs the ID of at least one item");

    Core core;
    SettingsNotice::report("waste", core.source());
    Engine& engine = core.engine();

    if (!trashIDs) {
        // Measured without its catalog, the report would be stored empty over
        // the last one.
        try {
            (void)core.ports().wasteCatalog->entries();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tarnwick waste: %s\n", error.what());
            // Returns before collectWasteNow, which leaves the last stored report as it was.
            return ExitStatus::failure;
        }
        engine.collectWasteNow(targeted);
        for (const auto& line : engine.wasteReport(top.value_or(10)).lines(top.value_or(10), wallSeconds()))
            std::printf("%s\n", line.c_str());
        return ExitStatus::ok;
    }

    // Asks for every item, not the usual 10 per category, so that an ID below the printed top can
    // still be found.
    const auto report = engine.wasteReport(std::numeric_limits<std::size_t>::max());
    std::vector<WasteReportItem> chosen;
    int unknown = 0;
    for (const auto& id : *trashIDs) {
        // The path as the report prints it (no two print alike), as the file
        // system has it, or the item's device:inode. A pasted line wins over
        // a name that happens to read like its escapes.
        std::optional<WasteReportItem> printed;
        // Holds a match by path or key, while printed holds a match by printed form. They are kept
        // apart so that the order of the items does not decide between them.
        std::optional<WasteReportItem> found;
        // Items are stored by their real paths; an ID spelled through a link
        // (a home reached through one) names the item its folder really holds.
        std::string real;
        const auto slash = id.rfind('/');
        // Only the folder part is resolved, so an item that is itself a link keeps its own name.
        // With /home/me linked to /data/me, the ID /home/me/x becomes /data/me/x. When the folder
        // resolves to the root, its slash is dropped to avoid a double one.
        if (slash != std::string::npos && slash > 0 && sys::resolvedPath(id.substr(0, slash), &real) == 0)
            real = (real == "/" ? "" : real) + id.substr(slash);
        for (const auto& category : report.categories) {
            for (const auto& item : category.top) {
                sys::FileStatus status;
                // lstat looks at the item itself, so a link is matched by its own inode and not by
                // its target's. The key is built from what is at the path now; an item that is
                // gone can still match by path.
                const bool byKey = sys::lstat(item.path, &status) == 0 &&
                                   WasteItem::key(WasteItem::device(status.dev), status.ino) == id;
                if (item.path == id || byKey || item.path == real) found = item;
                if (PathText::printable(item.path) == id) printed = item;
            }
        }
        // Applied after the whole search, since the printed match may come later than another one.
        if (printed) found = printed;
        if (!found) {
            std::fprintf(stderr, "tarnwick waste: no stored suggestion %s\n", PathText::printable(id).c_str());
            // An unknown ID is counted and passed over; the other items are still moved, but the
            // command ends in failure.
            ++unknown;
            continue;
        }
        chosen.push_back(*found);
    }
    FileManagerTrash trash;
    // The confirmation covers the whole call, not single items. What the engine declines comes
    // back in skipped with a reason.
    const auto result = engine.moveWaste(chosen, highRiskConfirmed, trash);
    for (const auto& skipped : result.skipped)
        std::printf("skipped %s: %s\n", PathText::printable(skipped.path).c_str(),
                    PathText::printable(skipped.reason).c_str());
    std::printf("%s\n", result.summary().c_str());
    // Success needs every ID found and no item skipped, so a partly done move also reports
    // failure.
    return unknown == 0 && result.skipped.empty() ? ExitStatus::ok : ExitStatus::failure;
}

}  // namespace tarnwick::cli
