/*
 * Runs work on up to a fixed number of threads, started only when needed. A caller blocks while
 * all lanes are taken, then queues its work for a thread to pick up. The busy count covers queued
 * and running work alike and, like the queue, is guarded by one lock.
 */
#include "Engine/CompressionLanes.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace tarnwick {

CompressionLanes::CompressionLanes(std::size_t lanes) : limit_(std::max<std::size_t>(lanes, 1)) {}

CompressionLanes::~CompressionLanes() {
    std::vector<std::thread> threads;
    {
        std::unique_lock hold(lock_);
        // Work handed over is a file under way: it ends as it would have.
        changed_.wait(hold, [this] { return busy_ == 0; });
        stopping_ = true;
        threads = std::move(threads_);
    }
    // Notified and joined without the lock, which each loop needs in order to end.
    changed_.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

void CompressionLanes::run(Work work) {
    {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [this] { return busy_ < limit_; });
        // With two threads and one busy, 2 < 2 is false and the idle thread gets the work.
        if (threads_.size() < busy_ + 1) {
            try {
                threads_.reserve(limit_);
                threads_.emplace_back([this] { loop(); });
            } catch (const std::system_error&) {
                // The threads that run take it; with none, the caller does.
            } catch (const std::bad_alloc&) {
            }
        }
        if (!threads_.empty()) {
            waiting_.push_back(std::move(work));
            ++busy_;
            // Cleared so that the test below runs only work no thread took.
            work = nullptr;
        }
    }
    if (work) {
        work();
        return;
    }
    changed_.notify_all();
}

// True means it had to wait. The lane is not reserved.
bool CompressionLanes::waitForFreeLane() {
    std::unique_lock hold(lock_);
    if (busy_ < limit_) return false;
    changed_.wait(hold, [this] { return busy_ < limit_; });
    return true;
}

void CompressionLanes::loop() {
    std::unique_lock hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        Work work = std::move(waiting_.front());
        waiting_.pop_front();
        hold.unlock();
        work();
        // Frees what the work holds before the lane counts as free, and outside the lock.
        work = nullptr;
        hold.lock();
        --busy_;
        changed_.notify_all();
    }
}

}  // namespace tarnwick
