#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Foundation/Glob.hpp"
#include "Settings/BadgeScope.hpp"
#include "Settings/BadgeScopeStore.hpp"
#include "Settings/CompressionFlagReader.hpp"

namespace tarnwick {

// Whether Finder shows the "compressed" badge on a file: it lies in the
// published scope and carries the compressed flag. Finder asks again and
// again, so the scope stays in memory (its file's date looked at no more than
// every 5 seconds, the file re-read only when the date changed) and each
// answer is kept for 10 seconds. Shared by every thread of the extension.
class BadgeDecider {
public:
    using Now = std::function<double()>;

    static constexpr double ttl = 10;
    static constexpr double recheckInterval = 5;
    static constexpr std::size_t cacheLimit = 4096;

    // `now` defaults to the system uptime in seconds, which the wall clock
    // does not move.
    BadgeDecider(std::shared_ptr<BadgeScopeStore> store, std::shared_ptr<CompressionFlagReader> flags, Now now = {});

    // The scope's include roots: the folders Finder should watch.
    std::vector<std::string> roots();
    bool shouldBadge(const std::string& path);
    // The cached answer for the path while it is fresh; none when there is
    // none, it is stale, or another thread holds the lock. Never waits and
    // never touches the disk, so a user interface thread may call it.
    std::optional<bool> cachedAnswer(const std::string& path);

    static double uptime();

private:
    struct Answer {
        bool badge = false;
        double at = 0;
    };

    void reloadScopeIfChanged();  // lock_ held

    std::shared_ptr<BadgeScopeStore> store_;
    std::shared_ptr<CompressionFlagReader> flags_;
    Now now_;
    std::mutex lock_;
    BadgeScope scope_;
    std::vector<Glob> globs_;
    std::optional<sys::Timespec> scopeStamp_;
    double scopeCheckedAt_;
    std::unordered_map<std::string, Answer> cache_;
};

}  // namespace tarnwick
