#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwick {

// One thread beside the one that compresses, started with its first task,
// that runs tasks one at a time in the order given: it does what the
// kernel's estimate needs while the compressing thread reads or waits for
// the disk. Its layer calls take no injected fault. A task must not throw.
class EstimateWorker {
public:
    using Task = std::function<void()>;

    EstimateWorker() = default;
    // Drops the tasks not begun and joins the thread once the task under way ends.
    ~EstimateWorker();
    EstimateWorker(const EstimateWorker&) = delete;
    EstimateWorker& operator=(const EstimateWorker&) = delete;

    // Queues the task. Throws std::system_error when the thread cannot
    // start, or std::bad_alloc; the task is then not queued.
    void add(Task task);

private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;  // lock_
    bool stopping_ = false;   // lock_
    std::thread thread_;      // lock_
};

}  // namespace tarnwick
