/*
 * Turns raw stream events into file events and lists of folders whose events were dropped, and
 * hands both to closures. The stream's callback only queues each batch; the queue's thread decodes
 * it and calls the closures, so a slow handler does not hold up that callback. Queued blocks hold
 * a plain pointer to the watcher, so teardown ends the stream first and then drains the queue. The
 * message functions build the log lines for watch limits and folders that do not answer.
 */
#include "Engine/Watcher.hpp"

#include <climits>
#include <cstddef>

#include "Engine/Scanner.hpp"
#include "Foundation/TarnwickLog.hpp"

namespace tarnwick {

namespace Flag = sys::EventFlag;

Watcher::Watcher(std::vector<std::string> roots, std::optional<std::uint64_t> since, std::vector<std::string> excluding,
                 DroppedHandler onDropped, Handler handler)
    : roots_(std::move(roots)),
      since_(since),
      excluding_(std::move(excluding)),
      onDropped_(std::move(onDropped)),
      handler_(std::move(handler)),
      queue_(std::make_unique<SerialQueue>("tarnwick.watcher", sys::QualityOfService::utility)) {
    // Keeps the first eight and drops the rest without a word; excluding() returns the shortened
    // list.
    if (excluding_.size() > maxExclusions) excluding_.resize(maxExclusions);
}

Watcher::~Watcher() {
    // Order matters: with the stream gone no new batch is queued, and the shutdown below then runs
    // the remaining ones while the handlers still exist.
    stop();
    // Joins the queue's thread after the batches already handed to it ran.
    queue_->shutdown();
}

Watcher::Decoded Watcher::decode(const std::vector<sys::StreamEvent>& batch) {
    Decoded out;
    constexpr std::uint32_t droppedBits = Flag::mustScanSubDirs | Flag::userDropped | Flag::kernelDropped;
    constexpr std::uint32_t changeBits = Flag::itemCreated | Flag::itemRemoved | Flag::itemRenamed | Flag::itemModified;
    for (const auto& e : batch) {
        // No else here: an event with a dropped bit can also qualify as a file event below and
        // land in both lists.
        if (e.flags & droppedBits) out.dropped.push_back(e.path);
        // A folder's move reaches the engine too: what it knew below the old path is now below the new one.
        const bool folderMoved = (e.flags & Flag::itemIsDir) && !e.renamedFrom.empty();
        // Moved out of the watched folders: its files leave with it. (A
        // folder deleted was emptied first, each file with an event.)
        const bool folderLeft = (e.flags & Flag::itemIsDir) && (e.flags & Flag::itemRenamed) &&
                                (e.flags & Flag::itemRemoved) && e.renamedFrom.empty();
        // A folder made beyond the path limit can be neither watched nor
        // walked: the engine says so, as a scan does.
        const bool folderTooLong = (e.flags & Flag::itemIsDir) && (e.flags & Flag::itemCreated) &&
                                   e.path.size() >= static_cast<std::size_t>(PATH_MAX);
        // A file event without a change bit is skipped, and so is a plain folder creation or
        // deletion.
        if (((e.flags & Flag::itemIsFile) && (e.flags & changeBits)) || folderMoved || folderLeft || folderTooLong) {
            out.events.push_back(FileEvent{e.path, (e.flags & Flag::itemRemoved) != 0, e.id, e.renamedFrom});
        }
    }
    // The marker has an empty path and carries the last event's id, so the handler still learns
    // how far the stream has come. A batch holding just a dropped folder with id 42 gives that
    // folder in dropped and one marker with id 42.
    if (out.events.empty() && !batch.empty()) out.events.push_back(FileEvent{"", false, batch.back().id});
    return out;
}

void Watcher::deliver(const std::vector<sys::StreamEvent>& batch) {
    Decoded decoded = decode(batch);
    // Lost folders are reported before the file events of the same batch. Either closure may be
    // empty.
    if (!decoded.dropped.empty() && onDropped_) onDropped_(std::move(decoded.dropped));
    if (handler_) handler_(std::move(decoded.events));
}

void Watcher::start() {
    // A second call while running does nothing. After a failed start stream_ is still null, so a
    // later call tries again with a new stream.
    if (stream_) return;
    auto stream = std::make_unique<sys::FileEventStream>(
        roots_, since_, latency_, excluding_, [this](std::vector<sys::StreamEvent> batch) {
            // The batch is moved into the block because it must outlive this callback; decoding
            // waits for the queue's thread.
            queue_->async([this, batch = std::move(batch)] { deliver(batch); });
        });
    stream->onLimit([](const sys::InotifyLimit& limit) { TarnwickLog::shared().write(limitMessage(limit)); });
    stream->onWatchesPlaced([] { TarnwickLog::shared().write(watchesPlacedMessage()); });
    stream->onSlowRoot([](const std::string& root) { TarnwickLog::shared().write(slowRootMessage(root)); });
    // Latency and retry are read just here and above, so the test setters have an effect only
    // before start().
    if (retry_) stream->setWatchRetryForTesting(*retry_);
    if (!stream->start()) return;  // no stream: nothing is delivered
    stream_ = std::move(stream);
}

void Watcher::stop() {
    if (!stream_) return;
    // Batches already queued are not cancelled: handlers can still be called after stop() returns,
    // until the queue has run them.
    stream_->stop();
    stream_.reset();
}

std::string Watcher::limitMessage(const sys::InotifyLimit& limit) {
    const std::string named = " (" + limit.setting + " = " + std::to_string(limit.value) + "): ";
    if (limit.kind == sys::InotifyLimit::Kind::instances) {
        return "file-event instance limit reached" + named +
               "no folder sends change events; their changes are found by rescans, hourly. "
               "Raise the limit to see changes as they happen";
    }
    return "file-event watch limit reached" + named +
           "folders beyond it send no change events; their changes are found by rescans, later. "
           "Raise the limit to watch every folder";
}

std::string Watcher::watchesPlacedMessage() {
    return "file-event watches placed for every folder again: the watch limit leaves room now";
}

std::string Watcher::slowRootMessage(const std::string& root) {
    return "watched folder " + root + " does not answer (" + Scanner::unansweredCause(root) +
           "): the other folders' changes are seen meanwhile, and it is taken up again as soon as it answers";
}

std::string Watcher::watchLimitMessage(std::size_t limit) {
    return limitMessage({sys::InotifyLimit::Kind::watches, "fs.inotify.max_user_watches", limit});
}

// Gives 0 when no stream runs, so a caller that wants the last id must read it before stop().
std::uint64_t Watcher::latestEventID() const { return stream_ ? stream_->latestEventId() : 0; }

}  // namespace tarnwick
