/*
 * Follows a file through the noted moves to the place where its device and inode are found. Both
 * public methods run their callback under the lock, so a callback must not call back into the same
 * object: the mutex is not recursive.
 */
#include "Engine/RecentMoves.hpp"

#include <vector>

#include "Platform/FileStamp.hpp"

namespace tarnwick {

namespace {

bool holds(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
    sys::FileStamp stamp;
    return sys::lstamp(path, &stamp) == 0 && stamp.dev == dev && stamp.ino == ino;
}

}  // namespace

void RecentMoves::note(const std::string& from, const std::string& to, const std::function<void()>& moveRows) {
    std::lock_guard hold(lock_);
    moves_.emplace_back(from, to);
    if (moves_.size() > capacity) moves_.pop_front();
    moveRows();
}

void RecentMoves::settle(const std::string& path, std::uint64_t dev, std::uint64_t ino,
                         const std::function<void(const std::string&)>& record) {
    std::lock_guard hold(lock_);
    if (holds(path, dev, ino)) {
        record(path);
        return;
    }
    // Every place the moves noted may have taken the file, or a folder above
    // it, in the order they came; its device and inode tell which is it.
    constexpr std::size_t maxPlaces = 64;
    std::vector<std::string> places{path};
    for (const auto& [from, to] : moves_) {
        // Fixed before the loop, so places added by this move are not tested against it again.
        // With /a moved to /b and then /b to /c, the path /a/x leads to /b/x and then /c/x.
        const std::size_t known = places.size();
        for (std::size_t i = 0; i < known && places.size() < maxPlaces; ++i) {
            const std::string& place = places[i];
            if (place == from) {
                places.push_back(to);
            } else if (place.size() > from.size() && place.compare(0, from.size(), from) == 0 && place[from.size()] == '/') {
                places.push_back(to + place.substr(from.size()));
            }
        }
    }
    for (const auto& place : places) {
        if (holds(place, dev, ino)) {
            record(place);
            return;
        }
    }
    record(path);
}

}  // namespace tarnwick
