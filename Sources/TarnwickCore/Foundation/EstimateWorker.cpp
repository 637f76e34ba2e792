#include "Foundation/EstimateWorker.hpp"

#include <utility>

#include "Platform/FaultInjection.hpp"

namespace tarnwick {

EstimateWorker::~EstimateWorker() {
    std::thread thread;
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
        tasks_.clear();
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

void EstimateWorker::add(Task task) {
    {
        std::lock_guard hold(lock_);
        if (stopping_) return;
        // The thread first: a task queued with none to run it would wait for ever.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void EstimateWorker::run() {
    const sys::OutsideInjectedFaults outside;
    std::unique_lock hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        hold.unlock();
        task();
        task = nullptr;
        hold.lock();
    }
}

}  // namespace tarnwick
