/*
 * Hands numbered jobs to a few worker threads, one job per idle thread, so that a stop takes
 * effect at the next handout. The calling thread waits for a free worker, asks halt and then
 * queues the index; workers take indexes and report back through the same condition variable. The
 * queue, the busy count and the closed flag are shared under one lock.
 */
#include "Dedup/DedupReaders.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/ThreadPriority.hpp"

namespace tarnwick {

bool DedupReaders::run(std::size_t count, const std::function<void(std::size_t)>& job,
                       const std::function<bool()>& halt) const {
    // With one thread or fewer than two jobs, everything runs on the caller in index order and its
    // thread priority stays as it is.
    if (threads_ == 1 || count < 2) {
        for (std::size_t i = 0; i < count; ++i) {
            if (halt()) return false;
            job(i);
        }
        return true;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::size_t> queued;
    std::size_t busy = 0;
    bool closed = false;
    const auto work = [&] {
        // The check's reads yield to the user's as its own thread does.
        sys::applyToCurrentThread(sys::QualityOfService::background);
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [&] { return !queued.empty() || closed; });
            // Closing alone does not end a worker: an index still queued is run first.
            if (queued.empty()) return;
            const std::size_t index = queued.front();
            queued.pop_front();
            ++busy;
            held.unlock();
            job(index);
            held.lock();
            --busy;
            changed.notify_all();
        }
    };
    std::vector<std::jthread> workers;
    const std::size_t started = std::min<std::size_t>(threads_, count);
    workers.reserve(started);
    for (std::size_t i = 0; i < started; ++i) workers.emplace_back(work);
    bool halted = false;
    for (std::size_t i = 0; i < count; ++i) {
        {
            // A job is handed out only when a thread is free to take it.
            std::unique_lock<std::mutex> held(lock);
            // With three workers, two busy and one index queued, 2 + 1 is not below 3, so the
            // caller waits.
            changed.wait(held, [&] { return queued.size() + busy < started; });
        }
        // Asked without the lock, so a slow answer does not hold up workers.
        if (halt()) {
            halted = true;
            break;
        }
        std::lock_guard<std::mutex> held(lock);
        queued.push_back(i);
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> held(lock);
        closed = true;
        changed.notify_all();
    }
    // Destroying the jthreads joins them while the locals they refer to still exist.
    workers.clear();
    return !halted;
}

}  // namespace tarnwick
