#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick {

// Threads that each run one file's guarded compression, so that the kernel's
// rewrite and flush of one file overlap the reads and waits of the others.
// Started as work arrives and joined when the lanes go. Their layer calls take
// injected faults as the batch's own do. Work must not throw.
class CompressionLanes {
public:
    using Work = std::function<void()>;

    explicit CompressionLanes(std::size_t lanes);
    // Waits for the work handed over, then joins the threads.
    ~CompressionLanes();
    CompressionLanes(const CompressionLanes&) = delete;
    CompressionLanes& operator=(const CompressionLanes&) = delete;

    // Hands the work to a lane once one is free, waiting for it. When no
    // thread runs and none can start, the work runs here, on the caller.
    void run(Work work);
    // Returns once a lane is free, answering whether it had to wait: the
    // next run() of this caller does not wait.
    bool waitForFreeLane();
    std::size_t lanes() const { return limit_; }

private:
    void loop();

    const std::size_t limit_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Work> waiting_;           // lock_
    std::size_t busy_ = 0;               // lock_: handed over and not ended
    bool stopping_ = false;              // lock_
    std::vector<std::thread> threads_;   // lock_
};

}  // namespace tarnwick
