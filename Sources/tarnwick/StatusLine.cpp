/*
 * Composes the status line from the values in the struct alone, without asking the engine or the
 * store. A failure replaces everything else. Otherwise the activity comes first, then the wait
 * reason, the totals and the kept copies.
 */
#include "StatusLine.hpp"

#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/PathText.hpp"

namespace tarnwick::cli {

namespace {

std::string activityText(EngineActivity activity) {
    switch (activity) {
        case EngineActivity::scanning: return "Scanning your files";
        case EngineActivity::compressing: return "Compressing cold files";
        case EngineActivity::paused: return "Paused";
        case EngineActivity::idle: break;
    }
    return "Idle, watching for cold files";
}

}  // namespace

std::string StatusLine::text() const {
    if (failure) return "Stopped: " + *failure;
    // Finishing takes the place of the activity, and the dry-run mark and the wait reason drop out
    // with it.
    std::string out = finishing ? std::string("Finishing…") : activityText(activity);
    if (dryRun && !finishing) out += " (dry run)";
    if (waitReason && !finishing && activity != EngineActivity::paused) out += " · Waiting: " + *waitReason;
    out += " · " + std::to_string(totals.compressed) + " compressed, ";
    out += dryRun ? ByteCountFormatter::fileSize(totals.estimatedBytes) + " estimated"
                  : ByteCountFormatter::fileSize(totals.savedBytes) + " saved";
    // In dry run the estimate already stands where the saving would be, so it is added here only
    // for real runs.
    if (!dryRun && totals.estimatedBytes > 0) out += ", " + ByteCountFormatter::fileSize(totals.estimatedBytes) + " estimated";
    if (keptCopies.size() == 1) {
        out += " · Earlier version kept: " + PathText::printable(keptCopies.front());
    } else if (keptCopies.size() > 1) {
        out += " · " + std::to_string(keptCopies.size()) + " earlier versions kept (tarnwick self-check lists them)";
    }
    return out;
}

}  // namespace tarnwick::cli
