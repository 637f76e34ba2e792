#include "DuplicatesCommand.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "Engine/Core.hpp"
#include "ExitStatus.hpp"
#include "Foundation/ByteCountFormatter.hpp"
#include "Platform/TarnwickError.hpp"
#include "UsageError.hpp"

namespace tarnwick::cli {

namespace {

std::string reportTime(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    localtime_r(&time, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

std::string countText(std::int64_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string dedupProgressText(const std::optional<DedupActivity>& activity) {
    if (!activity) return "Checking for duplicates";
    switch (activity->kind) {
        case DedupActivity::Kind::walking:
            return "Looking for large files · " + countText(activity->visited, "entry", "entries") + " visited";
        case DedupActivity::Kind::checking:
            if (activity->minutesLeft) {
                return "Comparing files · about " + countText(*activity->minutesLeft, "minute", "minutes") + " left";
            }
            return "Comparing files";
        case DedupActivity::Kind::waiting:
            return activity->reason;
    }
    return {};
}

}  // namespace

std::string DuplicatesCommand::summary() const { return "show the duplicate files found, or check now (--check)"; }

std::string DuplicatesCommand::help() const {
    return "usage: tarnwick duplicates\n"
           "       tarnwick duplicates --check\n\n"
           "Without arguments, prints the report of the last duplicate check: each\n"
           "group of identical files with the size of one file, the file that is kept,\n"
           "the copies that may be replaced by clones of it and what replacing them\n"
           "would free, then the copies that cannot be replaced and why.\n"
           "With --check, runs a check now (first a walk of the watched and source\n"
           "folders when none was made yet), showing its progress on a terminal, and\n"
           "prints the new report. The exit status is 1 when duplicates are off in the\n"
           "settings (dedupMode) or the check could not finish.\n";
}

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
    int id = 0;
    for (const auto& group : report.groups) {
        ++id;
        out.push_back("");
        out.push_back(std::to_string(id) + ". " + ByteCountFormatter::fileSize(group.size) + " each, frees " +
                      ByteCountFormatter::fileSize(group.bytes()));
        out.push_back("   keep  " + group.source.path);
        for (const auto& copy : group.copies) out.push_back("   copy  " + copy.path);
    }
    if (static_cast<std::int64_t>(report.groups.size()) < report.groupCount) {
        out.push_back("");
        out.push_back("… and " + countText(report.groupCount - static_cast<std::int64_t>(report.groups.size()),
                                        "more group", "more groups"));
    }
    if (report.blockedCount > 0) {
        out.push_back("");
        out.push_back("Cannot replace " + countText(report.blockedCount, "copy", "copies") + " (" +
                      ByteCountFormatter::fileSize(report.blockedBytes) + "):");
        for (const auto& blocked : report.blocked) out.push_back("   " + blocked.path + " (" + blocked.reason + ")");
        if (static_cast<std::int64_t>(report.blocked.size()) < report.blockedCount) {
            out.push_back("   … and " + std::to_string(report.blockedCount -
                                                      static_cast<std::int64_t>(report.blocked.size())) +
                          " more");
        }
    }
    return out;
}

int DuplicatesCommand::run(const std::vector<std::string>& args) {
    if (!args.empty()) {
        if (args.front() != "--check") throw UsageError("unexpected argument \"" + args.front() + "\"");
        if (args.size() > 1) throw UsageError("unexpected argument \"" + args[1] + "\"");
        return check();
    }
    Core core;
    const auto report = core.engine().dedupReport();
    if (!report) {
        std::printf("No duplicate check yet; \"tarnwick duplicates --check\" runs one now.\n");
        return ExitStatus::ok;
    }
    for (const auto& line : lines(*report)) std::printf("%s\n", line.c_str());
    return ExitStatus::ok;
}

int DuplicatesCommand::check() {
    Core core;
    Engine& engine = core.engine();
    if (engine.settings().dedupMode == DedupMode::off) {
        throw TarnwickError("duplicates are off in the settings (dedupMode)");
    }
    const auto startedAt = static_cast<std::int64_t>(engine.clock()->now());
    if (!engine.refreshDuplicates(false)) throw TarnwickError("duplicate work is already running");
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    std::string shown;
    while (engine.dedupRunning()) {
        if (terminal) {
            const std::string text = dedupProgressText(engine.dedupActivity());
            if (text != shown) {
                std::fprintf(stderr, "\r\033[K%s", text.c_str());
                shown = text;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (terminal && !shown.empty()) std::fprintf(stderr, "\r\033[K");
    const auto report = engine.dedupReport();
    if (!report || report->scannedAt < startedAt) throw TarnwickError("the duplicate check stopped before its end");
    for (const auto& line : lines(*report)) std::printf("%s\n", line.c_str());
    return ExitStatus::ok;
}

}  // namespace tarnwick::cli
