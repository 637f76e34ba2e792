#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick {

// Threads beside the one that compresses, started as tasks arrive, that do
// what the kernel's estimate needs while the compressing thread reads or
// waits for the disk. With one thread, tasks run one at a time in the order
// given; with more, side by side, each started in that order. Their layer
// calls take no injected fault. A task must not throw.
class EstimateWorker {
public:
    using Task = std::function<void()>;

    explicit EstimateWorker(std::size_t threads = 1);
    // Drops the tasks not begun and joins the threads once the tasks under way end.
    ~EstimateWorker();
    EstimateWorker(const EstimateWorker&) = delete;
    EstimateWorker& operator=(const EstimateWorker&) = delete;

    // Queues the task. Throws std::system_error when no thread runs and
    // none can start, or std::bad_alloc; the task is then not queued. A
    // further thread that cannot start leaves the task to those that run.
    void add(Task task);

    std::size_t threads() const { return limit_; }

private:
    void run();

    const std::size_t limit_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;            // lock_
    bool stopping_ = false;             // lock_
    std::size_t idle_ = 0;              // lock_
    std::vector<std::thread> threads_;  // lock_
};

}  // namespace tarnwick
