/*
 * Prints the stored duplicate report, runs a new check, or replaces copies by clones, depending on
 * the first argument. Each of the three paths builds its own Core and works through that core's
 * engine. The listing and the check turn a report into text with the same function, and the
 * numbers it gives the groups are the ones a replacement takes. A check starts work in the engine
 * and polls it until it ends; a replacement validates every number first, then hands all pairs
 * over in one call. The check and the replacement first settle interrupted replacements.
 */
#include "DuplicatesCommand.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "Engine/Core.hpp"
#include "SettingsNotice.hpp"
#include "ExitStatus.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/PathText.hpp"
#include "RecoveryNotice.hpp"
#include "Platform/TarnwickError.hpp"
#include "UsageError.hpp"

namespace tarnwick::cli {

namespace {

// Takes seconds since the epoch and gives local time to the minute, as in "2024-05-01 09:30". That
// is 16 characters, so the buffer of 64 has ample room.
std::string reportTime(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    localtime_r(&time, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

// Only exactly 1 takes the singular: 0 gives "0 copies" and 1 gives "1 copy". The caller passes
// both forms because they may differ in more than an "s".
std::string countText(std::int64_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Builds the whole progress line anew on each poll. The check compares it with the line on screen,
// so a changed entry count or estimate is enough to cause a redraw.
std::string dedupProgressText(const std::optional<DedupActivity>& activity) {
    if (!activity) return "Checking for duplicates";
    switch (activity->kind) {
        case DedupActivity::Kind::walking:
            return "Looking for large files · " + countText(activity->visited, "entry", "entries") + " visited";
        case DedupActivity::Kind::checking:
            // The estimate is optional; while there is none, the line names the work without a
            // time.
            if (activity->minutesLeft) {
                return "Comparing files · about " + countText(*activity->minutesLeft, "minute", "minutes") + " left";
            }
            return "Comparing files";
        case DedupActivity::Kind::waiting:
            return activity->reason;
    }
    // Reached only by a kind that no case above handles.
    return {};
}

// Why folders in the scope have no groups: their volume cannot clone.
void printVolumeNotes(Engine& engine) {
    // Prints nothing when the engine names no folder. The path is made printable before it goes
    // into the sentence, as a folder name may hold control characters.
    for (const auto& note : engine.dedupFoldersWithoutClones())
        std::printf("%s\n", note.text(PathText::printable(note.folder)).c_str());
}

// Settles replacements that an earlier run left half done, and says so.
void recoverReplacements(Core& core, bool owned) {
    // Asks for dedup entries only, so interrupted work of other kinds is not settled here. The
    // check passes false for owned because it changes no file; the replacement passes true.
    RecoveryNotice::print("duplicates", "replacement", core.recoverInterrupted({JournalEntry::Kind::dedup}, owned));
}

}  // namespace

std::string DuplicatesCommand::summary() const {
    return "show the duplicate files found, check now (--check) or replace copies (--replace)";
}

std::string DuplicatesCommand::help() const {
    return "usage: tarnwick duplicates\n"
           "       tarnwick duplicates --check\n"
           "       tarnwick duplicates --replace ID...\n\n"
           "Without arguments, prints the report of the last duplicate check: each\n"
           "group of identical files with the size of one file, the file that is kept,\n"
           "the copies that may be replaced by clones of it and what replacing them\n"
           "would free, then the copies that cannot be replaced and why.\n"
           "With --check, runs a check now (first a walk of the watched and source\n"
           "folders when none was made yet), showing its progress on a terminal, and\n"
           "prints the new report. The exit status is 1 when duplicates are off in the\n"
           "settings (dedupMode) or the check could not finish.\n"
           "With --replace, replaces every copy of the groups with the given numbers\n"
           "(as the report lists them) by a copy-on-write clone of the kept file, one\n"
           "line per copy. Names, places, owners, permissions, attributes, capabilities\n"
           "and the modification and access times stay; the creation time becomes the\n"
           "time of the replacement, as Linux cannot set a file's creation time. The\n"
           "copy's own data blocks are freed. The report then loses the replaced\n"
           "copies. The exit status is 1 when any copy was kept.\n"
           "Both first settle a replacement that an interrupted run left half done,\n"
           "and name it; --replace fails while the app or tarnwick watch runs.\n\n"
           "The setting dedupMode decides what happens on its own:\n"
           "  off        no duplicate work at all;\n"
           "  suggest    tarnwick watch looks for duplicates once a day and only\n"
           "             reports them; copies are replaced when you choose (--replace);\n"
           "  automatic  tarnwick watch looks once a day and replaces the copies it\n"
           "             finds right away, while the work conditions allow it.\n";
}

// Only builds the lines and leaves the printing to the caller, so the plain listing and a finished
// check look the same. The totals come from the count fields and not from the sizes of the lists,
// since a report may list fewer groups or blocked copies than it counts.
std::vector<std::string> DuplicatesCommand::lines(const DedupReport& report) {
    std::vector<std::string> out;
    out.push_back("Checked " + reportTime(report.scannedAt));
    if (report.groupCount == 0) {
        out.push_back("No duplicate files.");
    } else {
        out.push_back(countText(report.groupCount, "group", "groups") + ", " +
                      countText(report.copyCount, "copy", "copies") + "; replacing them would free " +
                      ByteCountFormatter::fileSize(report.bytes));
    }
    if (report.replacedCount > 0) {
        out.push_back("Replaced since the check: " + countText(report.replacedCount, "copy", "copies") + ", " +
                      ByteCountFormatter::fileSize(report.replacedBytes) + " freed");
    }
    // Numbers start at 1 and follow the order of the list, so group N is groups[N - 1]. The
    // replacement relies on this when it turns a number back into an index; skipping or sorting
    // groups here would make it choose the wrong ones.
    int id = 0;
    for (const auto& group : report.groups) {
        ++id;
        out.push_back("");
        out.push_back(std::to_string(id) + ". " + ByteCountFormatter::fileSize(group.size) + " each, frees " +
                      ByteCountFormatter::fileSize(group.bytes()));
        out.push_back("   keep  " + PathText::printable(group.source.path));
        for (const auto& copy : group.copies) out.push_back("   copy  " + PathText::printable(copy.path));
    }
    // With groupCount 120 and 100 groups listed, this adds "… and 20 more groups". The unlisted
    // ones have no number and cannot be chosen for replacement.
    if (static_cast<std::int64_t>(report.groups.size()) < report.groupCount) {
        out.push_back("");
        out.push_back("… and " + countText(report.groupCount - static_cast<std::int64_t>(report.groups.size()),
                                        "more group", "more groups"));
    }
    if (report.blockedCount > 0) {
        out.push_back("");
        out.push_back("Cannot replace " + countText(report.blockedCount, "copy", "copies") + " (" +
                      ByteCountFormatter::fileSize(report.blockedBytes) + "):");
        for (const auto& blocked : report.blocked) {
            out.push_back("   " + PathText::printable(blocked.path) + " (" + blocked.reason + ")");
        }
        // The same for blocked copies: 30 counted and 25 listed end in "… and 5 more".
        if (static_cast<std::int64_t>(report.blocked.size()) < report.blockedCount) {
            out.push_back("   … and " + std::to_string(report.blockedCount -
                                                      static_cast<std::int64_t>(report.blocked.size())) +
                          " more");
        }
    }
    return out;
}

// Looks at --replace first because it is the one form that takes further words. After it, anything
// but a single --check is a usage error, thrown before a Core is built.
int DuplicatesCommand::run(const std::vector<std::string>& args) {
    if (!args.empty() && args.front() == "--replace") {
        return replace(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (!args.empty()) {
        if (args.front() != "--check") throw UsageError("unexpected argument \"" + args.front() + "\"");
        if (args.size() > 1) throw UsageError("unexpected argument \"" + args[1] + "\"");
        return check();
    }
    Core core;
    SettingsNotice::report("duplicates", core.source());
    // The replacement reads its report through the same call, so the numbers printed here are
    // valid there as long as the stored report stays the same in between.
    const auto report = core.engine().dedupReportAsReplaced();
    if (!report) {
        std::printf("No duplicate check yet; \"tarnwick duplicates --check\" runs one now.\n");
    } else {
        for (const auto& line : lines(*report)) std::printf("%s\n", line.c_str());
    }
    printVolumeNotes(core.engine());
    return ExitStatus::ok;
}

// Starts the check, waits for it while showing progress, and prints the report only when it is
// newer than the start. Progress goes to standard error and the report to standard output, so
// redirecting the output captures the report alone.
int DuplicatesCommand::check() {
    Core core;
    SettingsNotice::report("duplicates", core.source());
    Engine& engine = core.engine();
    // Tested before the recovery, so with duplicates off this command settles nothing either.
    if (engine.settings().dedupMode == DedupMode::off) {
        throw TarnwickError("duplicates are off in the settings (dedupMode)");
    }
    // The check changes no file: a journal held by a running engine is that
    // engine's to recover.
    recoverReplacements(core, false);
    // Taken before the check starts; the test after the loop uses it to tell a new report from one
    // stored earlier. It must stay ahead of the refresh.
    const auto startedAt = static_cast<std::int64_t>(engine.clock()->now());
    // The call returns while the work goes on, hence the polling below. False means that no new
    // check was started.
    if (!engine.refreshDuplicates(false)) throw TarnwickError("duplicate work is already running");
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    // The text now on the terminal. Comparing with it avoids redrawing an unchanged line ten times
    // a second.
    std::string shown;
    while (engine.dedupRunning()) {
        if (terminal) {
            const std::string text = dedupProgressText(engine.dedupActivity());
            if (text != shown) {
                // The carriage return goes back to the first column and the escape sequence clears
                // to the end of the line, so a shorter text leaves no rest of a longer one. There
                // is no line feed, which keeps the progress on one line.
                std::fprintf(stderr, "\r\033[K%s", text.c_str());
                shown = text;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Clears the last progress text, so that the report or an error message starts on an empty
    // line.
    if (terminal && !shown.empty()) std::fprintf(stderr, "\r\033[K");
    const auto report = engine.dedupReport();
    // A check that stops early can leave the previous report in place. Its scannedAt lies before
    // startedAt, and printing it would pass old findings off as new.
    if (!report || report->scannedAt < startedAt) throw TarnwickError("the duplicate check stopped before its end");
    for (const auto& line : lines(*report)) std::printf("%s\n", line.c_str());
    printVolumeNotes(engine);
    return ExitStatus::ok;
}

// Turns the group numbers into pairs of copy and kept file, has the engine replace them, and
// prints one line per result. A wrong number anywhere in the list ends the command before the
// first of these replacements.
int DuplicatesCommand::replace(const std::vector<std::string>& ids) {
    if (ids.empty()) throw UsageError("--replace needs the number of at least one group");
    Core core;
    // Comes before the report is read, so the numbers are looked up after any half-done
    // replacement has been settled.
    recoverReplacements(core, true);
    SettingsNotice::report("duplicates", core.source());
    Engine& engine = core.engine();
    // Numbered as the listing numbers them.
    const auto report = engine.dedupReportAsReplaced();
    if (!report) throw TarnwickError("no duplicate check yet; \"tarnwick duplicates --check\" runs one now");
    std::vector<std::size_t> chosen;
    for (const auto& id : ids) {
        std::size_t used = 0;
        unsigned long number = 0;
        try {
            number = std::stoul(id, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // Only plain digits pass. "12x" fails because stoul stops after 2 of 3 characters; "-1",
        // "+1" and " 1" fail on the first character, which stoul alone would accept. A number too
        // large for stoul throws and leaves used at 0. The empty test is needed because used and
        // size are both 0 then, and it also guards front().
        if (used != id.size() || id.empty() || !std::isdigit(static_cast<unsigned char>(id.front()))) {
            throw UsageError("\"" + id + "\" is not a group number");
        }
        // Keeps the index below inside the list: 0 would wrap around when 1 is subtracted. The
        // limit is the number of groups listed, not groupCount.
        if (number < 1 || number > report->groups.size()) {
            throw UsageError("there is no group " + id + " in the report (it lists " +
                             countText(static_cast<std::int64_t>(report->groups.size()), "group", "groups") + ")");
        }
        // Stores indexes from 0 and drops repeats, keeping the order given: "2 2 1" becomes 1, 0.
        // Without this a copy would be handed to the engine twice.
        if (std::find(chosen.begin(), chosen.end(), number - 1) == chosen.end()) chosen.push_back(number - 1);
    }
    std::vector<DedupPair> pairs;
    for (const auto index : chosen) {
        const auto& group = report->groups[index];
        // The copy to be replaced comes first, the file that is kept second.
        for (const auto& copy : group.copies) pairs.push_back({copy.path, group.source.path});
    }
    const auto results = engine.replaceDuplicates(pairs, true);
    std::int64_t replaced = 0;
    std::int64_t freed = 0;
    // Only a replaced copy adds to the two sums. Every other kind leaves the copy out of replaced,
    // and so counts as kept below.
    for (const auto& result : results) {
        const auto& outcome = result.outcome;
        const std::string copy = PathText::printable(result.copy);
        switch (outcome.kind) {
            case DedupOutcome::Kind::replaced:
                ++replaced;
                freed += outcome.savedBytes;
                std::printf("replaced  %s\n", copy.c_str());
                break;
            case DedupOutcome::Kind::skipped:
            case DedupOutcome::Kind::blocked:
                std::printf("kept      %s (%s)\n", copy.c_str(), PathText::printable(outcome.reason).c_str());
                break;
            case DedupOutcome::Kind::changedDuringOperation:
                std::printf("kept      %s (it changed while it was being replaced)\n", copy.c_str());
                break;
            case DedupOutcome::Kind::differs:
                std::printf("kept      %s (its content differs from the kept file)\n", copy.c_str());
                break;
        }
    }
    std::printf("%s replaced, %s freed", countText(replaced, "copy", "copies").c_str(),
                ByteCountFormatter::fileSize(freed).c_str());
    // Derived from the results: 5 results with 3 replaced leave 2 kept, which adds "; 2 copies
    // kept" and makes the exit status 1.
    const auto kept = static_cast<std::int64_t>(results.size()) - replaced;
    if (kept > 0) std::printf("; %s kept", countText(kept, "copy", "copies").c_str());
    std::printf(".\n");
    return kept > 0 ? ExitStatus::failure : ExitStatus::ok;
}

}  // namespace tarnwick::cli
