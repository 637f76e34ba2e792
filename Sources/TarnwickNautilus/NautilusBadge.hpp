#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SerialWorker.hpp"
#include "Settings/BadgeDecider.hpp"

namespace tarnwick {

// The file manager's badge without the file manager: the decider built once,
// the include roots it watches, and the answers, with everything that may
// touch the disk run on its own worker thread. The GObject shell around it
// only moves answers back to the file manager's thread.
class NautilusBadge {
public:
    // The file manager shows an emblem named E as the icon "emblem-E".
    static constexpr const char* emblem = "tarnwick-compressed";
    static constexpr const char* label = "Compressed by Tarnwick";
    static constexpr const char* attribute = "tarnwick_badge";
    static constexpr unsigned refreshMilliseconds = 15000;

    // The decider over "scope.json" in the shared folder and the compressed
    // flag of the platform layer; `now` defaults to the uptime.
    static std::shared_ptr<BadgeDecider> makeDecider(BadgeDecider::Now now = {});

    explicit NautilusBadge(std::shared_ptr<BadgeDecider> decider);

    // A fresh cached answer, without waiting: safe on the file manager's thread.
    std::optional<bool> cached(const std::string& path);

    // Decides on the worker and hands the answer to `done` there.
    void ask(std::string path, std::function<void(bool badge)> done);

    // Re-reads the roots on the worker (the scope file when due) and hands
    // `done` whether they differ from the roots it last saw.
    void refresh(std::function<void(bool changed)> done);

    // Any other work that may touch the disk.
    void post(std::function<void()> job);

    // What refresh() runs on the worker. watched() is the worker's: call it
    // from a job (or, in tests, with no refresh() pending).
    bool refreshRoots();
    std::vector<std::string> watched() const;

private:
    std::shared_ptr<BadgeDecider> decider_;
    std::vector<std::string> watched_;  // touched only by refreshRoots()
    // Last member: its destructor finishes the jobs that use the others.
    SerialWorker worker_;
};

}  // namespace tarnwick
