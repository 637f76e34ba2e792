#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/FileEvent.hpp"
#include "Engine/SerialQueue.hpp"
#include "Platform/FileEventStream.hpp"

namespace tarnwick {

// Turns the file-event stream into batches of changed files and the folders
// whose events were lost. It knows nothing of the engine: it calls two closures,
// always on its own serial queue, one batch at a time.
class Watcher {
public:
    using Handler = std::function<void(std::vector<FileEvent>)>;
    using DroppedHandler = std::function<void(std::vector<std::string>)>;

    static constexpr std::size_t maxExclusions = 8;

    Watcher(std::vector<std::string> roots, std::optional<std::uint64_t> since, std::vector<std::string> excluding,
            DroppedHandler onDropped, Handler handler);
    ~Watcher();  // stops the stream and joins its threads

    void start();
    void stop();
    std::uint64_t latestEventID() const;

    const std::vector<std::string>& roots() const { return roots_; }
    const std::vector<std::string>& excluding() const { return excluding_; }
    bool running() const { return stream_ != nullptr; }

    // Coalescing delay of the stream; tests shorten it.
    void setLatencyForTesting(double seconds) { latency_ = seconds; }
    // How long refused watches or a refused instance wait for the next try; tests shorten it.
    void setRetryForTesting(double seconds) { retry_ = seconds; }

    // What one delivered batch means: the dropped folders and the file events
    // (with the marker event when the batch held none).
    struct Decoded {
        std::vector<std::string> dropped;
        std::vector<FileEvent> events;
    };
    static Decoded decode(const std::vector<sys::StreamEvent>& batch);

    // The log line, said once for each kind, when folders get no watch or the
    // kernel refuses an instance for its limit.
    static std::string limitMessage(const sys::InotifyLimit& limit);
    // The log line when every folder has a watch again after the limit refused some.
    static std::string watchesPlacedMessage();
    // The log line, said once for a watched folder that does not answer.
    static std::string slowRootMessage(const std::string& root);
    // The line for a watch limit of the system's setting.
    static std::string watchLimitMessage(std::size_t limit);

private:
    void deliver(const std::vector<sys::StreamEvent>& batch);

    std::vector<std::string> roots_;
    std::optional<std::uint64_t> since_;
    std::vector<std::string> excluding_;
    DroppedHandler onDropped_;
    Handler handler_;
    double latency_ = 5.0;
    std::optional<double> retry_;
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<sys::FileEventStream> stream_;
};

}  // namespace tarnwick
