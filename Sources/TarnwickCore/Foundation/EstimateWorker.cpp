/*
 * Runs queued tasks on a pool of threads that grows with demand up to a limit. add queues a task
 * under the lock and wakes one thread; run takes the oldest task and calls it with the lock
 * released, so more can be added meanwhile.
 */
#include "Foundation/EstimateWorker.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "Platform/FaultInjection.hpp"

namespace tarnwick {

EstimateWorker::EstimateWorker(std::size_t threads) : limit_(std::max<std::size_t>(threads, 1)) {}

EstimateWorker::~EstimateWorker() {
    std::vector<std::thread> threads;
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
        tasks_.clear();
        // Moved out so that the joins run without the lock, which the ending threads need in order
        // to see stopping_.
        threads = std::move(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

void EstimateWorker::add(Task task) {
    {
        std::lock_guard hold(lock_);
        if (stopping_) return;
        // A thread first: a task queued with none to run it would wait for ever.
        if (idle_ <= tasks_.size() && threads_.size() < limit_) {
            threads_.reserve(limit_);
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                if (threads_.empty()) throw;
            }
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void EstimateWorker::run() {
    const sys::OutsideInjectedFaults outside;
    std::unique_lock hold(lock_);
    for (;;) {
        ++idle_;
        wake_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (stopping_) return;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        hold.unlock();
        task();
        // Destroys what the task captured while the lock is free, so a captured object's
        // destructor cannot hold up the other threads.
        task = nullptr;
        hold.lock();
    }
}

}  // namespace tarnwick
