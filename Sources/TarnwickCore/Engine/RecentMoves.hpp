#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace tarnwick {

// The files and folders moved lately, as the file events told them, so that
// a compression that finished after its file moved is recorded where the
// file is now. The event of a move and the record of a compression may come
// in either order: each runs its store write under this object's lock, so
// the move of the rows happens after the record, or the record finds the move.
// Bounded: the oldest moves go first.
class RecentMoves {
public:
    static constexpr std::size_t capacity = 4096;

    // Notes the move and runs moveRows (the store's move) under one hold.
    void note(const std::string& from, const std::string& to, const std::function<void()>& moveRows);

    // Runs record with the path where the file (this device and inode) that
    // was at `path` is now: the path itself when it is still there, else
    // where the moves noted since lead it; the path itself when neither shows it.
    void settle(const std::string& path, std::uint64_t dev, std::uint64_t ino,
                const std::function<void(const std::string&)>& record);

private:
    std::mutex lock_;
    std::deque<std::pair<std::string, std::string>> moves_;
};

}  // namespace tarnwick
