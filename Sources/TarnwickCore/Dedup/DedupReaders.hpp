#pragma once

#include <cstddef>
#include <functional>

namespace tarnwick {

// Runs the reads of a duplicate check on a few threads at once, so that one
// file is digested while the device fetches the next. The calling thread hands
// out the jobs and asks `halt` before each, so that a stop leaves unread
// exactly the jobs not yet handed out.
class DedupReaders {
public:
    explicit DedupReaders(unsigned threads) : threads_(threads < 1 ? 1 : threads) {}

    // Runs job(0) .. job(count - 1), each on one of the threads, and returns
    // once every job handed out has ended: false when `halt` stopped it.
    // Jobs must not throw.
    bool run(std::size_t count, const std::function<void(std::size_t)>& job, const std::function<bool()>& halt) const;

    unsigned threads() const { return threads_; }

private:
    unsigned threads_;
};

}  // namespace tarnwick
