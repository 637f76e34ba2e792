#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace tarnwick {

// SIGTERM and SIGINT (a session ending, Ctrl-C in a terminal) turned into the
// application's Quit on the main thread. Made before any other thread exists.
class QuitSignals {
public:
    explicit QuitSignals(std::function<void()> onQuit);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    std::function<void()> onQuit_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarnwick
