#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tarnwick::sys {

// Looks at paths off the caller's thread, for what must not wait on a
// network or FUSE file system that hangs.
class PathProbe {
public:
    // The paths whose look (an open, or a stat) has not answered once
    // `seconds` passed without any look answering. A path whose look from an
    // earlier call is under way is looked at again once that one answered,
    // and counts as not answering while it still waits; a look that hangs
    // stays on a thread of its own.
    static std::set<std::string> unanswered(const std::vector<std::string>& paths, double seconds);
    // The paths that name something (lstat) by a look that answered in time,
    // as unanswered() waits; one that does not answer counts as naming nothing.
    static std::set<std::string> present(const std::vector<std::string>& paths, double seconds);
    // Whether a look still waits: its thread waits in the kernel until the
    // file system answers, and nothing at the process's end may wait for it
    // or stop it.
    static bool anyWaiting();
    // Called on each look's thread before it looks, for tests that make
    // looks slow or hang; nullptr ends it.
    static void onLookForTesting(std::function<void(const std::string&)> hook);
    // Called, with the probe's lock held, for each path a call asks for once
    // the request is noted; nullptr ends it.
    static void onAskForTesting(std::function<void(const std::string&)> hook);
};

}  // namespace tarnwick::sys
